#include "host/files.h"

#include "model/layout.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace korvex::host {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Writes all of the bytes, resuming after interruptions and short writes.
void writeAll(int fd, const void* data, size_t size, const QString& path) {
    const auto* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path);
        }
        done += static_cast<size_t>(n);
    }
}

void copyContents(int in, int out, const QString& from, const QString& to) {
    if (::ioctl(out, FICLONE, in) == 0) return;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        throwPosix(errno, to);
    }
    // A plain read/write loop where the kernel offers no copy for this pair.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, from);
        }
        writeAll(out, buffer.data(), static_cast<size_t>(n), to);
    }
}

void copyRegular(const QString& from, const QString& to) {
    Fd in(openOwnFile(from, O_RDONLY));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throwPosix(errno, from);
    const mode_t mode = st.st_mode;
    Fd out(::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
    if (out.fd < 0) throwPosix(errno, to);
    copyContents(in.fd, out.fd, from, to);
    if (::fchmod(out.fd, mode & 0777) != 0) throwPosix(errno, to);
    if (::close(out.fd) != 0) {
        out.fd = -1;
        throwPosix(errno, to);
    }
    out.fd = -1;
}

// Copies a tree, keeping modes and symbolic links; used for moves across file systems.
void copyTree(const QString& from, const QString& to) {
    struct stat st {};
    if (::lstat(native(from).constData(), &st) != 0) throwPosix(errno, from);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(native(from).constData(), target.data(), target.size());
        if (n < 0) throwPosix(errno, from);
        target[static_cast<size_t>(n)] = '\0';
        if (::symlink(target.data(), native(to).constData()) != 0) throwPosix(errno, to);
    } else if (S_ISDIR(st.st_mode)) {
        if (::mkdir(native(to).constData(), 0700) != 0) throwPosix(errno, to);
        for (const QString& name : listFolder(from)) copyTree(joinPath(from, name), joinPath(to, name));
        if (::chmod(native(to).constData(), st.st_mode & 07777) != 0) throwPosix(errno, to);
    } else if (S_ISREG(st.st_mode)) {
        copyRegular(from, to);
    } else {
        throwPosix(ENOTSUP, from);
    }
}

void removeTree(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) throwPosix(errno, QFile::decodeName(path));
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.constData());
        if (!dir) throwPosix(errno, QFile::decodeName(path));
        std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
        std::vector<QByteArray> children;
        while (dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            children.push_back(path + '/' + QByteArray(e->d_name));
        }
        guard.reset();
        for (const QByteArray& child : children) removeTree(child);
        if (::rmdir(path.constData()) != 0) throwPosix(errno, QFile::decodeName(path));
    } else if (::unlink(path.constData()) != 0) {
        throwPosix(errno, QFile::decodeName(path));
    }
}

void walk(const QByteArray& folder, const std::function<void(const QString&)>& visit) {
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const QByteArray path = folder + '/' + QByteArray(e->d_name);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) visit(QFile::decodeName(path));
        else if (S_ISDIR(st.st_mode)) walk(path, visit);
    }
}

}  // namespace

