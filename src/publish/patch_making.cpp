#include "publish/forms_parts.h"

#include "cdc/chunker.h"
#include "cdc/compress.h"
#include "cdc/digest.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/layout.h"
#include "publish/failure.h"
#include "publish/publisher.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace korvex::publish {
namespace {

// Samples of a buffer's content, chosen by the content itself (a gear hash
// over the last 64 bytes with its low bits zero, about one in 1024
// positions): two buffers that share stretches share samples there, wherever
// the stretches lie in each.
constexpr std::uint64_t sampleMask = 0x3ff;
template <typename Take>
void samples(CDC::Bytes bytes, Take take) {
    const std::uint64_t* g = CDC::gear().data();
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        h = (h << 1) + g[bytes[i]];
        if (i >= 64 && (h & sampleMask) == 0) take(h);
    }
}

// Where the old file's samples lie: by sample, the first old chunk holding it.
struct Sketch {
    QHash<std::uint64_t, qsizetype> chunkOf;
};

std::shared_ptr<const Sketch> sketchOf(const QString& files, const ManifestFile& old) {
    auto sketch = std::make_shared<Sketch>();
    for (qsizetype k = 0; k < old.c->size(); ++k) {
        const std::vector<std::uint8_t> bytes = readObject(files, (*old.c)[k].h);
        samples(bytes, [&](std::uint64_t h) {
            if (!sketch->chunkOf.contains(h)) sketch->chunkOf.insert(h, k);
        });
    }
    return sketch;
}

// The old chunks that share the most samples with the target, in the old
// file's order, together at most about three times the target's size (and
// never past the reference's limit); none when nothing is shared.
QList<PatchReference> similarChunks(const ManifestFile& old, const Sketch& sketch, CDC::Bytes target) {
    QHash<qsizetype, int> votes;
    samples(target, [&](std::uint64_t h) {
        if (const auto it = sketch.chunkOf.constFind(h); it != sketch.chunkOf.constEnd()) ++votes[*it];
    });
    std::vector<std::pair<int, qsizetype>> ranked;
    for (auto it = votes.cbegin(); it != votes.cend(); ++it)
        if (it.value() >= 2) ranked.emplace_back(it.value(), it.key());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    const qint64 budget = std::min<qint64>(CDC::maxReference, 3 * static_cast<qint64>(target.size()) + CDC::maxSize);
    std::vector<qsizetype> chosen;
    qint64 total = 0;
    for (const auto& [count, k] : ranked) {
        const qint64 s = (*old.c)[k].s;
        if (total + s > budget) continue;
        chosen.push_back(k);
        total += s;
    }
    std::sort(chosen.begin(), chosen.end());
    QList<PatchReference> out;
    for (const qsizetype k : chosen) out.append(PatchReference{(*old.c)[k].h, (*old.c)[k].s});
    return out;
}

// The old bytes a target is patched against, as whole objects of the old
// build: for a chunk, the old file's chunks from one chunk length before the
// target's place to two after it (its place in the old file found from the
// nearest chunk before it that both files hold); for a file fetched whole, the
// old file itself. Nothing when the old build has no such bytes.
QList<PatchReference> referenceFor(const Manifest& m, const Target& t, const QHash<QString, const ManifestFile*>& oldByPath) {
    const ManifestFile& now = m.files[t.file];
    const ManifestFile* was = oldByPath.value(now.p, nullptr);
    if (!was) return {};
    if (!isChunked(*was)) {
        if (was->s <= 0 || was->s > CDC::maxReference) return {};
        return {PatchReference{was->h, was->s}};
    }
    // Where the old file has each of its chunks.
    QHash<QString, qint64> oldAt;
    std::vector<qint64> oldOffsets;
    qint64 at = 0;
    for (const Chunk& c : *was->c) {
        if (!oldAt.contains(c.h)) oldAt.insert(c.h, at);
        oldOffsets.push_back(at);
        at += c.s;
    }
    qint64 shift = 0;
    if (t.chunk > 0) {
        qint64 newAt = t.offset;
        for (qsizetype k = t.chunk - 1; k >= 0; --k) {
            const Chunk& c = (*now.c)[k];
            newAt -= c.s;
            if (const auto it = oldAt.constFind(c.h); it != oldAt.constEnd()) {
                shift = *it - newAt;
                break;
            }
        }
    }
    const qint64 center = t.offset + shift;
    const qint64 lo = std::max<qint64>(0, center - t.s), hi = center + 2 * t.s;
    QList<PatchReference> out;
    qint64 total = 0;
    for (qsizetype k = 0; k < was->c->size(); ++k) {
        const Chunk& c = (*was->c)[k];
        const qint64 from = oldOffsets[static_cast<std::size_t>(k)];
        if (from + c.s <= lo || from >= hi) continue;
        if (total + c.s > CDC::maxReference) break;
        out.append(PatchReference{c.h, c.s});
        total += c.s;
    }
    return out;
}

