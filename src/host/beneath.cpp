/*
 * Reaches files under one root folder through descriptors, so that no link below the root is
 * followed. A Beneath opens its root once; its look-ups then go through openNoLinks, which asks
 * the kernel for the whole path in one call or walks it part by part. makeFolders, walkFiles and
 * removeTreeAt go down a level at a time, naming each entry relative to the descriptor of its
 * folder. sizesBelow builds on the same look-up, grouping paths so that each folder is opened
 * once. Failures come back as errno, as an exception from open and makeFolders, or, in walks and
 * size look-ups, as entries left out or -1.
 */
#include "host/beneath.h"

#include "host/error.h"
#include "host/workers.h"
#include "model/layout.h"

#include <QFile>
#include <QHash>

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

// Shared by all threads and only ever turned from true to false; threads that race here merely
// repeat a call that fails with ENOSYS.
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
            // EAGAIN is openat2 saying that a rename or mount raced with a ".." in the path, so
            // the look-up is simply made again.
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOSYS) return -1;
            kernelHasOpenat2 = false;
            break;
        }
    }
    const QList<QByteArray> parts = relative.split('/');
    int at = dir;
    // `held` keeps the current folder open while `at` borrows its number. For "a/b/c.txt" the loop
    // opens a, then b within a, and the last openat opens c.txt within b.
    FileDescriptor held;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        // Stricter than openat2, which accepts "a/../b" because it stays inside: here a "..", a
        // "." or an empty part (a leading or doubled slash) is refused, with the errno openat2
        // gives for an escape.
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

// The root itself may be reached through a link; the refusal of links starts below it. A failed
// open does not throw here: its errno is kept, and tryOpen reports it again on each later call.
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

// O_PATH needs no read permission on the file and does not wait on a FIFO. A link as the last part
// is described itself, so callers must look at st_mode before taking the result for a file.
std::optional<struct stat> Beneath::statOf(const QString& relative) const {
    const FileDescriptor fd(tryOpen(relative, O_PATH));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
}

// Returns a descriptor of the deepest folder. `made` receives only the folders created here,
// parents first: for "a/b/c" with a already there, "a/b" and "a/b/c". Those already made stay when
// a later part throws.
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
        // A new folder takes two tries, one that finds it absent and makes it and one that opens
        // it. The others absorb changes made meanwhile, such as EEXIST from mkdirat.
        for (int tries = 0; tries < 4 && !next.isOpen(); ++tries) {
            next = FileDescriptor(::openat(at.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.isOpen()) break;
            struct stat st {};
            // The errno alone does not tell a link from a plain file, so fstatat decides. A plain
            // file is left alone and ends in ENOTDIR; an entry that vanished in between leaves
            // ENOENT and is made below.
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

// The listing is read and closed before the first visit, so a visit may remove entries without
// disturbing it. A folder that cannot be listed is passed over silently.
void walkAt(int dir, const QString& prefix, const Beneath::FileVisit& visit, const Beneath::FileVisit& afterFolder) {
    // `dir` may be an O_PATH descriptor, which cannot be read; "." opens the same folder for
    // listing.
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
            // Whatever is neither folder nor file is filed under DT_LNK, which no branch below
            // handles.
            kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (kind == DT_DIR) {
            const FileDescriptor below(::openat(dir, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.isOpen()) walkAt(below.get(), relative, visit, afterFolder);
            // Called after the folder's contents, and even when it could not be opened, so
            // children come before parents.
            if (afterFolder) afterFolder(dir, relative, name);
        } else if (kind == DT_REG) {
            visit(dir, relative, name);
        }
    }
}

}  // namespace

void Beneath::walkFiles(const FileVisit& visit, const FileVisit& afterFolder) const {
    if (root_.isOpen()) walkAt(root_.get(), QString(), visit, afterFolder);
}

int removeTreeAt(int dir, const char* name) {
    // Whatever is not a folder goes as it is; a folder is opened without
    // following a link, so that one swapped in meanwhile is only unlinked.
    if (::unlinkat(dir, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Reached when EPERM came from something other than a folder, or the folder was swapped; the
    // second unlink gives the final answer.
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
    // The first failure is kept while the siblings are still removed, so the caller gets its cause
    // and not a bare ENOTEMPTY.
    int failed = 0;
    for (const QByteArray& child : children) {
        const int err = removeTreeAt(::dirfd(d), child.constData());
        if (err && err != ENOENT && !failed) failed = err;
    }
    ::closedir(d);
    if (failed) return failed;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The result runs parallel to `paths`; -1 stands wherever no regular file was reached without a
// link. {"a/x", "a/y", "z"} gives the group "a" with indices 0 and 1, and the group "" with 2.
std::vector<qint64> sizesBelow(const QString& folder, const QStringList& paths) {
    std::vector<qint64> sizes(static_cast<std::size_t>(paths.size()), -1);
    const Beneath below(folder);
    if (!below.isOpen()) return sizes;
    // The paths by folder, a build listing a folder's files together: the
    // last folder is compared in place before any text is made for a look-up.
    struct Group {
        QString folder;  // "" the top
        std::vector<qsizetype> paths;
    };
    std::vector<Group> groups;
    QHash<QString, std::size_t> groupOf;
    // Views the text in `paths`, which outlives the loop, and not the short-lived `name`.
    QStringView lastFolder;
    std::size_t last = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& p = paths[i];
        if (p.isEmpty() || p.startsWith(QLatin1Char('/'))) continue;
        const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
        if (slash == 0) continue;
        const QStringView parent = slash < 0 ? QStringView() : QStringView(p).left(slash);
        // The test for no groups is needed: a first path at the top has an empty parent, equal to
        // the initial lastFolder.
        if (groups.empty() || parent != lastFolder) {
            const QString name = parent.toString();
            auto it = groupOf.constFind(name);
            if (it == groupOf.constEnd()) {
                it = groupOf.insert(name, groups.size());
                groups.push_back(Group{name, {}});
            }
            last = *it;
            lastFolder = parent;
        }
        groups[last].paths.push_back(i);
    }
    // A folder at a time on each core, held only while its files are looked
    // at: a process holding hundreds of descriptors at once would grow its
    // descriptor table, which waits for every thread to pass a grace period.
    forEachOnCores(groups.size(), [&](std::size_t g) {
        const Group& group = groups[g];
        const FileDescriptor held(group.folder.isEmpty() ? -1 : below.tryOpen(group.folder, O_PATH | O_DIRECTORY));
        const int at = group.folder.isEmpty() ? below.fd() : held.get();
        if (at < 0) return;
        for (const qsizetype i : group.paths) {
            // Directly in its folder: the name alone cannot lead through a link.
            const QString& relative = paths[i];
            const QByteArray name = native(relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1));
            struct stat st {};
            if (name.isEmpty() || name == "." || name == ".." || ::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // Each index sits in exactly one group, so the threads write to different elements and
            // need no lock.
            sizes[static_cast<std::size_t>(i)] = static_cast<qint64>(st.st_size);
        }
    });
    return sizes;
}

}  // namespace korvex::host
