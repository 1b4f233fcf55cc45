// Which entries of a build must be fetched: those whose path the installed
// record does not list with the same digest (its first entry for a path
// decides), whose file on disk is not a regular file of the listed size, or
// that a check found damaged. Pure: the sizes on disk come from the caller.
#pragma once

#include "model/manifest.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace korvex {

struct Chosen {
    QList<ManifestFile> toFetch;  // in the build's order
    qint64 totalBytes = 0;        // the sum of their sizes
};

// Nothing when the sizes chosen do not add up within range. `sizeOnDisk`
// gives the size of the regular file at an entry's path (the entry is one
// of `build.files`), or -1.
std::optional<Chosen> chooseFiles(const Manifest& build, const std::optional<Manifest>& installed,
                                  const std::function<qint64(const ManifestFile& entry)>& sizeOnDisk,
                                  const QSet<QString>& damaged = {});

}  // namespace korvex
