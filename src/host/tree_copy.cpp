/*
 * Copies a folder tree to a new place and lets the caller check the result. copyTree walks the
 * source, makes folders as they are needed, and hands each regular file to copyFileDigesting,
 * which hashes the bytes as it writes them. The digests it returns are what firstDifferent later
 * compares with the files read back from the copy. Failures travel as exceptions, a set stop flag
 * among them, and what was already written stays in place.
 */
#include "host/tree_copy.h"

#include "cdc/digest.h"
#include "host/descriptor.h"
#include "host/error.h"
#include "host/files.h"
#include "model/layout.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvex::host {
namespace {

constexpr qint64 blockBytes = 4 << 20;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Only the first path component is asked about, so skipping "logs" leaves out "logs/a/b" but keeps
// "data/logs". An empty function skips nothing.
bool skipped(const QString& relative, const TopSkipped& skip) { return skip && skip(relative.section(QLatin1Char('/'), 0, 0)); }

void stopIf(const std::atomic<bool>& stop, const QString& path) {
    if (stop.load()) throwPosix(ECANCELED, path);
}

// One regular file: read in blocks, digested, written; its mode kept.
QString copyFileDigesting(const QString& from, const QString& to, unsigned mode, qint64& copied,
                          const std::function<void(qint64)>& onBytes, const std::atomic<bool>& stop) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat check below
    // then refuses it. O_NOFOLLOW fails if a link has taken the file's place since the walk.
    FileDescriptor in(::open(native(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.isOpen()) throwPosix(errno, from);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throwPosix(errno, from);
    if (!S_ISREG(st.st_mode)) throw notRegularFile(from);
    // O_EXCL refuses to write into anything already there. The file stays private to its owner
    // until the final mode is set after the last byte.
    FileDescriptor out(::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen()) throwPosix(errno, to);
    CDC::Sha256 digest;
    // The buffer is as large as the file, up to 4 MiB. It is at least one byte, because a read
    // into an empty buffer returns 0 and would pass for the end of the file.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<qint64>(blockBytes, std::max<qint64>(st.st_size, 1))));
    for (;;) {
        stopIf(stop, from);
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwPosix(errno, from);
        if (n == 0) break;
        const auto bytes = std::span(block).first(static_cast<std::size_t>(n));
        digest.update(bytes);
        // A write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (std::size_t written = 0; written < bytes.size();) {
            const ssize_t w = ::write(out.get(), bytes.data() + written, bytes.size() - written);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throwPosix(errno, to);
            written += static_cast<std::size_t>(w);
        }
        copied += n;
        if (onBytes) onBytes(copied);
    }
    // fchmod is not narrowed by the umask as the mode given to open is. The mask drops
    // set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    if (::fchmod(out.get(), mode & 0777) != 0) throwPosix(errno, to);
    return digest.finishHex();
}

}  // namespace

// Applies the same skip rule as copyTree, so for an unchanged tree this is the total its onBytes
// count climbs to.
qint64 treeBytes(const QString& folder, const TopSkipped& skip) {
    qint64 total = 0;
    walkTree(folder, [&](const TreeItem& item) {
        if (!skipped(item.relative, skip) && (item.kind == ItemKind::file || item.kind == ItemKind::executable)) total += item.size;
    });
    return total;
}

QHash<QString, QString> copyTree(const QString& from, const QString& to, const TopSkipped& skip,
                                 const std::function<void(qint64)>& onBytes, const std::atomic<bool>& stop) {
    if (::mkdir(native(to).constData(), 0755) != 0) throwPosix(errno, to);
    QHash<QString, QString> digests;
    // The empty path stands for `to` itself, so that the new top folder is flushed along with
    // those below it.
    QStringList files, folders{QString()};
    QSet<QString> made;
    qint64 copied = 0;
    auto folderFor = [&](const QString& relative) {
        // Each folder on the way, made once.
        QString at;
        // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn; a later "a/b/d" then makes only
        // its last part.
        for (const QString& part : relative.split(QLatin1Char('/'))) {
            at = at.isEmpty() ? part : at + QLatin1Char('/') + part;
            if (made.contains(at)) continue;
            if (::mkdir(native(joinPath(to, at)).constData(), 0755) != 0 && errno != EEXIST) throwPosix(errno, joinPath(to, at));
            made.insert(at);
            folders.append(at);
        }
    };
    walkTree(from, [&](const TreeItem& item) {
        if (skipped(item.relative, skip)) return;
        const QString source = joinPath(from, item.relative), target = joinPath(to, item.relative);
        if (!item.utf8) throwPosix(EILSEQ, source);
        stopIf(stop, source);
        // "a/b/c.txt" gives "a/b", and a name at the top gives nothing. Making the parent here
        // means the copy does not depend on the walk reporting a folder before its contents.
        const QString parent = item.relative.contains(QLatin1Char('/')) ? item.relative.section(QLatin1Char('/'), 0, -2) : QString();
        if (!parent.isEmpty()) folderFor(parent);
        switch (item.kind) {
        case ItemKind::folder: folderFor(item.relative); break;
        case ItemKind::file:
        case ItemKind::executable:
            digests.insert(item.relative, copyFileDigesting(source, target, item.mode, copied, onBytes, stop));
            files.append(item.relative);
            break;
        case ItemKind::link: {
            QByteArray pointsTo(4096, '\0');
            const ssize_t n = ::readlink(native(source).constData(), pointsTo.data(), pointsTo.size());
            if (n < 0) throwPosix(errno, source);
            // readlink cuts a long target without an error, so a full buffer may be a partial one.
            // The longest target accepted is 4095 bytes.
            if (n >= pointsTo.size()) throwPosix(ENAMETOOLONG, source);  // never a link cut short
            pointsTo.truncate(n);
            // The target is passed on as raw bytes and not resolved, so a relative link stays
            // relative. Links get no digest, and firstDifferent does not look at them.
            if (::symlink(pointsTo.constData(), native(target).constData()) != 0) throwPosix(errno, target);
            break;
        }
        default: throw notRegularFile(source);
        }
    });
    flushFilesAndFolders(to, files, folders);
    return digests;
}

std::optional<QString> firstDifferent(const QString& to, const QHash<QString, QString>& digests,
                                      const std::function<void(qint64)>& onBytes, const std::atomic<bool>& stop) {
    qint64 read = 0;
    // The hash has no fixed order, so with several damaged files any of them may be the one named.
    // Files in the copy that have no digest go unnoticed.
    for (auto it = digests.cbegin(); it != digests.cend(); ++it) {
        const QString path = joinPath(to, it.key());
        stopIf(stop, path);
        const QString got = sha256OfFile(path, [&](qint64 n) {
            read += n;
            if (onBytes) onBytes(read);
        });
        if (got != it.value()) return it.key();
    }
    return std::nullopt;
}

bool sameFileSystem(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    if (::stat(native(a).constData(), &sa) != 0) throwPosix(errno, a);
    if (::stat(native(b).constData(), &sb) != 0) throwPosix(errno, b);
    return sa.st_dev == sb.st_dev;
}

void renameNoReplace(const QString& from, const QString& to) {
    // The kernel checks and renames in one step, so nothing can appear at `to` in between. Across
    // file systems it fails with EXDEV.
    if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) != 0)
        throwPosix(errno, to);
}

}  // namespace korvex::host
