// The highest build this launcher has acted on, and the digest of the exact
// manifest bytes it acted on for it, kept beside the installed record: with
// signing on, a manifest signed long ago must not be replayed to take the
// game back, neither under an older build number nor under the same one.
#pragma once

#include "model/manifest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace korvex {

struct AcceptedBuild {
    qint64 build = 0;
    QString manifest;  // digest text of the manifest's bytes as served
    // The manifest keys it was trusted under (model/keys.h `fingerprint`);
    // empty: the key the launcher was built with (a record from before keys
    // documents). Once those keys are replaced, what they signed sets no
    // floor: a build a stolen key numbered too high is undone by a rotation.
    QString keys;
    // The channel it came from (empty: the default one). Another channel's
    // builds set no floor either: a switch to a channel with a lower build
    // installs it.
    QString channel;
    bool operator==(const AcceptedBuild&) const = default;
};

QByteArray encodeAccepted(const AcceptedBuild& accepted);
// Nothing for a text that is not such a record.
std::optional<AcceptedBuild> decodeAccepted(QByteArrayView json);

// Whether a (signed) server manifest would take the game back: a build below
// the installed one or the highest accepted one, or the same build as one of
// them with other contents (another digest than the one accepted under that
// number; without such a digest, another record than the installed one).
// `keys`: the fingerprint of the manifest keys now trusted; `builtIn`: that of
// the key the launcher was built with. Under other keys than the floor's, nothing is one.
// `channel`: the one followed now (empty: the default one).
bool isRollback(const Manifest& server, const QString& serverDigest, const std::optional<Manifest>& installed,
                const std::optional<AcceptedBuild>& accepted, const QString& keys = {}, const QString& builtIn = {},
                const QString& channel = {});

// What to keep after acting on the server manifest: nothing when the record
// already holds this build or a higher one.
std::optional<AcceptedBuild> advancedTo(const Manifest& server, const QString& serverDigest,
                                        const std::optional<AcceptedBuild>& accepted, const QString& keys = {},
                                        const QString& builtIn = {}, const QString& channel = {});

}  // namespace korvex
