// File-system operations on paths, as the launcher and the publisher need
// them. Every failure throws an Error carrying the system's description and
// the path concerned.
#pragma once

#include "cdc/digest.h"
#include "host/descriptor.h"
#include "host/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace korvex::host {

// What is at a path itself (a symbolic link is not followed).
enum class ItemKind { none, file, executable, folder, link, other };
ItemKind kindOf(const QString& path);

// An item of any kind at the path (a dangling symbolic link counts).
bool itemExists(const QString& path);
// An item at the path, following symbolic links.
bool targetExists(const QString& path);
// Size of the regular file at the path itself (a symbolic link there is not
// followed and counts as no file), or nothing.
std::optional<qint64> regularFileSize(const QString& path);
// The same for a file that has no other name (no hard link elsewhere): one
// that is the launcher's alone to keep, link into the game or write.
std::optional<qint64> soleFileSize(const QString& path);

// Creates the folder and every missing parent; an existing folder is fine.
void createFolder(const QString& path);
// Makes the path a real folder of the launcher's own: a symbolic link,
// file or other item standing there is removed (never followed), then the
// folder made with any missing parents.
void ensureOwnFolder(const QString& path);
// Direct entries of a folder, in the order the system lists them.
QStringList listFolder(const QString& path);

// Removes the item with everything inside it.
void removeItem(const QString& path);
// Removes the item; a failure (nothing there, say) is ignored.
void removeQuietly(const QString& path);
// Removes the item itself and nothing through it: a file, link, FIFO or
// other non-folder is unlinked, a folder removed only when it is empty.
// For names made from outside input: a link there is never followed.
void removeEntry(const QString& path);
// The same; a failure (nothing there, a folder with something in it) is ignored.
void removeEntryQuietly(const QString& path);
// Removes the item unless it is a folder of another user's (left as it is);
// a link is removed, never followed; a failure is ignored.
void removeIfOursQuietly(const QString& path);
// Removes whatever stands at the path unless it is a regular file (a link
// is removed, not followed; a folder only when empty); nothing there is fine.
void clearUnlessRegular(const QString& path);

// Renames; across file systems copies (contents, modes, symbolic links) and
// removes the source. The destination must not exist.
void moveItem(const QString& from, const QString& to);
// Gives a file a second name at `to` (a hard link), replacing whatever
// stands there; where the file system links no files (another one, a FAT),
// moves it instead. For thousands of files: links into different folders go
// side by side, while renames across folders take turns for the whole file
// system. The first name is the caller's to remove.
void linkOrMove(const QString& from, const QString& to);
// The same two into an entry `name` of a folder held by its descriptor
// (reached without links, as a bundle's folders are): whatever stands there
// goes first, never followed; `shown` names the destination in errors.
void linkOrMoveInto(const QString& from, int folder, const QByteArray& name, const QString& shown);
// A copy takes the source's mode, or `mode` when given.
void copyFileInto(const QString& from, int folder, const QByteArray& name, const QString& shown,
                  std::optional<unsigned> mode = std::nullopt);
// Renames, replacing what is at the destination (one file system only).
void renameItem(const QString& from, const QString& to);
// Swaps two items atomically (both must exist on one file system). Throws
// with EINVAL or ENOSYS where the file system or kernel cannot do it.
void exchangeItems(const QString& a, const QString& b);
// Copies a regular file (not a link to one) to a destination that must not
// exist, with the fastest means the file system offers (a clone, else
// copy_file_range).
void copyFile(const QString& from, const QString& to);
// The same from a regular file open at `in` (named `from` in errors).
void copyOpenFile(int in, const QString& from, const QString& to);
void setPermissions(const QString& path, unsigned mode);
// Gives the regular file at the path (never through a link) the right to be
// run wherever it may be read, when its owner lacks it; whether it did.
bool restoreExecutable(const QString& path);
// The same for a file open at `fd` (named `path` in errors).
bool restoreExecutableOf(int fd, const QString& path);

// Every regular file below the folder (all levels, hidden ones too, symbolic
// links not followed); items that cannot be read are skipped.
void walkRegularFiles(const QString& folder, const std::function<void(const QString&)>& visit);
// Every item below the folder that is not a folder: its path relative to
// the folder ("/"-separated), what it is, its size and mode bits. Symbolic
// links are not followed; an item or folder that cannot be read fails the walk.
struct TreeItem {
    QString relative;
    ItemKind kind;
    qint64 size;
    unsigned mode;
    // Every name on its path is UTF-8 (`relative` is then exact; else it
    // holds replacement characters where the bytes were not).
    bool utf8 = true;
};
// Every item below `folder` but folders, and each empty folder (as a folder).
void walkTree(const QString& folder, const std::function<void(const TreeItem&)>& visit);

// The bytes of a regular file (not one reached through a symbolic link).
QByteArray readWholeFile(const QString& path);
// SHA-256 of a regular file's contents (not one reached through a symbolic
// link), streamed in blocks of 4 MiB; onBlock, when given, hears the size of
// each block as it is taken.
QString sha256OfFile(const QString& path, const std::function<void(qint64)>& onBlock = {});
// The same from the current position of an open file.
QString sha256OfDescriptor(int fd, const QString& path, const std::function<void(qint64)>& onBlock = {});

// Writes through a temporary file beside it (path + ".tmp"), flushes it to
// disk and renames it over the destination, so readers see the old or the
// new content, never a mix. With `everythingBefore`, the whole file system is
// flushed first, so that what was written before it is on disk too.
enum class Durability { file, everythingBefore };
void writeFileAtomically(const QString& path, const QByteArray& bytes, Durability durability = Durability::file);
// Removes what a write to the path that was cut short (a killed process)
// left behind.
void clearInterruptedWrite(const QString& path);

// Bytes an unprivileged user may still write on the file system holding the path.
std::optional<qint64> freeSpace(const QString& path);
// Flushes the data of these files, then these folders' entries, on several
// threads at once: only what the caller wrote waits for the disk, never what
// other programs have written to the same file system.
// Both are named relative to `root` ("" for the root itself) and reached
// from its descriptor without links (a path each is made only while it is
// flushed: thousands of whole paths held at once cost more than the rest).
void flushFilesAndFolders(const QString& root, const QStringList& files, const QStringList& folders);
// Starts writing a finished file's data to disk and returns without waiting,
// so that the flush above later finds it mostly done: for thousands of small
// files that flush was the install's longest step. Best effort; a file that
// cannot be opened is left to the flush.
void startWriteback(const QString& path);
// Writes a new file of these bytes at the path, in place, under no temporary
// name: only for a file whose content is checked again before any use, so
// that a write cut short costs a fetch, nothing more. Whatever stood there
// goes first; its writeback starts at once, as above.
void writeCheckedFile(const QString& path, QByteArrayView bytes);

// The user's temporary folder: TMPDIR, or /tmp where that names no folder.
QString temporaryFolder();
// Makes a new folder in `parent` named prefix followed by random characters,
// mode 0700, and checks that the item now there is that folder: a real folder,
// owned by this user, closed to everyone else. Nothing that existed before is
// ever used, so a folder planted in a shared parent is never entered.
QString createPrivateFolder(const QString& parent, const QString& prefix);

}  // namespace korvex::host
