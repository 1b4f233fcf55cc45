/*
 * Writes a patch document as JSON and judges one against the manifest of the build it leads to.
 * The check first gathers the objects that build is fetched as, then walks the patches. It stops
 * at the first fault and returns its text.
 */
#include "model/patches.h"

#include "cdc/compress.h"
#include "cdc/digest.h"
#include "model/json_writer.h"
#include "model/sizes.h"

#include <QHash>

namespace korvex {

QByteArray encodePatchDocument(const PatchDocument& d) {
    JsonWriter w;
    w.beginObject();
    w.key("from").integer(d.from);
    w.key("to").integer(d.to);
    w.key("patches").beginArray();
    for (const Patch& p : d.patches) {
        w.beginObject();
        w.key("t").string(p.target);
        w.key("ts").integer(p.targetSize);
        w.key("h").string(p.h);
        w.key("s").integer(p.s);
        w.key("r").beginArray();
        for (const PatchReference& r : p.reference) {
            w.beginObject();
            w.key("h").string(r.h);
            w.key("s").integer(r.s);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

std::optional<QString> checkPatchDocument(const PatchDocument& d, const Manifest& to) {
    if (d.to != to.build) return QStringLiteral("patches for another build");
    QHash<QString, qint64> objects;
    // A chunked file counts by its chunks only: its whole digest is no target unless a chunk bears
    // it too.
    for (const ManifestFile& f : to.files) {
        if (isChunked(f))
            for (const Chunk& c : *f.c) objects.insert(c.h, c.s);
        else
            objects.insert(f.h, f.s);
    }
    QHash<QString, qint64> sizes;  // one digest, one size, here as in the manifest
    // Targets, patches and references share this one table, so a digest met again passes only with
    // the size it had before.
    auto named = [&](const QString& h, qint64 s) {
        if (!CDC::isDigestText(h) || s < 0) return false;
        const auto it = sizes.constFind(h);
        if (it != sizes.constEnd() && *it != s) return false;
        sizes.insert(h, s);
        return true;
    };
    for (const Patch& p : d.patches) {
        if (!named(p.target, p.targetSize) || !named(p.h, p.s)) return QStringLiteral("not a digest with one size");
        // Negative sizes were refused just above, so -1 matches none and an unknown target fails
        // here.
        if (objects.value(p.target, -1) != p.targetSize) return QStringLiteral("a target that is no object of the build: ") + p.target;
        if (p.s >= p.targetSize) return QStringLiteral("a patch no smaller than its target");
        if (p.reference.isEmpty()) return QStringLiteral("a patch without a reference");
        qint64 total = 0;
        for (const PatchReference& r : p.reference)
            if (!named(r.h, r.s) || !addSize(total, r.s)) return QStringLiteral("a reference that is no object");
        // A reference listed twice counts twice, since the prefix is the references joined.
        if (total > CDC::maxReference) return QStringLiteral("a reference past its limit");
    }
    return std::nullopt;
}

}  // namespace korvex
