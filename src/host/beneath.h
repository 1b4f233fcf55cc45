// Work below one folder through its descriptor, never through a symbolic link
// at any component below it: what the launcher changes or reads in a bundle
// cannot be reached elsewhere by a link put on the way (a folder of the
// bundle replaced by a link to another). The folder itself may lie behind
// links (a held folder's path): it is opened once, and paths are relative.
#pragma once

#include "host/descriptor.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

namespace korvex::host {

class Beneath {
public:
    // Opens `root` (following links up to it); an unusable one makes every
    // call below fail as the open did.
    explicit Beneath(QString root);
    bool isOpen() const { return root_.isOpen(); }
    // The root's descriptor (O_PATH), for a lookup of a name directly in it.
    int fd() const { return root_.get(); }
    // The root as paths below it are named to people.
    const QString& root() const { return path_; }
    QString pathOf(const QString& relative) const;

    // Opens `relative` below the root; a link at any of its components,
    // or a component leading out of the root, fails with ELOOP or EXDEV.
    // -1 with errno set on failure.
    int tryOpen(const QString& relative, int flags, unsigned mode = 0) const;
    // The same, throwing an Error that names the path.
    FileDescriptor open(const QString& relative, int flags, unsigned mode = 0) const;
    // What is at `relative` itself, reached without links; nothing (errno
    // set) when it cannot be reached so.
    std::optional<struct stat> statOf(const QString& relative) const;

    // Makes `relative` ("" for the root) a real folder at every level and
    // returns its descriptor: a missing level is made; a link in the way is
    // removed (never followed) and a folder made in its place; a file in the
    // way fails (ENOTDIR). Each level made goes into `made` (relative paths).
    FileDescriptor makeFolders(const QString& relative, QStringList* made = nullptr) const;

    // Every regular file below the root, with the folder it is in (a
    // descriptor valid during the call) and its name there; links are not
    // followed and folders that cannot be opened are skipped.
    using FileVisit = std::function<void(int folder, const QString& relative, const QByteArray& name)>;
    // `afterFolder` hears each folder below the root once everything in it
    // was visited, with its parent's descriptor and its name there.
    void walkFiles(const FileVisit& visit, const FileVisit& afterFolder = {}) const;

private:
    QString path_;
    FileDescriptor root_;
    int error_ = 0;
};

// The sizes of the regular files at `paths` below `folder`, each reached
// without links, on every core: -1 where there is none, or where it can only
// be reached through a link.
std::vector<qint64> sizesBelow(const QString& folder, const QStringList& paths);

// Removes the entry `name` of the folder `dir` with everything below it,
// working down through descriptors: a link anywhere is removed, never
// followed, even when one is put in place of a folder meanwhile. 0, or the
// error number of the first failure.
int removeTreeAt(int dir, const char* name);

}  // namespace korvex::host
