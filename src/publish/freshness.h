// The freshness document a signed server carries (model/freshness.h): written
// beside every signed manifest, and re-signed by `refresh` on a schedule
// without a new build; its version one above the one it replaces.
#pragma once

#include "cdc/signature.h"
#include "model/freshness.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvex::publish {

class Remote;

// How long a document is good for unless told otherwise: a week, so that a
// daily refresh may miss a few days before players are told.
inline constexpr qint64 defaultFreshForSeconds = 7 * 86400;

// The next document for a manifest's exact bytes, as of `now`, on `channel`
// (empty: the default one).
Freshness nextFreshness(const std::optional<Freshness>& previous, const QByteArray& manifestJson, qint64 build, qint64 now,
                        qint64 freshFor, const QString& channel = {});

// Into OUT_DIR: signatures/<digest> first, then the channel's timestamp.json,
// once everything it names is on disk.
void writeFreshness(const QString& outDir, const Freshness& f, const Ed25519::PrivateKey& key);
// Sends the document to DEST: its signature first, then the channel's
// timestamp.json (written through a scratch folder).
void sendFreshness(const Remote& remote, const Freshness& f, const Ed25519::PrivateKey& key);
// The document OUT_DIR holds now for a channel, if any.
std::optional<Freshness> freshnessIn(const QString& outDir, const QString& channel = {});

struct RefreshSummary {
    Freshness written;
    std::optional<Freshness> previous;
};
// Re-signs DEST's freshness document (an rclone path or a folder) for its
// current manifest, good for `freshFor` from now: its signature goes up
// first, then timestamp.json.
RefreshSummary refresh(const QString& dest, const QString& signKey, qint64 freshFor, const QString& channel = {});

}  // namespace korvex::publish
