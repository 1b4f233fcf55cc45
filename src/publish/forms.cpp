#include "publish/forms.h"

#include "cdc/chunker.h"
#include "cdc/compress.h"
#include "cdc/digest.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/layout.h"
#include "publish/failure.h"
#include "publish/publisher.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace korvex::publish {
namespace {

// An object of the build: a file fetched whole, or a chunk; where it is.
struct Target {
    QString h;
    qint64 s = 0;
    qsizetype file = 0;   // index in the manifest's files
    qsizetype chunk = -1;  // index in its chunk list, or -1 for the whole file
    qint64 offset = 0;     // in the file
};

std::vector<Target> targetsOf(const Manifest& m) {
    std::vector<Target> out;
    QSet<QString> seen;
    for (qsizetype i = 0; i < m.files.size(); ++i) {
        const ManifestFile& f = m.files[i];
        if (isChunked(f)) {
            qint64 at = 0;
            for (qsizetype k = 0; k < f.c->size(); ++k) {
                const Chunk& c = (*f.c)[k];
                if (!seen.contains(c.h)) out.push_back(Target{c.h, c.s, i, k, at});
                seen.insert(c.h);
                at += c.s;
            }
        } else if (!seen.contains(f.h)) {
            out.push_back(Target{f.h, f.s, i, -1, 0});
            seen.insert(f.h);
        }
    }
    return out;
}

// The builds OUT_DIR's history holds below `build`, newest first.
std::vector<Manifest> earlierBuilds(const QString& outDir, qint64 build) {
    std::vector<Manifest> out;
    static const QRegularExpression entry(QStringLiteral("^(0|[1-9][0-9]{0,17})\\.json$"));
    const QString folder = historyFolder(outDir);
    if (host::kindOf(folder) != host::ItemKind::folder) return out;
    for (const QString& name : translated([&] { return host::listFolder(folder); })) {
        if (!entry.match(name).hasMatch()) continue;
        std::optional<Manifest> m;
        try {
            m = decodeManifest(host::readWholeFile(joinPath(folder, name)));
        } catch (const Error&) {
        }
        if (m && m->build < build) out.push_back(std::move(*m));
    }
    std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) { return a.build > b.build; });
    return out;
}

std::vector<std::uint8_t> readObject(const QString& files, const QString& h) {
    const QByteArray bytes = translated([&] { return host::readWholeFile(joinPath(files, h)); });
    if (CDC::sha256(CDC::asBytes(bytes)) != h) fail(ServerLayout::object(h).toStdString() + " in OUT_DIR does not hold its digest's bytes: publish again into a clean OUT_DIR");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The level an object is tried at first, and candidates compared at.
constexpr int probeLevel = 3;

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

// Forms a publish found no worth in, at a level: tried again only at another.
QString triedPath(const QString& outDir) { return joinPath(outDir, QStringLiteral("forms-tried")); }

}  // namespace

bool worthAForm(qint64 form, qint64 object) {
    return form < object && object - form >= formSavesAtLeastBytes && (object - form) * 100 >= object * formSavesAtLeastPercent;
}

QList<PatchDocument> patchDocumentsIn(const QString& outDir, const Manifest& m) {
    QList<PatchDocument> out;
    for (const PatchSet& p : m.patches) {
        try {
            const QByteArray bytes = host::readWholeFile(joinPath(outDir, ServerLayout::object(p.h)));
            if (CDC::sha256(CDC::asBytes(bytes)) != p.h) continue;
            if (std::optional<PatchDocument> d = decodePatchDocument(bytes)) out.append(std::move(*d));
        } catch (const Error&) {
        }
    }
    return out;
}

