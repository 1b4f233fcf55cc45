/*
 * Indexes a build's compressed forms and patches by the digest of the object they yield, then
 * lists the ways to get an object, smallest first.
 */
#include "model/forms.h"

#include <algorithm>

namespace korvex {

FormIndex::FormIndex(const Manifest& build, std::optional<PatchDocument> patches) : patches_(std::move(patches)) {
    for (const ManifestFile& f : build.files) {
        // A chunked file's own whole-file form is left out; the forms of its chunks are indexed
        // instead.
        if (f.z && !isChunked(f)) compressed_.insert(f.h, *f.z);
        if (f.c)
            for (const Chunk& c : *f.c)
                if (c.z) compressed_.insert(c.h, *c.z);
    }
    if (patches_)
        for (qsizetype i = 0; i < patches_->patches.size(); ++i) byTarget_.insert(patches_->patches[i].target, i);
}

QList<Way> FormIndex::ways(const QString& h, qint64 s, const Holds& holds) const {
    QList<Way> out;
    // A form is only worth a request when it is smaller than what it stands for.
    if (const auto it = byTarget_.constFind(h); it != byTarget_.constEnd()) {
        const Patch& p = patches_->patches[*it];
        // The Way points into patches_, so it must not outlive this index.
        if (p.targetSize == s && p.s < s && (!holds || holds(p.reference))) out.append(Way{Way::patched, p.h, p.s, &p});
    }
    if (const auto it = compressed_.constFind(h); it != compressed_.constEnd() && it->s < s)
        out.append(Way{Way::compressed, it->h, it->s, nullptr});
    // Stable, so at equal size the patch stays ahead: a patch of 300 and a form of 300 for 1000
    // bytes give patched, compressed, raw.
    std::stable_sort(out.begin(), out.end(), [](const Way& a, const Way& b) { return a.s < b.s; });
    out.append(Way{Way::raw, h, s, nullptr});
    return out;
}

}  // namespace korvex