// What every patch of one publish is made with.
struct PatchJob {
    const Manifest& m;
    QString files;  // OUT_DIR/files
    const std::vector<Target>& targets;
    const std::vector<std::optional<Form>>& forms;  // a patch must beat the target's
    const std::map<std::pair<qint64, QString>, Patch>& before;  // by (old build, target), made by the last publish
    int level;
    ServerObjects& store;
};

// The patch of target i for the players of `old`, when one is worth it.
std::optional<Patch> patchFor(const PatchJob& job, const Manifest& old, const QHash<QString, const ManifestFile*>& oldByPath,
                              const QHash<QString, std::shared_ptr<const Sketch>>& sketches, std::size_t i) {
    const Target& t = job.targets[i];
    const qint64 best = job.forms[i] ? job.forms[i]->s : t.s;
    // Made before, for the same old build: its reference is as good as ever.
    if (const auto it = job.before.find({old.build, t.h}); it != job.before.end() &&
                                                          host::regularFileSize(joinPath(job.files, it->second.h)) == it->second.s) {
        return worthAForm(it->second.s, best) ? std::optional<Patch>(it->second) : std::nullopt;
    }
    QList<PatchReference> reference = referenceFor(job.m, t, oldByPath);
    std::vector<std::uint8_t> targetBytes;
    // A chunk of a file both builds cut: the old chunks most like it,
    // wherever they lie, when they make a smaller patch at a quick
    // level than the chunks around its place.
    if (const auto sketch = sketches.value(job.m.files[t.file].p); sketch && t.chunk >= 0) {
        targetBytes = readObject(job.files, t.h);
        const QList<PatchReference> similar = similarChunks(*oldByPath.value(job.m.files[t.file].p), *sketch, targetBytes);
        if (!similar.isEmpty() && similar != reference) {
            auto quick = [&](const QList<PatchReference>& r) {
                std::vector<std::uint8_t> prefix;
                for (const PatchReference& ref : r) {
                    const std::vector<std::uint8_t> bytes = readObject(job.files, ref.h);
                    prefix.insert(prefix.end(), bytes.begin(), bytes.end());
                }
                return CDC::compress(targetBytes, probeLevel, prefix).size();
            };
            if (reference.isEmpty() || quick(similar) < quick(reference)) reference = similar;
        }
    }
    if (reference.isEmpty()) return std::nullopt;
    std::vector<std::uint8_t> prefix;
    for (const PatchReference& r : reference) {
        const std::vector<std::uint8_t> bytes = readObject(job.files, r.h);
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
    }
    if (targetBytes.empty()) targetBytes = readObject(job.files, t.h);
    const std::vector<std::uint8_t> frame = CDC::compress(targetBytes, job.level, prefix);
    if (!worthAForm(static_cast<qint64>(frame.size()), best)) return std::nullopt;
    const QString h = CDC::sha256(frame);
    job.store.putBytes(h, frame);
    return Patch{t.h, t.s, h, static_cast<qint64>(frame.size()), reference};
}

