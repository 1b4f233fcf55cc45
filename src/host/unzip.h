// Unpacking a launcher package (a zip archive) into a folder, keeping structure,
// modes and symbolic links, and refusing anything that would reach outside it.
#pragma once

#include <QString>

#include <optional>

namespace korvex::host {

// Nothing on success, else why the archive was refused or could not be read.
// Entries with absolute paths or ".." components, paths through symbolic links,
// links whose targets leave the folder, hard links and special files all fail
// the unpack; set-user-ID and set-group-ID bits are dropped.
std::optional<QString> unzipInto(const QString& archive, const QString& folder);

}  // namespace korvex::host
