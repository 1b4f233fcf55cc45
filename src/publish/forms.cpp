/*
 * Gives a build's objects their smaller forms. addForms lists the manifest's distinct objects,
 * takes over forms that earlier manifests name when those are still in OUT_DIR, passes over
 * objects noted as tried in vain at this level, and compresses the rest on several cores. Results
 * sit in vectors indexed like the target list, and the manifest is changed only after the parallel
 * part has ended. The same vectors then go to addPatches, since a patch has to beat the compressed
 * form. The raw objects must be in OUT_DIR/files before any of this runs.
 */
#include "publish/forms.h"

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
                // Advances for a repeated chunk too, or later offsets would be wrong: chunks of
                // 100, 100 (the same digest) and 50 bytes give targets at 0 and 200.
                at += c.s;
            }
        } else if (!seen.contains(f.h)) {
            out.push_back(Target{f.h, f.s, i, -1, 0});
            seen.insert(f.h);
        }
    }
    return out;
}

std::vector<Manifest> earlierBuilds(const QString& outDir, qint64 build) {
    std::vector<Manifest> out;
    // Numbers without leading zeros, so one build has one name; at most 18 digits fit a qint64.
    // "007.json" is passed over.
    static const QRegularExpression entry(QStringLiteral("^(0|[1-9][0-9]{0,17})\\.json$"));
    const QString folder = historyFolder(outDir);
    if (host::kindOf(folder) != host::ItemKind::folder) return out;
    for (const QString& name : translated([&] { return host::listFolder(folder); })) {
        if (!entry.match(name).hasMatch()) continue;
        std::optional<Manifest> m;
        try {
            // An entry that cannot be read or decoded is skipped: earlier builds only save work
            // here, so losing one costs savings, not correctness.
            m = decodeManifest(host::readWholeFile(joinPath(folder, name)));
        } catch (const Error&) {
        }
        // Compared by the number inside the manifest, not the one in the file's name; this build's
        // own entry and newer ones stay out.
        if (m && m->build < build) out.push_back(std::move(*m));
    }
    std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) { return a.build > b.build; });
    return out;
}

std::vector<std::uint8_t> readObject(const QString& files, const QString& h) {
    const QByteArray bytes = translated([&] { return host::readWholeFile(joinPath(files, h)); });
    // Checked before use: a form made from other bytes would be named in the manifest as this
    // object's.
    if (CDC::sha256(CDC::asBytes(bytes)) != h) fail(PublishFault::outDir, ServerLayout::object(h).toStdString() + " in OUT_DIR does not hold its digest's bytes: publish again into a clean OUT_DIR");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// Forms a publish found no worth in, at a level: tried again only at another.
QString triedPath(const QString& outDir) { return joinPath(outDir, QStringLiteral("forms-tried")); }

QSet<QString> triedAt(const QString& outDir, const QString& level) {
    QSet<QString> tried;
    try {
        for (const QByteArray& line : host::readWholeFile(triedPath(outDir)).split('\n'))
            if (line.endsWith(" " + level.toLatin1())) tried.insert(QString::fromLatin1(line.left(64)));
    } catch (const Error&) {
    }
    return tried;
}

void addTried(const QString& outDir, const QByteArray& lines) {
    // Starts empty when there is no list yet; otherwise the old lines are kept and the new ones
    // follow them.
    QByteArray all;
    try {
        all = host::readWholeFile(triedPath(outDir));
    } catch (const Error&) {
    }
    translated([&] { host::writeFileAtomically(triedPath(outDir), all + lines); });
}

// The forms the history's manifests name, by object.
QHash<QString, Form> formsOf(const std::vector<Manifest>& earlier) {
    QHash<QString, Form> known;
    for (const Manifest& e : earlier)
        for (const ManifestFile& f : e.files) {
            // insert() replaces, and `earlier` runs newest first, so where builds name different
            // forms for one object the oldest build's stays.
            if (f.z) known.insert(f.h, *f.z);
            if (f.c)
                for (const Chunk& c : *f.c)
                    if (c.z) known.insert(c.h, *c.z);
        }
    return known;
}

}  // namespace

bool worthAForm(qint64 form, qint64 object) {
    // Both limits must hold, in whole numbers to avoid rounding. For 10,000 bytes a form of 9,500
    // fails (500 saved, under 512) and 9,488 passes; for 100,000 bytes 95,000 passes and 95,001
    // fails.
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
    const QHash<QString, Form> known = formsOf(earlier);
    const QString level = QString::number(o.level);
    const QSet<QString> tried = triedAt(outDir, level);

    // The compressed forms, on every core.
    qint64 total = 0;
    for (const Target& t : targets) total += t.s;
    std::vector<std::optional<Form>> forms(targets.size());
    // char rather than bool: vector<bool> packs its bits, and two workers writing neighbouring
    // entries would race. With a slot per target no lock is needed here.
    std::vector<char> inVain(targets.size(), 0);
    std::mutex reporting;
    qint64 done = 0;
    host::forEachOnCores(targets.size(), [&](std::size_t i) {
        const Target& t = targets[i];
        // A known form is taken whatever level it was made at, provided its object is on disk at
        // the recorded size; its bytes are not read.
        if (const auto it = known.constFind(t.h); it != known.constEnd() && host::regularFileSize(joinPath(files, it->h)) == it->s) {
            // An object of 512 bytes or fewer cannot save the 512 a form must, so it is neither
            // read nor noted as tried.
            forms[i] = *it;
        } else if (!tried.contains(t.h) && t.s > formSavesAtLeastBytes) {
            const std::vector<std::uint8_t> raw = readObject(files, t.h);
            // A quick level first: what it cannot shrink enough (audio, packed
            // textures) the slow one cannot either, at a hundredth of the time.
            std::vector<std::uint8_t> frame = CDC::compress(raw, std::min(o.level, probeLevel));
            // At level 3 or below the first frame is final. Above that, 100,000 bytes that shrink
            // only to 97,000 save 3% and stop here; the slow frame, when made, is judged again
            // below.
            if (o.level > probeLevel && worthAForm(static_cast<qint64>(frame.size()), t.s)) frame = CDC::compress(raw, o.level);
            if (worthAForm(static_cast<qint64>(frame.size()), t.s)) {
                const QString h = CDC::sha256(frame);
                // Called by several workers at once and outside the lock, so `store` has to allow
                // that.
                store.putBytes(h, frame);
                forms[i] = Form{h, static_cast<qint64>(frame.size())};
            } else {
                inVain[i] = 1;
            }
        }
        // Guards `done` and keeps calls to `progress` from overlapping; a slow callback holds up
        // the other workers.
        const std::lock_guard lock(reporting);
        done += t.s;
        if (progress) progress(done, total);
    });
    QByteArray triedNow;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        if (inVain[i]) triedNow += t.h.toLatin1() + ' ' + level.toLatin1() + '\n';
        if (!forms[i]) continue;
        // A form that had gone missing and was made again with the same result counts as reused as
        // well.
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
    // Noted once the workers are done, and only when something new failed, so the list is not
    // rewritten for nothing.
    if (!triedNow.isEmpty()) addTried(outDir, triedNow);

    addPatches(m, outDir, store, o, earlier, targets, forms, made);
    return made;
}

}  // namespace korvex::publish
