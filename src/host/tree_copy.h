// A folder copied to another disk file by file, flushed, and the copy read
// back against what was read: what moving the game needs.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

namespace korvex::host {

// Which entries at the top of a folder stay out.
using TopSkipped = std::function<bool(const QString& name)>;

// The bytes of the regular files below `folder` (links not followed), leaving
// out the entries at its top that `skip` names.
qint64 treeBytes(const QString& folder, const TopSkipped& skip);

// Copies `from` into `to`, a new folder (it must not exist): folders, regular
// files with their mode bits, symbolic links as links; the entries at the top
// that `skip` names are left out. Anything else (a FIFO, a device) or a name
// that is not UTF-8 fails it, as does `stop` once set. Every file and folder
// is flushed before it returns. `onBytes` hears the bytes copied so far.
// Returns each file's digest as it was read, by its path relative to `to`.
QHash<QString, QString> copyTree(const QString& from, const QString& to, const TopSkipped& skip,
                                 const std::function<void(qint64)>& onBytes, const std::atomic<bool>& stop);

// Reads the copy back: the first file whose digest is not the one given,
// or nothing when every one is.
std::optional<QString> firstDifferent(const QString& to, const QHash<QString, QString>& digests,
                                      const std::function<void(qint64)>& onBytes, const std::atomic<bool>& stop);

// Whether two existing paths are on one file system (a rename moves between them).
bool sameFileSystem(const QString& a, const QString& b);
// Renames, failing (EEXIST) when anything stands at `to`, even an empty folder.
void renameNoReplace(const QString& from, const QString& to);

}  // namespace korvex::host
