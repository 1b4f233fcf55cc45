/*
 * Creates, copies, moves, lists and removes entries of the file system by path, or by a folder's
 * descriptor and a name in it. Moves and links try the cheapest kernel operation first and fall
 * back to a copy, removing the source only once the copy is complete. Recursive removal goes
 * through removeTreeAt(), and both public walks share walk(). Failures are thrown as Error, except
 * by the quiet removals and the queries that answer with false, nothing or ItemKind::none.
 */
#include "host/files.h"

#include "host/beneath.h"
#include "host/descriptor.h"
#include "host/workers.h"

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

// Tries a clone that shares the blocks, then a copy inside the kernel, then plain reads and
// writes. Both descriptors must be at their start. With null offsets copy_file_range() moves both
// positions, so when it gives up partway the last loop carries on from there.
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
        writeAll(out, CDC::Bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<size_t>(n)), to);
    }
}

void copyRegularFrom(int in, const QString& from, const QString& to) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throwPosix(errno, from);
    if (!S_ISREG(st.st_mode)) throw notRegularFile(from);
    // Taken from the open descriptor, so the mode belongs to the very file being copied. `to` must
    // not exist yet.
    const mode_t mode = st.st_mode;
    FileDescriptor out(::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!out.isOpen()) throwPosix(errno, to);
    copyContents(in, out.get(), from, to);
    // The umask may have trimmed the mode given to open(), so it is set again here. The mask drops
    // the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    if (::fchmod(out.get(), mode & 0777) != 0) throwPosix(errno, to);
    // Closed explicitly because a failed close throws here, while the destructor would drop the
    // error.
    out.close(to);
}

void copyRegular(const QString& from, const QString& to) {
    const FileDescriptor in = openOwnFile(from, O_RDONLY);
    copyRegularFrom(in.get(), from, to);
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
        // Writable by its owner while it is filled and closed to others; the source's mode comes
        // last, since a folder of mode 0555 could not take its own entries. An existing `to`
        // fails, so trees are never merged.
        if (::mkdir(native(to).constData(), 0700) != 0) throwPosix(errno, to);
        for (const QString& name : listFolder(from)) copyTree(joinPath(from, name), joinPath(to, name));
        if (::chmod(native(to).constData(), st.st_mode & 07777) != 0) throwPosix(errno, to);
    } else if (S_ISREG(st.st_mode)) {
        copyRegular(from, to);
    } else {
        throwPosix(ENOTSUP, from);
    }
}

// Through descriptors all the way down: a link is removed, never followed,
// even one put in place of a folder while the removal runs.
void removeTree(const QByteArray& path) {
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked up in ".".
    // A trailing slash leaves an empty name, which is refused like "." and "..", as none of them
    // names an entry of the parent.
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    const QByteArray name = path.mid(slash + 1);
    if (name.isEmpty() || name == "." || name == "..") throwPosix(EINVAL, QFile::decodeName(path));
    const FileDescriptor dir(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isOpen()) throwPosix(errno, QFile::decodeName(path));
    if (const int failed = removeTreeAt(dir.get(), name.constData())) throwPosix(failed, QFile::decodeName(path));
}

// Walks below `folder` (`prefix` its path relative to the walk's start);
// `strict`: an unreadable folder or item fails instead of being skipped.
void walk(const QByteArray& folder, const QString& prefix, bool strict, const std::function<void(const TreeItem&)>& visit,
          bool utf8 = true) {
    DIR* dir = ::opendir(folder.constData());
    if (!dir) {
        if (strict) throwPosix(errno, QFile::decodeName(folder));
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<QByteArray> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(e->d_name);
    }
    // Closed before going deeper, so a deep tree does not hold one descriptor per level. The names
    // are already collected, so a visit that removes entries cannot disturb the listing.
    guard.reset();
    // An empty folder below the top is an item too: nothing else would say it is there.
    if (names.empty() && !prefix.isEmpty()) visit(TreeItem{prefix, ItemKind::folder, 0, 0, utf8});
    for (const QByteArray& name : names) {
        const QByteArray path = folder + '/' + name;
        const QString relative = prefix.isEmpty() ? QFile::decodeName(name) : prefix + QLatin1Char('/') + QFile::decodeName(name);
        // Invalid UTF-8 does not survive the round trip: a byte FF comes back as EF BF BD. The
        // result is passed down, so everything below a folder with such a name is marked too.
        const bool plain = utf8 && QString::fromUtf8(name).toUtf8() == name;
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) {
            if (strict) throwPosix(errno, QFile::decodeName(path));
            continue;
        }
        // lstat() describes a link itself, so a link to a folder is reported as a link and never
        // entered.
        if (S_ISDIR(st.st_mode)) {
            walk(path, relative, strict, visit, plain);
            continue;
        }
        const ItemKind kind = S_ISLNK(st.st_mode)  ? ItemKind::link
                              : !S_ISREG(st.st_mode) ? ItemKind::other
                              : (st.st_mode & S_IXUSR) ? ItemKind::executable
                                                       : ItemKind::file;
        visit(TreeItem{relative, kind, static_cast<qint64>(st.st_size), static_cast<unsigned>(st.st_mode & 07777), plain});
    }
}

}  // namespace

