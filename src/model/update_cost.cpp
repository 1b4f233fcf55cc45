#include "model/update_cost.h"

#include "model/choose.h"
#include "model/chunk_plan.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace korvex {
namespace {

// The paths added, changed and removed, each path's first entry deciding.
void countPaths(const QHash<QString, const ManifestFile*>& old, const Manifest& to, UpdateCost& cost) {
    QSet<QString> paths;
    for (const ManifestFile& f : to.files) {
        if (paths.contains(f.p)) continue;
        paths.insert(f.p);
        const ManifestFile* was = old.value(f.p, nullptr);
        if (!was) ++cost.added;
        else if (was->h != f.h || was->s != f.s) ++cost.changed;
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it)
        if (!paths.contains(it.key())) ++cost.removed;
}

}  // namespace

UpdateCost updateCost(const std::optional<Manifest>& from, const Manifest& to,
                      const std::optional<std::pair<PatchDocument, qint64>>& patches) {
    UpdateCost cost;
    // The objects the player holds, for a patch's reference: the chunks and
    // whole files of the build it is on (the launcher tests each by its digest).
    QSet<QString> holding;
    if (from)
        for (const ManifestFile& f : from->files) {
            if (isChunked(f))
                for (const Chunk& c : *f.c) holding.insert(c.h);
            else
                holding.insert(f.h);
        }
    const FormIndex forms(to, patches ? std::optional<PatchDocument>(patches->first) : std::nullopt);
    const FormIndex::Holds holds = [&](const QList<PatchReference>& reference) {
        return std::all_of(reference.begin(), reference.end(), [&](const PatchReference& r) { return holding.contains(r.h); });
    };
    auto fetch = [&](const QString& of, const QString& h, qint64 s) {
        cost.bytes += s;
        const Way way = forms.ways(h, s, holds).first();
        cost.fetched += way.s;
        cost.fetchedFor[of] += way.s;
    };
    QHash<QString, const ManifestFile*> old;  // the first entry of each path
    if (from)
        for (const ManifestFile& f : from->files)
            if (!old.contains(f.p)) old.insert(f.p, &f);
    countPaths(old, to, cost);

    // Where a digest lies in the old build, by its size: the first path that
    // holds it, and whether another does too. A file found there under
    // another path is moved, not fetched: one look-up per file, not a walk
    // of the old build.
    struct Held {
        QString firstPath;
        bool morePaths = false;
    };
    QHash<QPair<QString, qint64>, Held> held;
    if (from)
        for (const ManifestFile& o : from->files) {
            const auto it = held.find({o.h, o.s});
            if (it == held.end()) held.insert({o.h, o.s}, Held{o.p});
            else if (it->firstPath != o.p) it->morePaths = true;
        }
    auto movedFrom = [&](const ManifestFile& f) {
        const auto it = held.constFind({f.h, f.s});
        return it != held.constEnd() && (it->morePaths || it->firstPath != f.p);
    };

    // An intact install: each listed file on disk has its recorded size.
    const std::optional<Chosen> chosen = chooseFiles(to, from, [&](const ManifestFile& entry) {
        const ManifestFile* f = old.value(entry.p, nullptr);
        return f ? f->s : qint64(-1);
    });
    if (!chosen) return cost;
    QSet<QString> staged;
    for (const ManifestFile& f : chosen->toFetch) {
        if (staged.contains(f.h)) continue;  // one staged copy serves every entry of a digest
        staged.insert(f.h);
        cost.fetchedFor.insert(f.h, 0);
        if (movedFrom(f)) continue;  // copied from its old place, not fetched
        if (!isChunked(f)) {
            fetch(f.h, f.h, f.s);
            continue;
        }
        const ManifestFile* was = old.value(f.p, nullptr);
        std::optional<LocalIndex> index;
        if (was) index = indexFromRecord(*was, was->s);
        const std::optional<QList<Piece>> pieces = planPieces(*f.c, f.s, index ? &*index : nullptr);
        if (!pieces) continue;
        for (const Piece& piece : *pieces)
            if (piece.fetched()) fetch(f.h, piece.h, piece.length);
    }
    // A launcher with something to fetch takes the document whenever the
    // build names one for its players, whether or not a patch then serves.
    if (patches && cost.bytes > 0) cost.documentBytes = patches->second;
    return cost;
}

}  // namespace korvex
