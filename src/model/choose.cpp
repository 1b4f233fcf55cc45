/*
 * Compares a build with the installed record, the disk and the damaged set, and collects in one
 * pass what has to be fetched.
 */
#include "model/choose.h"

#include "model/sizes.h"

#include <QHash>

namespace korvex {

std::optional<Chosen> chooseFiles(const Manifest& build, const std::optional<Manifest>& installed,
                                  const std::function<qint64(const ManifestFile&)>& sizeOnDisk, const QSet<QString>& damaged) {
    QHash<QString, const ManifestFile*> index;
    if (installed)
        for (const ManifestFile& f : installed->files)
            if (!index.contains(f.p)) index.insert(f.p, &f);
    Chosen chosen;
    for (const ManifestFile& f : build.files) {
        const ManifestFile* old = index.value(f.p, nullptr);
        // The order matters: the disk is asked only about entries whose recorded digest already
        // matches, so a new or changed file costs no lookup.
        const bool current = old && old->h == f.h && sizeOnDisk(f) == f.s && !damaged.contains(f.p);
        if (current) continue;
        chosen.toFetch.append(f);
        if (!addSize(chosen.totalBytes, f.s)) return std::nullopt;
    }
    return chosen;
}

}  // namespace korvex
