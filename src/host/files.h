// File-system operations as the engine needs them. Every failure throws an
// Error carrying the system's description and the path concerned.
#pragma once

#include "cdc/digest.h"
#include "host/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace korvex::host {

// An item of any kind at the path (a dangling symbolic link counts).
bool itemExists(const QString& path);
// An item at the path, following symbolic links.
bool targetExists(const QString& path);
// Creates the folder and every missing parent; an existing folder is fine.
void createFolder(const QString& path);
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
// Makes the path a real folder of the launcher's own: a symbolic link,
// file or other item standing there is removed (never followed), then the
// folder made with any missing parents.
void ensureOwnFolder(const QString& path);
// Opens one of the launcher's own files: a symbolic link at the path is not
// followed, a FIFO or device does not hold the open, and anything but a
// regular file fails. Returns the descriptor, which the caller closes.
int openOwnFile(const QString& path, int flags, unsigned mode = 0644);
// Renames; across file systems copies (contents, modes, symbolic links) and
// removes the source. The destination must not exist.
void moveItem(const QString& from, const QString& to);
// Swaps two items atomically (both must exist on one file system). Throws
// with EINVAL or ENOSYS where the file system or kernel cannot do it.
void exchangeItems(const QString& a, const QString& b);
// Copies a regular file (not a link to one) to a destination that must not
// exist, with the fastest means the file system offers (a clone, else
// copy_file_range).
void copyFile(const QString& from, const QString& to);
// Size of the regular file at the path itself (a symbolic link there is not
// followed and counts as no file), or nothing.
std::optional<qint64> regularFileSize(const QString& path);
void setPermissions(const QString& path, unsigned mode);
// Direct entries of a folder, in the order the system lists them.
QStringList listFolder(const QString& path);
// Every regular file below the folder (all levels, hidden ones too, symbolic
// links not followed); items that cannot be read are skipped.
void walkRegularFiles(const QString& folder, const std::function<void(const QString&)>& visit);
// The bytes of a regular file (not one reached through a symbolic link).
QByteArray readWholeFile(const QString& path);
// Writes through a temporary file, flushes it to disk and renames it over the
// destination, so readers see the old or the new content, never a mix.
void writeFileAtomically(const QString& path, const QByteArray& bytes);
// Renames, replacing what is at the destination (one file system only).
void renameItem(const QString& from, const QString& to);
// Bytes an unprivileged user may still write on the file system holding the path.
std::optional<qint64> freeSpace(const QString& path);
// Flushes everything written to the file system holding the path.
void syncFileSystem(const QString& path);
// SHA-256 of a regular file's contents (not one reached through a symbolic
// link), streamed in blocks of 4 MiB; onBlock, when given, hears the size of
// each block as it is taken.
QString sha256OfFile(const QString& path, const std::function<void(qint64)>& onBlock = {});
// The user's temporary folder: TMPDIR, or /tmp where that names no folder.
QString temporaryFolder();
// Makes a new folder in `parent` named prefix followed by random characters,
// mode 0700, and checks that the item now there is that folder: a real folder,
// owned by this user, closed to everyone else. Nothing that existed before is
// ever used, so a folder planted in a shared parent is never entered.
QString createPrivateFolder(const QString& parent, const QString& prefix);

// What is at a path itself (a symbolic link is not followed).
enum class ItemKind { none, file, executable, folder, link, other };
ItemKind kindOf(const QString& path);
// Removes whatever stands at the path unless it is a regular file (a link
// is removed, not followed; a folder only when empty); nothing there is fine.
void clearUnlessRegular(const QString& path);

// A regular file (not one reached through a symbolic link) opened read-only
// and mapped into memory; the descriptor stays open for copies made by the
// kernel.
class MappedFile {
public:
    explicit MappedFile(const QString& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    CDC::Bytes bytes() const { return {data_, size_}; }
    int descriptor() const { return fd_; }
    const QString& path() const { return path_; }

private:
    QString path_;
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A file assembled from pieces written at their offsets, in any order, from
// memory or by the kernel from another file; opened as an interrupted
// assembly left it, or emptied; whatever else stands at the path (a link, a
// FIFO) is removed first, never followed. Writes from several threads may
// overlap in time as long as their ranges do not.
class PartFile {
public:
    enum class Open { keep, empty };
    PartFile(const QString& path, Open open);
    ~PartFile();  // closes, ignoring errors
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    void writeAt(qint64 at, CDC::Bytes bytes);
    void copyAt(qint64 at, const MappedFile& source, qint64 offset, qint64 length);
    // Reads back exactly `into.size()` written bytes from `at`; a file that
    // ends sooner fails.
    void readAt(qint64 at, std::span<std::uint8_t> into) const;
    // Cuts the file to its first `size` bytes.
    void truncate(qint64 size);
    // Starts writing what was written so far to disk, without waiting for
    // it, so that a later flush has less left to do.
    void startWriteback();
    void close();  // throws on a failed close
    // Whether the mapping is of this very file (not of another put at its path).
    bool isFileOf(const MappedFile& mapping) const;

private:
    QString path_;
    int fd_ = -1;
};

}  // namespace korvex::host
