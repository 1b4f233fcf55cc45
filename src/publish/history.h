// The builds a place (a published folder, or where it was pushed) knows: its
// current manifest, and every build in its history (manifests/<build>.json,
// the same bytes as the manifest.json it once was), with when each arrived.
#pragma once

#include "model/manifest.h"
#include "model/patches.h"
#include "publish/remote.h"

#include <QByteArray>
#include <QDateTime>

#include <optional>
#include <vector>

namespace korvex::publish {

struct PublishedBuild {
    qint64 build = 0;
    QByteArray bytes;  // the manifest exactly as published
    Manifest manifest;
    QDateTime arrived;  // when its history entry reached the place
    QList<PatchDocument> patches;  // the documents it names that the place holds
};

struct History {
    std::optional<PublishedBuild> current;  // manifest.json (or the channel's read)
    std::vector<qint64> otherChannels;      // the builds current on the place's other channels
    std::vector<PublishedBuild> builds;     // the history, by build number
    // Every object a build names: its files (whole, or their chunks), their
    // compressed forms, its patch documents and the patches in `patches`
    // (the documents it names), and its launcher package.
    static QStringList objectsOf(const Manifest& m, const QList<PatchDocument>& patches = {});
    static QStringList objectsOf(const PublishedBuild& b) { return objectsOf(b.manifest, b.patches); }
};

// Reads a place's history. A manifest.json or history entry that cannot be
// decoded fails, naming it.
// `channel`: whose manifest is current (empty: the default channel's).
History readHistory(const Remote& place, const QString& channel = {});
// The channels other than the default one a place names (its index).
QStringList channelsAt(const Remote& place);
QByteArray encodeChannels(const QStringList& channels);

// "7d", "12h", "30m", "45s" or "0" in seconds; nothing for anything else (a
// number without a unit among them: "7" meant days as often as seconds).
std::optional<qint64> parseDuration(const QString& text);

}  // namespace korvex::publish