// Looks at the entry itself: a link whose target is gone exists here but not for targetExists().
// Both also answer false when the path cannot be reached.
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
    // Tests the path up to `end` by ending the string there for a moment, then puts the character
    // back before anything can throw. A file where a folder must be fails with ENOTDIR.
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
    // For "/a/b/c" with only "/a" present, `existing` goes from 6 to 4, where "/a/b" is missing,
    // and stops at 2. The loop below then makes "/a/b" and, finding no further slash, "/a/b/c".
    do {
        existing = p.lastIndexOf('/', existing - 1);
    } while (existing > 0 && !isFolder(existing));
    for (qsizetype end = p.indexOf('/', std::max<qsizetype>(existing, 0) + 1);; end = p.indexOf('/', end + 1)) {
        const qsizetype cut = end < 0 ? p.size() : end;
        const char saved = buf[cut];
        buf[cut] = '\0';
        // EEXIST counts as made, since another process may have created the level meanwhile; the
        // stat() at the end still catches something that is no folder.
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

// Drops only an Error; other exceptions, such as lack of memory, still pass through.
void removeQuietly(const QString& path) {
    try {
        removeItem(path);
    } catch (const Error&) {
    }
}

namespace {
// Removes the entry itself; 0, or the error number of what failed.
int removeEntryOf(const QByteArray& p) {
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return errno;
    // Not recursive: rmdir() refuses a folder that still holds something, so nothing below is
    // lost.
    return (S_ISDIR(st.st_mode) ? ::rmdir(p.constData()) : ::unlink(p.constData())) == 0 ? 0 : errno;
}
}  // namespace

void removeIfOursQuietly(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) return;
    // Only folders are judged by their owner; a link or file goes on to the removal whoever owns
    // it.
    if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) return;
    removeQuietly(path);
}

void removeEntry(const QString& path) {
    if (const int failed = removeEntryOf(native(path))) throwPosix(failed, path);
}

void removeEntryQuietly(const QString& path) {
    // No error made and thrown only to be dropped: thousands of these run
    // per update, most with nothing there.
    (void)removeEntryOf(native(path));
}

// Unlike createFolder(), which accepts a link to a folder, this removes a link at the last
// component and makes a real folder there. Links higher up are still followed.
void ensureOwnFolder(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        removeEntry(path);
    }
    createFolder(path);
}

// A plain rename where both are on one file system. Across two, the source is removed only after
// the whole tree was copied, so a failed copy leaves it complete.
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

// After a link, `from` still exists and shares its contents with `to`; after a move it is gone.
// Callers must allow for both, and a later write through one linked name shows under the other.
void linkOrMove(const QString& from, const QString& to) {
    const QByteArray source = native(from);
    const QByteArray target = native(to);
    if (::link(source.constData(), target.constData()) == 0) return;
    if (errno == EEXIST) {
        removeItem(to);
        if (::link(source.constData(), target.constData()) == 0) return;
    }
    if (errno == EEXIST) throwPosix(errno, to);  // something came back in between: not ours to replace
    moveItem(from, to);
}

namespace {
// A copy into the folder's entry, made new (never through a link).
void copyRegularInto(const QString& from, int folder, const QByteArray& name, const QString& shown,
                     std::optional<unsigned> mode = std::nullopt) {
    const FileDescriptor in = openOwnFile(from, O_RDONLY);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throwPosix(errno, from);
    FileDescriptor out(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out.isOpen()) throwPosix(errno, shown);
    // The entry was made by the exclusive open above, so the one removed on failure is this
    // function's own partial copy.
    try {
        copyContents(in.get(), out.get(), from, shown);
        if (::fchmod(out.get(), mode.value_or(st.st_mode & 0777)) != 0) throwPosix(errno, shown);
        out.close(shown);
    } catch (const Error&) {
        ::unlinkat(folder, name.constData(), 0);
        throw;
    }
}
void clearEntry(int folder, const QByteArray& name, const QString& shown) {
    // ENOENT is no failure: the name is free, which is all that is wanted.
    if (const int failed = removeTreeAt(folder, name.constData()); failed && failed != ENOENT) throwPosix(failed, shown);
}
}  // namespace

void linkOrMoveInto(const QString& from, int folder, const QByteArray& name, const QString& shown) {
    const QByteArray source = native(from);
    if (::linkat(AT_FDCWD, source.constData(), folder, name.constData(), 0) == 0) return;
    if (errno == EEXIST) {
        clearEntry(folder, name, shown);
        if (::linkat(AT_FDCWD, source.constData(), folder, name.constData(), 0) == 0) return;
        if (errno == EEXIST) throwPosix(errno, shown);  // something came back in between: not ours to replace
    }
    // No links here (another file system, a FAT): a move, or a copy across file systems.
    if (::renameat(AT_FDCWD, source.constData(), folder, name.constData()) == 0) return;
    // rename() replaces a file by itself but not a folder by a file, nor a folder that has
    // entries. Those cases are cleared and tried once more.
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) {
        clearEntry(folder, name, shown);
        if (::renameat(AT_FDCWD, source.constData(), folder, name.constData()) == 0) return;
    }
    // errno comes from the last renameat(). Only a different file system leads on to the copy,
    // which takes regular files alone, and the name is cleared first because the copy insists on
    // making it new.
    if (errno != EXDEV) throwPosix(errno, shown);
    clearEntry(folder, name, shown);
    copyRegularInto(from, folder, name, shown);
    removeItem(from);
}