FormsMade addForms(Manifest& m, const QString& outDir, ServerObjects& store, const FormOptions& o,
                   const std::function<void(qint64, qint64)>& progress) {
    FormsMade made;
    if (!o.make) {
        m.patches.clear();
        return made;
    }
    const QString files = joinPath(outDir, ServerLayout::objects());
    const std::vector<Manifest> earlier = earlierBuilds(outDir, m.build);
    const std::vector<Target> targets = targetsOf(m);

    // Forms made before: from the history's manifests, and what was tried in vain.
    QHash<QString, Form> known;
    for (const Manifest& e : earlier)
        for (const ManifestFile& f : e.files) {
            if (f.z) known.insert(f.h, *f.z);
            if (f.c)
                for (const Chunk& c : *f.c)
                    if (c.z) known.insert(c.h, *c.z);
        }
    QSet<QString> tried;
    const QString level = QString::number(o.level);
    try {
        for (const QByteArray& line : host::readWholeFile(triedPath(outDir)).split('\n'))
            if (line.endsWith(" " + level.toLatin1())) tried.insert(QString::fromLatin1(line.left(64)));
    } catch (const Error&) {
    }

    // The compressed forms, on every core.
    qint64 total = 0;
    for (const Target& t : targets) total += t.s;
    std::vector<std::optional<Form>> forms(targets.size());
    std::vector<char> inVain(targets.size(), 0);
    std::mutex reporting;
    qint64 done = 0;
    host::forEachOnCores(targets.size(), [&](std::size_t i) {
        const Target& t = targets[i];
        if (const auto it = known.constFind(t.h); it != known.constEnd() && host::regularFileSize(joinPath(files, it->h)) == it->s) {
            forms[i] = *it;
        } else if (!tried.contains(t.h) && t.s > formSavesAtLeastBytes) {
            const std::vector<std::uint8_t> raw = readObject(files, t.h);
            // A quick level first: what it cannot shrink enough (audio, packed
            // textures) the slow one cannot either, at a hundredth of the time.
            std::vector<std::uint8_t> frame = CDC::compress(raw, std::min(o.level, probeLevel));
            if (o.level > probeLevel && worthAForm(static_cast<qint64>(frame.size()), t.s)) frame = CDC::compress(raw, o.level);
            if (worthAForm(static_cast<qint64>(frame.size()), t.s)) {
                const QString h = CDC::sha256(frame);
                store.putBytes(h, frame);
                forms[i] = Form{h, static_cast<qint64>(frame.size())};
            } else {
                inVain[i] = 1;
            }
        }
        const std::lock_guard lock(reporting);
        done += t.s;
        if (progress) progress(done, total);
    });
    QByteArray triedNow;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        if (inVain[i]) triedNow += t.h.toLatin1() + ' ' + level.toLatin1() + '\n';
        if (!forms[i]) continue;
        if (known.value(t.h) == *forms[i]) ++made.reused;
        else ++made.made;
    }
    // Every entry of a digest, wherever it stands, names its form.
    QHash<QString, Form> byObject;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (forms[i]) byObject.insert(targets[i].h, *forms[i]);
    for (ManifestFile& f : m.files) {
        if (isChunked(f))
            for (Chunk& c : *f.c)
                if (const auto it = byObject.constFind(c.h); it != byObject.constEnd()) c.z = *it;
        if (!isChunked(f))
            if (const auto it = byObject.constFind(f.h); it != byObject.constEnd()) f.z = *it;
    }
    if (!triedNow.isEmpty()) {
        QByteArray all;
        try {
            all = host::readWholeFile(triedPath(outDir));
        } catch (const Error&) {
        }
        translated([&] { host::writeFileAtomically(triedPath(outDir), all + triedNow); });
    }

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
    const int patchLevel = o.patchLevel > 0 ? o.patchLevel : patchLevelFor(toPatch);
    for (qsizetype k = 0; k < from; ++k) {
        const Manifest& old = earlier[static_cast<std::size_t>(k)];
        QHash<QString, const ManifestFile*> oldByPath;
        for (const ManifestFile& f : old.files) oldByPath.insert(f.p, &f);
        const std::vector<std::size_t>& lacking = lackingOf[static_cast<std::size_t>(k)];
        // The old chunked files' sketches, each made once (for the files
        // whose chunks are lacking), on every core.
        QHash<QString, std::shared_ptr<const Sketch>> sketches;
        {
            QStringList paths;
            for (const std::size_t i : lacking) {
                const Target& t = targets[i];
                const ManifestFile* was = oldByPath.value(m.files[t.file].p, nullptr);
                if (t.chunk >= 0 && was && isChunked(*was) && !paths.contains(was->p)) paths.append(was->p);
            }
            std::vector<std::shared_ptr<const Sketch>> made(static_cast<std::size_t>(paths.size()));
            host::forEachOnCores(made.size(), [&](std::size_t k) { made[k] = sketchOf(files, *oldByPath.value(paths[static_cast<qsizetype>(k)])); });
            for (qsizetype k = 0; k < paths.size(); ++k) sketches.insert(paths[k], made[static_cast<std::size_t>(k)]);
        }
        std::vector<std::optional<Patch>> patches(lacking.size());
        host::forEachOnCores(lacking.size(), [&](std::size_t n) {
            const Target& t = targets[lacking[n]];
            const qint64 best = forms[lacking[n]] ? forms[lacking[n]]->s : t.s;
            // Made before, for the same old build: its reference is as good as ever.
            if (const auto it = before.find({old.build, t.h}); it != before.end() &&
                                                                  host::regularFileSize(joinPath(files, it->second.h)) == it->second.s) {
                if (worthAForm(it->second.s, best)) patches[n] = it->second;
                return;
            }
            QList<PatchReference> reference = referenceFor(m, t, oldByPath);
            std::vector<std::uint8_t> targetBytes;
            // A chunk of a file both builds cut: the old chunks most like it,
            // wherever they lie, when they make a smaller patch at a quick
            // level than the chunks around its place.
            if (const auto sketch = sketches.value(m.files[t.file].p); sketch && t.chunk >= 0) {
                targetBytes = readObject(files, t.h);
                const QList<PatchReference> similar = similarChunks(*oldByPath.value(m.files[t.file].p), *sketch, targetBytes);
                if (!similar.isEmpty() && similar != reference) {
                    auto quick = [&](const QList<PatchReference>& r) {
                        std::vector<std::uint8_t> prefix;
                        for (const PatchReference& ref : r) {
                            const std::vector<std::uint8_t> bytes = readObject(files, ref.h);
                            prefix.insert(prefix.end(), bytes.begin(), bytes.end());
                        }
                        return CDC::compress(targetBytes, probeLevel, prefix).size();
                    };
                    if (reference.isEmpty() || quick(similar) < quick(reference)) reference = similar;
                }
            }
            if (reference.isEmpty()) return;
            std::vector<std::uint8_t> prefix;
            for (const PatchReference& r : reference) {
                const std::vector<std::uint8_t> bytes = readObject(files, r.h);
                prefix.insert(prefix.end(), bytes.begin(), bytes.end());
            }
            if (targetBytes.empty()) targetBytes = readObject(files, t.h);
            const std::vector<std::uint8_t> frame = CDC::compress(targetBytes, patchLevel, prefix);
            if (!worthAForm(static_cast<qint64>(frame.size()), best)) return;
            const QString h = CDC::sha256(frame);
            store.putBytes(h, frame);
            patches[n] = Patch{t.h, t.s, h, static_cast<qint64>(frame.size()), reference};
        });
        PatchDocument doc{old.build, m.build, {}};
        for (std::size_t n = 0; n < patches.size(); ++n)
            if (patches[n]) {
                const auto it = before.find({old.build, patches[n]->target});
                if (it != before.end() && it->second == *patches[n]) ++made.reused;
                else ++made.made;
                doc.patches.append(*patches[n]);
            }
        if (doc.patches.isEmpty()) continue;
        const QByteArray bytes = encodePatchDocument(doc);
        const QString h = CDC::sha256(CDC::asBytes(bytes));
        store.putBytes(h, CDC::asBytes(bytes));
        m.patches.append(PatchSet{old.build, h, bytes.size()});
        ++made.patchedFrom;
    }
    return made;
}

}  // namespace korvex::publish
