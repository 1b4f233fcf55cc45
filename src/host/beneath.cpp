#include "host/beneath.h"

#include "host/error.h"
#include "model/layout.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace korvex::host {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

std::atomic<bool> kernelHasOpenat2{true};

// openat2 with every link refused and nothing outside `dir`; where the
// kernel has none (before 5.6), the same walked component by component.
int openNoLinks(int dir, const QByteArray& relative, int flags, unsigned mode) {
    if (relative.isEmpty()) return ::openat(dir, ".", flags | O_CLOEXEC, mode);
    if (kernelHasOpenat2) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, dir, relative.constData(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOSYS) return -1;
            kernelHasOpenat2 = false;
            break;
        }
    }
    const QList<QByteArray> parts = relative.split('/');
    int at = dir;
    FileDescriptor held;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].isEmpty() || parts[i] == "." || parts[i] == "..") {
            errno = EXDEV;
            return -1;
        }
        FileDescriptor next(::openat(at, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) return -1;
        held = std::move(next);
        at = held.get();
    }
    const QByteArray& last = parts.last();
    if (last.isEmpty() || last == "." || last == "..") {
        errno = EXDEV;
        return -1;
    }
    return ::openat(at, last.constData(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

}  // namespace

Beneath::Beneath(QString root) : path_(std::move(root)) {
    root_ = FileDescriptor(::open(native(path_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_.isOpen()) error_ = errno;
}

QString Beneath::pathOf(const QString& relative) const { return relative.isEmpty() ? path_ : joinPath(path_, relative); }

int Beneath::tryOpen(const QString& relative, int flags, unsigned mode) const {
    if (!root_.isOpen()) {
        errno = error_;
        return -1;
    }
    return openNoLinks(root_.get(), native(relative), flags, mode);
}

FileDescriptor Beneath::open(const QString& relative, int flags, unsigned mode) const {
    FileDescriptor fd(tryOpen(relative, flags, mode));
    if (!fd.isOpen()) throwPosix(errno, pathOf(relative));
    return fd;
}

std::optional<struct stat> Beneath::statOf(const QString& relative) const {
    const FileDescriptor fd(tryOpen(relative, O_PATH));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
}

FileDescriptor Beneath::makeFolders(const QString& relative, QStringList* made) const {
    if (!root_.isOpen()) throwPosix(error_, path_);
    FileDescriptor at(::openat(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.isOpen()) throwPosix(errno, path_);
    if (relative.isEmpty()) return at;
    QString so;
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        so = so.isEmpty() ? part : so + QLatin1Char('/') + part;
        const QByteArray name = native(part);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) throwPosix(EXDEV, pathOf(so));
        FileDescriptor next;
        for (int tries = 0; tries < 4 && !next.isOpen(); ++tries) {
            next = FileDescriptor(::openat(at.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.isOpen()) break;
            struct stat st {};
            if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(at.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                // A link: removed, never followed.
                if (::unlinkat(at.get(), name.constData(), 0) != 0 && errno != ENOENT) throwPosix(errno, pathOf(so));
            } else if (errno == ELOOP) {
                throwPosix(ENOTDIR, pathOf(so));
            } else if (errno != ENOENT) {
                throwPosix(errno, pathOf(so));
            }
            if (::mkdirat(at.get(), name.constData(), 0755) == 0) {
                if (made) made->append(so);
            } else if (errno != EEXIST) {
                throwPosix(errno, pathOf(so));
            }
        }
        if (!next.isOpen()) throwPosix(errno ? errno : EAGAIN, pathOf(so));
        at = std::move(next);
    }
    return at;
}

namespace {

void walkAt(int dir, const QString& prefix, const Beneath::FileVisit& visit) {
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    std::vector<std::pair<QByteArray, unsigned char>> entries;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") entries.emplace_back(QByteArray(e->d_name), e->d_type);
    }
    ::closedir(d);
    for (const auto& [name, type] : entries) {
        const QString relative = prefix.isEmpty() ? QFile::decodeName(name) : prefix + QLatin1Char('/') + QFile::decodeName(name);
        unsigned char kind = type;
        if (kind == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (kind == DT_DIR) {
            const FileDescriptor below(::openat(dir, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.isOpen()) walkAt(below.get(), relative, visit);
        } else if (kind == DT_REG) {
            visit(dir, relative, name);
        }
    }
}

}  // namespace

void Beneath::walkFiles(const FileVisit& visit) const {
    if (root_.isOpen()) walkAt(root_.get(), QString(), visit);
}

int removeTreeAt(int dir, const char* name) {
    // Whatever is not a folder goes as it is; a folder is opened without
    // following a link, so that one swapped in meanwhile is only unlinked.
    if (::unlinkat(dir, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? (::unlinkat(dir, name, 0) == 0 ? 0 : errno) : errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    std::vector<QByteArray> children;
    while (dirent* e = ::readdir(d)) {
        const std::string_view child(e->d_name);
        if (child != "." && child != "..") children.emplace_back(e->d_name);
    }
    int failed = 0;
    for (const QByteArray& child : children) {
        const int err = removeTreeAt(::dirfd(d), child.constData());
        if (err && err != ENOENT && !failed) failed = err;
    }
    ::closedir(d);
    if (failed) return failed;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

SizesBelow::SizesBelow(const QString& folder) : below_(folder) {}

std::optional<qint64> SizesBelow::size(const QString& relative) const {
    if (!below_.isOpen() || relative.isEmpty() || relative.startsWith(QLatin1Char('/'))) return std::nullopt;
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    std::shared_ptr<FileDescriptor> folder;
    if (slash > 0) {
        const std::string key = native(relative.left(slash)).toStdString();
        {
            const std::lock_guard lock(mutex_);
            if (const auto it = folders_.find(key); it != folders_.end()) folder = it->second;
        }
        if (!folder) {
            folder = std::make_shared<FileDescriptor>(below_.tryOpen(relative.left(slash), O_PATH | O_DIRECTORY));
            const std::lock_guard lock(mutex_);
            folders_.emplace(key, folder);
        }
        if (!folder->isOpen()) return std::nullopt;
    }
    // Directly in its folder: the name alone cannot lead through a link.
    struct stat st {};
    const QByteArray name = native(slash > 0 ? relative.mid(slash + 1) : relative);
    const int at = folder ? folder->get() : below_.fd();
    if (name.isEmpty() || name == "." || name == ".." ||
        ::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<qint64>(st.st_size);
}

}  // namespace korvex::host