void copyFileInto(const QString& from, int folder, const QByteArray& name, const QString& shown, std::optional<unsigned> mode) {
    // Removing the entry instead of writing into it leaves the contents intact under any other
    // name the old file has.
    clearEntry(folder, name, shown);
    copyRegularInto(from, folder, name, shown, mode);
}

// Swaps the two in one step, so neither name is missing at any moment. Both must exist, on one
// file system that supports the exchange.
void exchangeItems(const QString& a, const QString& b) {
    if (::renameat2(AT_FDCWD, native(a).constData(), AT_FDCWD, native(b).constData(), RENAME_EXCHANGE) != 0)
        throwPosix(errno, b);
}

void copyFile(const QString& from, const QString& to) { copyRegular(from, to); }

// `from` serves only to name the file in errors; the contents come from `in`, which must be at its
// start and stays open.
void copyOpenFile(int in, const QString& from, const QString& to) { copyRegularFrom(in, from, to); }

std::optional<qint64> regularFileSize(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<qint64>(st.st_size);
}

// Gives a size only when the file has no second hard link, since another name would keep the
// contents alive after this one is removed.
std::optional<qint64> soleFileSize(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    return static_cast<qint64>(st.st_size);
}

void setPermissions(const QString& path, unsigned mode) {
    if (::chmod(native(path).constData(), mode) != 0) throwPosix(errno, path);
}

// Opened once and changed through the descriptor, so the file that is checked is the one whose
// mode changes; a link at the path fails the open.
bool restoreExecutable(const QString& path) {
    const FileDescriptor fd(::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) throwPosix(errno, path);
    return restoreExecutableOf(fd.get(), path);
}

bool restoreExecutableOf(int fd, const QString& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwPosix(errno, path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR)) return false;
    // Whoever may read may then execute, as each read bit shifted by two is the execute bit of the
    // same class: 0644 becomes 0755, and 0640 becomes 0750. The owner's bit is set in any case.
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR | (readable >> 2)) != 0) throwPosix(errno, path);
    return true;
}

// Names come in the order the file system gives them, unsorted, with hidden ones included.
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

// Lenient: folders and items that cannot be read are skipped without notice, so the result may be
// incomplete. walkTree() throws instead, possibly after some items were already visited.
void walkRegularFiles(const QString& folder, const std::function<void(const QString&)>& visit) {
    walk(native(folder), QString(), false, [&](const TreeItem& item) {
        if (item.kind == ItemKind::file || item.kind == ItemKind::executable) visit(joinPath(folder, item.relative));
    });
}

void walkTree(const QString& folder, const std::function<void(const TreeItem&)>& visit) {
    walk(native(folder), QString(), true, visit);
}

QString temporaryFolder() {
    // Qt gives nothing when TMPDIR names a folder that does not exist.
    const QString folder = QDir::tempPath();
    return folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}

QString createPrivateFolder(const QString& parent, const QString& prefix) {
    // mkdtemp() writes the chosen name over the six X's in place, so `name` holds the real path
    // afterwards.
    QByteArray name = native(joinPath(parent, prefix + QStringLiteral("XXXXXX")));
    if (!::mkdtemp(name.data())) {
        Error error = posixError(errno, QFile::decodeName(name));
        error.words = QStringLiteral("TMPDIR: «%1»").arg(qEnvironmentVariable("TMPDIR"));
        throw error;
    }
    const QString path = QFile::decodeName(name);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) throwPosix(errno, path);
    // Confirms that what stands there is a real folder of this user with no rights for group or
    // others; a mode of 0750 leaves 050 under the mask and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throwPosix(EPERM, path);
    }
    return path;
}

ItemKind kindOf(const QString& path) {
    struct stat st {};
    // Any failure of lstat() counts as none, including a path that may not be searched.
    if (::lstat(native(path).constData(), &st) != 0) return ItemKind::none;
    if (S_ISLNK(st.st_mode)) return ItemKind::link;
    if (S_ISDIR(st.st_mode)) return ItemKind::folder;
    if (S_ISREG(st.st_mode)) return (st.st_mode & S_IXUSR) ? ItemKind::executable : ItemKind::file;
    return ItemKind::other;
}

// Leaves a regular file or an empty place alone. A folder goes only when it is empty; otherwise
// removeEntry() throws.
void clearUnlessRegular(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) removeEntry(path);
}

}  // namespace korvex::host