bool itemExists(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

bool targetExists(const QString& path) {
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0;
}

void createFolder(const QString& path) {
    // One buffer, cut at each "/" in place: no copy of the path per level, and
    // no recursion however deep the path.
    QByteArray p = native(path);
    char* const buf = p.data();
    struct stat st {};
    auto isFolder = [&](qsizetype end) {
        const char saved = buf[end];
        buf[end] = '\0';
        const bool ok = ::stat(buf, &st) == 0;
        buf[end] = saved;
        if (ok && !S_ISDIR(st.st_mode)) throwPosix(ENOTDIR, QFile::decodeName(QByteArray(buf, end)));
        return ok;
    };
    if (::stat(buf, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throwPosix(EEXIST, path);
    }
    // The deepest folder that exists, then create each level below it.
    qsizetype existing = p.size();
    do {
        existing = p.lastIndexOf('/', existing - 1);
    } while (existing > 0 && !isFolder(existing));
    for (qsizetype end = p.indexOf('/', std::max<qsizetype>(existing, 0) + 1);; end = p.indexOf('/', end + 1)) {
        const qsizetype cut = end < 0 ? p.size() : end;
        const char saved = buf[cut];
        buf[cut] = '\0';
        const bool made = ::mkdir(buf, 0755) == 0 || errno == EEXIST;
        const int err = errno;
        const QString level = QFile::decodeName(buf);
        buf[cut] = saved;
        if (!made) throwPosix(err, level);
        if (end < 0) break;
    }
    if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) throwPosix(ENOTDIR, path);
}

void removeItem(const QString& path) { removeTree(native(path)); }

void removeQuietly(const QString& path) {
    try {
        removeItem(path);
    } catch (const Error&) {
    }
}

void removeEntry(const QString& path) {
    const QByteArray p = native(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) throwPosix(errno, path);
    if ((S_ISDIR(st.st_mode) ? ::rmdir(p.constData()) : ::unlink(p.constData())) != 0) throwPosix(errno, path);
}

void removeEntryQuietly(const QString& path) {
    try {
        removeEntry(path);
    } catch (const Error&) {
    }
}

void ensureOwnFolder(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        removeEntry(path);
    }
    createFolder(path);
}

int openOwnFile(const QString& path, int flags, unsigned mode) {
    const int fd = ::open(native(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) throwPosix(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        if (err == EINVAL) throw notRegularFile(path);
        throwPosix(err, path);
    }
    // Reads and writes of a regular file never wait on O_NONBLOCK; cleared
    // all the same, so that the descriptor behaves as an ordinary one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void moveItem(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) == 0) return;
    if (errno != EXDEV) throwPosix(errno, to);
    try {
        copyTree(from, to);
    } catch (const Error&) {
        removeQuietly(to);
        throw;
    }
    removeItem(from);
}

void exchangeItems(const QString& a, const QString& b) {
    if (::renameat2(AT_FDCWD, native(a).constData(), AT_FDCWD, native(b).constData(), RENAME_EXCHANGE) != 0)
        throwPosix(errno, b);
}

void copyFile(const QString& from, const QString& to) { copyRegular(from, to); }

std::optional<qint64> regularFileSize(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<qint64>(st.st_size);
}

void setPermissions(const QString& path, unsigned mode) {
    if (::chmod(native(path).constData(), mode) != 0) throwPosix(errno, path);
}

QStringList listFolder(const QString& path) {
    DIR* dir = ::opendir(native(path).constData());
    if (!dir) throwPosix(errno, path);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    QStringList names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.append(QFile::decodeName(e->d_name));
    }
    return names;
}

void walkRegularFiles(const QString& folder, const std::function<void(const QString&)>& visit) {
    walk(native(folder), visit);
}

