/*
 * Opens a folder once, checks through the descriptor that it is a real folder owned by the current
 * user, and then hands out a path that goes through that descriptor. One way in follows links to a
 * folder; the other makes or takes over an entry under a folder already held, without following a
 * link there. Both record the descriptor path beside the real one in a process-wide table guarded
 * by a mutex, which shownPath reads to turn such paths back into readable ones. An entry lives as
 * long as its HeldFolder.
 */
#include "host/held_folder.h"

#include "host/error.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::host {
namespace {

// Paths through held descriptors, and the real paths they stand for. Never
// destroyed: a folder let go during the process's exit still finds them.
std::mutex& namesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
// Callers lock namesMutex() first and keep it while they use the returned reference.
QHash<QString, QString>& names() {
    static auto* table = new QHash<QString, QString>;
    return *table;
}

// Empty on failure, which callers take as "no link to read". readlink writes no terminating zero,
// so the length comes from its result.
QString readLink(const QByteArray& path) {
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink(path.constData(), target, PATH_MAX);
    return n > 0 ? QFile::decodeName(QByteArray(target, static_cast<qsizetype>(n))) : QString();
}

}  // namespace

// The entry goes before the members are destroyed, while the descriptor is still open. Were it
// closed first, another thread could get the same number and register it, and this would remove
// the new owner's entry.
HeldFolder::~HeldFolder() {
    const std::lock_guard lock(namesMutex());
    names().remove(path_);
}

HeldFolder::Resolved HeldFolder::resolve(const QString& path) {
    Resolved out;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT) out.problem = FolderProblem::unreadable;
        return out;  // nothing there yet: made as a real folder when needed
    }
    if (S_ISLNK(st.st_mode)) out.target = readLink(name);
    // Opened through whatever links lead there, once: from here on the
    // descriptor is the folder, wherever the links point later.
    FileDescriptor fd(::open(name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) {
        // lstat has already found something at the path, so ENOENT here means a link whose target
        // is missing.
        out.problem = errno == ENOENT ? FolderProblem::dangling
                      : errno == ENOTDIR ? FolderProblem::notFolder
                                         : FolderProblem::unreadable;
        return out;
    }
    if (::fstat(fd.get(), &st) != 0) {
        out.problem = FolderProblem::unreadable;
        return out;
    }
    if (!S_ISDIR(st.st_mode)) {
        out.problem = FolderProblem::notFolder;
        return out;
    }
    if (st.st_uid != ::geteuid()) {
        out.problem = FolderProblem::othersFolder;
        if (out.target.isEmpty()) out.target = path;
        return out;
    }
    auto held = std::shared_ptr<HeldFolder>(new HeldFolder);
    const QByteArray through = "/proc/self/fd/" + QByteArray::number(fd.get());
    held->real_ = readLink(through);
    if (held->real_.isEmpty()) {
        // No /proc here: the real path, as it is now, is all there is.
        char real[PATH_MAX + 1];
        held->real_ = ::realpath(name.constData(), real) ? QFile::decodeName(real) : path;
        held->path_ = held->real_;
    } else {
        // The trailing "/." makes the path name the folder itself: /proc/self/fd/7 alone is a
        // link, which calls that don't follow links would stop at.
        held->path_ = QFile::decodeName(through) + QStringLiteral("/.");
        const std::lock_guard lock(namesMutex());
        names().insert(held->path_, held->real_);
    }
    held->device_ = st.st_dev;
    held->fd_ = std::move(fd);
    out.folder = std::move(held);
    return out;
}

namespace {
QString joined(const QString& folder, const QString& name) { return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name; }
}  // namespace

HeldFolder::Resolved HeldFolder::workArea(const HeldFolder& parent, const QString& name) {
    Resolved out;
    out.target = joined(parent.realPath(), name);
    const QByteArray entry = QFile::encodeName(name);
    // The work area gets its own descriptor of the parent, so removeWorkArea() still works after
    // the parent object is gone.
    FileDescriptor at(::openat(parent.fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.isOpen()) {
        out.problem = FolderProblem::unreadable;
        return out;
    }
    // Each pass changes one thing and looks again. With a file in the way, the first pass unlinks
    // it, the second makes the folder and the third opens it, which leaves one pass for
    // interference. Running out, or an unexpected error, ends as unreadable.
    for (int tries = 0; tries < 4; ++tries) {
        struct stat st {};
        if (::fstatat(at.get(), entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) break;
            if (::mkdirat(at.get(), entry.constData(), 0700) != 0 && errno != EEXIST) break;
            continue;  // looked at again: made by us, or by someone in between
        }
        if (!S_ISDIR(st.st_mode)) {
            // A link, file or FIFO of whoever put it there: removed, never followed.
            if (::unlinkat(at.get(), entry.constData(), 0) != 0 && errno != ENOENT) break;
            continue;
        }
        if (st.st_uid != ::geteuid()) {
            out.problem = FolderProblem::othersFolder;
            return out;
        }
        // Only write bits for group and others count: 0755 passes, 0775 is refused.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            out.problem = FolderProblem::othersCanWrite;
            return out;
        }
        // Held open, and judged again as opened: what was looked at may have been swapped.
        FileDescriptor fd(::openat(at.get(), entry.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        if (!fd.isOpen() || ::fstat(fd.get(), &held) != 0) continue;
        if (held.st_dev != st.st_dev || held.st_ino != st.st_ino) continue;
        auto folder = std::shared_ptr<HeldFolder>(new HeldFolder);
        const QByteArray through = "/proc/self/fd/" + QByteArray::number(fd.get());
        folder->real_ = out.target;
        folder->path_ = QFileInfo::exists(QFile::decodeName(through)) ? QFile::decodeName(through) + QStringLiteral("/.") : out.target;
        // Without /proc both paths are equal and there is nothing to translate.
        if (folder->path_ != out.target) {
            const std::lock_guard lock(namesMutex());
            names().insert(folder->path_, folder->real_);
        }
        folder->device_ = held.st_dev;
        folder->fd_ = std::move(fd);
        folder->parent_ = std::move(at);
        folder->name_ = entry;
        out.folder = std::move(folder);
        return out;
    }
    out.problem = FolderProblem::unreadable;
    return out;
}

void HeldFolder::removeWorkArea() const {
    // Only workArea() sets parent_, so a folder from resolve() is never removed here.
    if (!parent_.isOpen()) return;
    struct stat there {}, mine {};
    if (::fstatat(parent_.get(), name_.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd_.get(), &mine) != 0) return;
    // Device and inode must both match, so another folder now under this name stays. AT_REMOVEDIR
    // fails on a folder with something in it, and that failure is ignored.
    if (there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) ::unlinkat(parent_.get(), name_.constData(), AT_REMOVEDIR);
}

QString shownPath(const QString& path) {
    if (!path.startsWith(QLatin1String("/proc/self/fd/"))) return path;
    const std::lock_guard lock(namesMutex());
    // The character after the key must be a slash or the end, so "/proc/self/fd/7/." does not
    // match "/proc/self/fd/7/.cache". With real path /mnt/game, "/proc/self/fd/7/./data" becomes
    // "/mnt/game/data".
    for (auto it = names().cbegin(); it != names().cend(); ++it)
        if (path.startsWith(it.key()) && (path.size() == it.key().size() || path[it.key().size()] == QLatin1Char('/')))
            return it.value() + path.mid(it.key().size());
    return path;
}

}  // namespace korvex::host