// The document of patches for the players of `old`, for the targets it lacks.
void documentFor(const PatchJob& job, const Manifest& old, const std::vector<std::size_t>& lacking, QList<PatchSet>& patchSets,
                 FormsMade& made) {
    QHash<QString, const ManifestFile*> oldByPath;
    for (const ManifestFile& f : old.files) oldByPath.insert(f.p, &f);
    // The old chunked files' sketches, each made once (for the files
    // whose chunks are lacking), on every core.
    QHash<QString, std::shared_ptr<const Sketch>> sketches;
    {
        QStringList paths;
        for (const std::size_t i : lacking) {
            const Target& t = job.targets[i];
            const ManifestFile* was = oldByPath.value(job.m.files[t.file].p, nullptr);
            if (t.chunk >= 0 && was && isChunked(*was) && !paths.contains(was->p)) paths.append(was->p);
        }
        std::vector<std::shared_ptr<const Sketch>> drawn(static_cast<std::size_t>(paths.size()));
        host::forEachOnCores(drawn.size(), [&](std::size_t k) { drawn[k] = sketchOf(job.files, *oldByPath.value(paths[static_cast<qsizetype>(k)])); });
        for (qsizetype k = 0; k < paths.size(); ++k) sketches.insert(paths[k], drawn[static_cast<std::size_t>(k)]);
    }
    std::vector<std::optional<Patch>> patches(lacking.size());
    host::forEachOnCores(lacking.size(), [&](std::size_t n) { patches[n] = patchFor(job, old, oldByPath, sketches, lacking[n]); });
    PatchDocument doc{old.build, job.m.build, {}};
    for (std::size_t n = 0; n < patches.size(); ++n)
        if (patches[n]) {
            const auto it = job.before.find({old.build, patches[n]->target});
            if (it != job.before.end() && it->second == *patches[n]) ++made.reused;
            else ++made.made;
            doc.patches.append(*patches[n]);
        }
    if (doc.patches.isEmpty()) return;
    const QByteArray bytes = encodePatchDocument(doc);
    const QString h = CDC::sha256(CDC::asBytes(bytes));
    job.store.putBytes(h, CDC::asBytes(bytes));
    patchSets.append(PatchSet{old.build, h, bytes.size()});
    ++made.patchedFrom;
}

}  // namespace

void addPatches(Manifest& m, const QString& outDir, ServerObjects& store, const FormOptions& o,
                const std::vector<Manifest>& earlier, const std::vector<Target>& targets,
                const std::vector<std::optional<Form>>& forms, FormsMade& made) {
    const QString files = joinPath(outDir, ServerLayout::objects());
    // Patches, for the players of each of the last few builds.
    m.patches.clear();
    qsizetype from = std::min<qsizetype>(static_cast<qsizetype>(earlier.size()), o.patchBuilds);
    // What the build before this one patched already, by (old build, target).
    std::map<std::pair<qint64, QString>, Patch> before;
    if (!earlier.empty())
        for (const PatchDocument& d : patchDocumentsIn(outDir, earlier.front()))
            for (const Patch& p : d.patches) before.emplace(std::make_pair(d.from, p.target), p);
    // What each earlier build lacks, and how much that is in all: the level.
    std::vector<std::vector<std::size_t>> lackingOf(static_cast<std::size_t>(std::max<qsizetype>(from, 0)));
    qint64 toPatch = 0;
    for (qsizetype k = 0; k < from; ++k) {
        QSet<QString> held;
        for (const ManifestFile& f : earlier[static_cast<std::size_t>(k)].files) {
            if (isChunked(f))
                for (const Chunk& c : *f.c) held.insert(c.h);
            else
                held.insert(f.h);
        }
        qint64 lacks = 0;
        std::vector<std::size_t> lacking;
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (!held.contains(targets[i].h)) {
                lacking.push_back(i);
                lacks += targets[i].s;
            }
        if (k > 0 && toPatch + lacks > patchBytesAtMost) {
            from = k;
            break;
        }
        lackingOf[static_cast<std::size_t>(k)] = std::move(lacking);
        toPatch += lacks;
    }
    const PatchJob job{m, files, targets, forms, before, o.patchLevel > 0 ? o.patchLevel : patchLevelFor(toPatch), store};
    for (qsizetype k = 0; k < from; ++k)
        documentFor(job, earlier[static_cast<std::size_t>(k)], lackingOf[static_cast<std::size_t>(k)], m.patches, made);
}

}  // namespace korvex::publish
