// Reading, writing and flushing files' contents, and their digests (the
// entries and trees are files.cpp's).
#include "host/files.h"

#include "cdc/digest.h"
#include "host/beneath.h"
#include "host/descriptor.h"
#include "host/workers.h"
#include "model/layout.h"
#include "model/limits.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace korvex::host {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

}  // namespace

// Reads until read() returns 0 instead of relying on a size taken beforehand, so a file that
// changes length meanwhile is still read to its end. An empty file gives an empty array.
QByteArray readWholeFile(const QString& path) {
    const FileDescriptor fd = openOwnFile(path, O_RDONLY);
    QByteArray out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path);
        }
        out.append(buffer, n);
    }
}

namespace {
QString temporaryOf(const QString& path) { return path + QStringLiteral(".tmp"); }
}  // namespace

// The order carries the guarantee: contents go to a temporary file, are flushed, and only then
// renamed over `path`. A reader sees the old file or the new one whole, and a failure before the
// rename leaves the old one untouched.
void writeFileAtomically(const QString& path, const QByteArray& bytes, Durability durability) {
    const QString temp = temporaryOf(path);
    try {
        // Whatever stands at the temporary name goes first; a new file is made there.
        removeEntryQuietly(temp);
        FileDescriptor fd(::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.isOpen()) throwPosix(errno, temp);
        writeAll(fd.get(), CDC::asBytes(bytes), temp);
        // Flushes the whole file system holding the temporary file, so that earlier writes there
        // are on disk before the rename makes this file visible.
        if (durability == Durability::everythingBefore && ::syncfs(fd.get()) != 0) throwPosix(errno, path);
        if (::fsync(fd.get()) != 0) throwPosix(errno, temp);
        fd.close(temp);
    } catch (const Error&) {
        ::unlink(native(temp).constData());  // no truncated copy left behind
        throw;
    }
    if (::rename(native(temp).constData(), native(path).constData()) != 0) {
        // Kept before unlink(), which may overwrite errno.
        const int err = errno;
        ::unlink(native(temp).constData());
        throwPosix(err, path);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // For "/a/b" the folder is "/a"; for "/a" the slash is at 0 and the folder is the root. Its
    // fsync makes the rename itself last; a failure is not reported, as the new file already
    // stands in place.
    const QString folder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const FileDescriptor dir(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) ::fsync(dir.get());
}

void clearInterruptedWrite(const QString& path) { removeEntryQuietly(temporaryOf(path)); }

void renameItem(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0) throwPosix(errno, to);
}

std::optional<qint64> freeSpace(const QString& path) {
    struct statvfs st {};
    if (::statvfs(native(path).constData(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
}

void flushFilesAndFolders(const QString& root, const QStringList& files, const QStringList& folders) {
    constexpr unsigned threads = Limits::flushThreads;
    // A whole fsync, not fdatasync: an executable's mode must last too.
    const Beneath below(root);
    // Used for files and then for folders, whose own fsync makes the names in them last.
    // O_NONBLOCK keeps a FIFO from holding the open.
    auto flush = [&below](const QString& relative, int flags) {
        const FileDescriptor fd = below.open(relative, flags | O_RDONLY);
        if (::fsync(fd.get()) != 0) throwPosix(errno, below.pathOf(relative));
    };
    forEachOnThreads(static_cast<std::size_t>(files.size()), threads,
                     [&](std::size_t i) { flush(files[static_cast<qsizetype>(i)], O_NONBLOCK); });
    forEachOnThreads(static_cast<std::size_t>(folders.size()), threads,
                     [&](std::size_t i) { flush(folders[static_cast<qsizetype>(i)], O_DIRECTORY); });
}

namespace {
// Starts writing dirty pages out without waiting for them; offset 0 with length 0 means up to the
// end of the file. This is a head start for a later fsync and promises nothing about durability,
// so its result is ignored.
void startWritebackOf(int fd) {
#ifdef __linux__
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}
}  // namespace

void startWriteback(const QString& path) {
    const FileDescriptor fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.isOpen()) startWritebackOf(fd.get());
}

void writeCheckedFile(const QString& path, QByteArrayView bytes) {
    // Made new (O_EXCL: never through a link, never into another's file);
    // what stands there is removed only when there is something.
    const QByteArray p = native(path);
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor fd(::open(p.constData(), flags, 0644));
    // With nothing in the way, one open is enough. The second attempt keeps O_EXCL, so an entry
    // that reappears after the removal fails instead of being written into.
    if (!fd.isOpen() && errno == EEXIST) {
        removeEntryQuietly(path);
        fd = FileDescriptor(::open(p.constData(), flags, 0644));
    }
    if (!fd.isOpen()) throwPosix(errno, path);
    writeAll(fd.get(), CDC::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())), path);
    startWritebackOf(fd.get());
}

QString sha256OfFile(const QString& path, const std::function<void(qint64)>& onBlock) {
    const FileDescriptor fd = openOwnFile(path, O_RDONLY);
    return sha256OfDescriptor(fd.get(), path, onBlock);
}

// Reads from the descriptor's current position and moves it, so the digest covers the whole file
// only when the caller hands it over at the start.
QString sha256OfDescriptor(int fd, const QString& path, const std::function<void(qint64)>& onBlock) {
    constexpr size_t block = 4194304;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[block]);
    CDC::Sha256 state;
    for (;;) {
        // Fill the block as far as the file goes, so each update sees up to 4 MiB.
        size_t filled = 0;
        while (filled < block) {
            const ssize_t n = ::read(fd, buffer.get() + filled, block - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwPosix(errno, path);
            }
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        // A 10 MiB file gives updates and callbacks of 4, 4 and 2 MiB, the short block ending the
        // loop. One of exactly 8 MiB ends here on its third round, without a further callback; an
        // empty file never calls onBlock.
        if (filled == 0) break;
        state.update(CDC::Bytes(buffer.get(), filled));
        if (onBlock) onBlock(static_cast<qint64>(filled));
        if (filled < block) break;
    }
    return state.finishHex();
}

}  // namespace korvex::host
