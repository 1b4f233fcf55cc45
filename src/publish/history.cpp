/*
 * Reads the builds a place knows and lists the objects each one needs. readHistory gathers the
 * numbered entries, the builds current on other channels and the chosen channel's current
 * manifest. Each build is kept with the patch documents the place holds for it, because the
 * patches' digests stand only in those and objectsOf could not list them otherwise. A manifest
 * that cannot be decoded stops the reading, while a patch document that is missing or damaged is
 * passed over.
 */
#include "publish/history.h"

#include "cdc/digest.h"
#include "model/json_writer.h"
#include "model/layout.h"
#include "model/player_settings.h"
#include "model/settings.h"
#include "publish/failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace korvex::publish {

QStringList History::objectsOf(const Manifest& m, const QList<PatchDocument>& patches) {
    QStringList out;
    QSet<QString> seen;
    auto add = [&](const QString& h) {
        if (!seen.contains(h)) {
            seen.insert(h);
            out.append(h);
        }
    };
    for (const ManifestFile& f : m.files) {
        if (isChunked(f))
            for (const Chunk& c : *f.c) {
                // For a chunked file the objects are its chunks; the whole file's own digest is
                // not listed.
                add(c.h);
                if (c.z) add(c.z->h);
            }
        else
            add(f.h);
        if (f.z && !isChunked(f)) add(f.z->h);
    }
    for (const PatchSet& p : m.patches) add(p.h);
    for (const PatchDocument& d : patches)
        if (d.to == m.build)
            for (const Patch& p : d.patches) add(p.h);
    if (m.launcher) add(m.launcher->h);
    return out;
}

namespace {
// The patch documents a build names, as the place holds them (one missing,
// or not its digest's bytes, is left out: its patches serve nobody).
QList<PatchDocument> documentsAt(const Remote& place, const Manifest& m) {
    QList<PatchDocument> out;
    for (const PatchSet& p : m.patches) {
        const std::optional<QByteArray> bytes = place.read(ServerLayout::object(p.h));
        if (!bytes || CDC::sha256(CDC::asBytes(*bytes)) != p.h) continue;
        if (std::optional<PatchDocument> d = decodePatchDocument(*bytes)) out.append(std::move(*d));
    }
    return out;
}
}  // namespace

// A missing index, or one that is not a JSON array, gives an empty list. The default channel and
// repeated names are dropped; readHistory adds the default one itself.
QStringList channelsAt(const Remote& place) {
    QStringList out;
    if (const std::optional<QByteArray> bytes = place.read(ServerLayout::channelsIndex()))
        for (const QJsonValue& v : QJsonDocument::fromJson(*bytes).array())
            if (isChannelName(v.toString()) && v.toString() != defaultChannel && !out.contains(v.toString())) out.append(v.toString());
    return out;
}

QByteArray encodeChannels(const QStringList& channels) {
    // Sorted, so that the same channels give the same bytes whatever order they come in.
    QStringList sorted = channels;
    sorted.sort();
    JsonWriter w;
    w.beginArray();
    for (const QString& c : sorted) w.string(c);
    w.endArray();
    return w.take();
}

History readHistory(const Remote& place, const QString& channel) {
    auto decode = [&](const QString& path, const QByteArray& bytes) {
        std::optional<Manifest> m = decodeManifest(bytes);
        if (!m) fail(PublishFault::history, place.at(path).toStdString() + " is not a manifest");
        return *m;
    };
    History history;
    for (const Remote::Entry& e : place.list(ServerLayout::history())) {
        const std::optional<qint64> build = ServerLayout::buildOfHistoryName(e.name);
        // Other files in the history folder are ignored, not treated as damage.
        if (!build) continue;
        const QString path = ServerLayout::historyEntry(*build);
        const std::optional<QByteArray> bytes = place.read(path);
        // Listed a moment ago but gone now: treated as if it had never been listed.
        if (!bytes) continue;
        PublishedBuild b{*build, *bytes, decode(path, *bytes), e.modified, {}};
        b.patches = documentsAt(place, b.manifest);
        // The name and the content must agree: a 12.json that holds build 13 stops the reading,
        // since the rest goes by the number.
        if (b.manifest.build != b.build) fail(PublishFault::history, place.at(path).toStdString() + " holds build " + std::to_string(b.manifest.build));
        history.builds.push_back(std::move(b));
    }
    // Oldest first, the reverse of earlierBuilds.
    std::sort(history.builds.begin(), history.builds.end(),
              [](const PublishedBuild& a, const PublishedBuild& b) { return a.build < b.build; });
    // Every other channel's current build, kept as any current one is.
    QStringList others = channelsAt(place);
    others.prepend(defaultChannel);
    for (const QString& c : std::as_const(others)) {
        // The channel being read is left out here; its build becomes `current` below.
        if (c == (channel.isEmpty() ? defaultChannel : channel)) continue;
        if (const std::optional<QByteArray> bytes = place.read(ServerLayout::manifest(c)))
            history.otherChannels.push_back(decode(ServerLayout::manifest(c), *bytes).build);
    }
    if (const std::optional<QByteArray> bytes = place.read(ServerLayout::manifest(channel))) {
        // 0 only holds the place until the number is taken from the decoded manifest two lines
        // down.
        PublishedBuild current{0, *bytes, decode(ServerLayout::manifest(channel), *bytes), {}, {}};
        current.patches = documentsAt(place, current.manifest);
        current.build = current.manifest.build;
        // The current build's arrival is its history entry's time; without such an entry it stays
        // an invalid QDateTime.
        for (const PublishedBuild& b : history.builds)
            if (b.build == current.build) current.arrived = b.arrived;
        history.current = std::move(current);
    }
    return history;
}

std::optional<qint64> parseDuration(const QString& text) {
    // Nine digits at most keep the products far inside a qint64: 999,999,999 days are about 8.6e13
    // seconds.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})([smhd]?)$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const qint64 n = m.captured(1).toLongLong();
    const QString unit = m.captured(2);
    // "7" could be days or seconds: only nothing needs no unit.
    if (unit.isEmpty() && n != 0) return std::nullopt;
    if (unit == QLatin1String("d")) return n * 86400;
    if (unit == QLatin1String("h")) return n * 3600;
    if (unit == QLatin1String("m")) return n * 60;
    // Reached by seconds and by a bare 0; "12h" has already returned 43,200 above.
    return n;
}

}  // namespace korvex::publish