QByteArray readWholeFile(const QString& path) {
    Fd fd(openOwnFile(path, O_RDONLY));
    QByteArray out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path);
        }
        out.append(buffer, n);
    }
}

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    const QString temp = path + QStringLiteral(".tmp");
    try {
        // Whatever stands at the temporary name goes first; a new file is made there.
        removeEntryQuietly(temp);
        Fd fd(::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.fd < 0) throwPosix(errno, temp);
        writeAll(fd.fd, bytes.constData(), static_cast<size_t>(bytes.size()), temp);
        if (::fsync(fd.fd) != 0) throwPosix(errno, temp);
        const int closing = fd.fd;
        fd.fd = -1;
        if (::close(closing) != 0) throwPosix(errno, temp);
    } catch (const Error&) {
        ::unlink(native(temp).constData());  // no truncated copy left behind
        throw;
    }
    if (::rename(native(temp).constData(), native(path).constData()) != 0) {
        const int err = errno;
        ::unlink(native(temp).constData());
        throwPosix(err, path);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    Fd dir(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

void renameItem(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0) throwPosix(errno, to);
}

std::optional<qint64> freeSpace(const QString& path) {
    struct statvfs st {};
    if (::statvfs(native(path).constData(), &st) != 0) return std::nullopt;
    return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
}

void syncFileSystem(const QString& path) {
    Fd fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throwPosix(errno, path);
    if (::syncfs(fd.fd) != 0) throwPosix(errno, path);
}

QString sha256OfFile(const QString& path, const std::function<void(qint64)>& onBlock) {
    Fd fd(openOwnFile(path, O_RDONLY));
    constexpr size_t block = 4194304;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[block]);
    CDC::Sha256 state;
    for (;;) {
        // Fill the block as far as the file goes, so each update sees up to 4 MiB.
        size_t filled = 0;
        while (filled < block) {
            const ssize_t n = ::read(fd.fd, buffer.get() + filled, block - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwPosix(errno, path);
            }
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        if (filled == 0) break;
        state.update(CDC::Bytes(buffer.get(), filled));
        if (onBlock) onBlock(static_cast<qint64>(filled));
        if (filled < block) break;
    }
    return state.finishHex();
}

QString temporaryFolder() {
    // Qt gives nothing when TMPDIR names a folder that does not exist.
    const QString folder = QDir::tempPath();
    return folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}

QString createPrivateFolder(const QString& parent, const QString& prefix) {
    QByteArray name = native(joinPath(parent, prefix + QStringLiteral("XXXXXX")));
    if (!::mkdtemp(name.data())) {
        const int err = errno;
        throw Error{QStringLiteral("posix"), err,
                    QStringLiteral("временная папка недоступна (TMPDIR: «%1»): ")
                            .arg(qEnvironmentVariable("TMPDIR")) +
                        systemErrorText(err) + QStringLiteral(": ") + QFile::decodeName(name)};
    }
    const QString path = QFile::decodeName(name);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) throwPosix(errno, path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throwPosix(EPERM, path);
    }
    return path;
}

ItemKind kindOf(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) return ItemKind::none;
    if (S_ISLNK(st.st_mode)) return ItemKind::link;
    if (S_ISDIR(st.st_mode)) return ItemKind::folder;
    if (S_ISREG(st.st_mode)) return (st.st_mode & S_IXUSR) ? ItemKind::executable : ItemKind::file;
    return ItemKind::other;
}

MappedFile::MappedFile(const QString& path) : path_(path) {
    Fd fd(openOwnFile(path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throwPosix(errno, path);
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.fd, 0);
        if (p == MAP_FAILED) {
            size_ = 0;
            throwPosix(errno, path);
        }
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const std::uint8_t*>(p);
    }
    fd_ = fd.fd;
    fd.fd = -1;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

void clearUnlessRegular(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) removeEntry(path);
}

PartFile::PartFile(const QString& path, Open open) : path_(path) {
    clearUnlessRegular(path);
    fd_ = openOwnFile(path, O_RDWR | O_CREAT | (open == Open::empty ? O_TRUNC : 0));
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

void PartFile::writeAt(qint64 at, CDC::Bytes bytes) {
    const auto* p = bytes.data();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd_, p + done, bytes.size() - done, at + static_cast<qint64>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void PartFile::copyAt(qint64 at, const MappedFile& source, qint64 offset, qint64 length) {
    loff_t in = offset;
    loff_t out = at;
    qint64 left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(source.descriptor(), &in, fd_, &out, static_cast<size_t>(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
            // The kernel cannot copy this pair (or the source ended early):
            // write the rest from the mapping, which says how long it really is.
            const qint64 from = in;
            if (from + left > static_cast<qint64>(source.bytes().size())) throwPosix(EIO, source.path());
            writeAt(out, source.bytes().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(left)));
            return;
        }
        throwPosix(errno, path_);
    }
}

void PartFile::readAt(qint64 at, std::span<std::uint8_t> into) const {
    for (std::size_t done = 0; done < into.size();) {
        const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, at + static_cast<qint64>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwPosix(errno, path_);
        if (n == 0) throwPosix(EIO, path_);
        done += static_cast<std::size_t>(n);
    }
}

void PartFile::truncate(qint64 size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throwPosix(errno, path_);
}

void PartFile::startWriteback() { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool PartFile::isFileOf(const MappedFile& mapping) const {
    struct stat mine {}, theirs {};
    return ::fstat(fd_, &mine) == 0 && ::fstat(mapping.descriptor(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
           mine.st_ino == theirs.st_ino;
}

void PartFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwPosix(errno, path_);
}

}  // namespace korvex::host
