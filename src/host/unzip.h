// Unpacking a launcher package (a zip archive) into a folder, keeping structure,
// modes and symbolic links, and refusing anything that would reach outside it.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace korvex::host {

// What one unpack may produce at most: bytes written and entries.
struct UnzipLimits {
    qint64 maxBytes;
    qint64 maxEntries;
};

// Nothing on success, else why the archive was refused or could not be read.
// Entries with absolute paths or ".." components, paths through symbolic links,
// links whose targets leave the folder, hard links and special files all fail
// the unpack, as does going over the limits; set-user-ID and set-group-ID bits
// are dropped. What was unpacked before a failure stays for the caller to remove.
std::optional<QString> unzipInto(const QString& archive, const QString& folder, UnzipLimits limits);
// The same for an archive held in memory.
std::optional<QString> unzipMemory(QByteArrayView archive, const QString& folder, UnzipLimits limits);

}  // namespace korvex::host
