// The freshness document (timestamp.json): a small signed record beside the
// manifest, re-signed on a schedule without a new build, that says which
// manifest is current (its build, digest and size), for which game and
// channel, and until when; its version only grows. A launcher that trusts a
// manifest only through one cannot be kept on an old build for ever by a
// mirror, a cache or an attacker replaying what was once signed. Pure.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace korvex {

struct Freshness {
    QString game;
    QString channel;
    qint64 version = 0;   // grows with every document
    qint64 issued = 0;    // seconds since 1970 (UTC)
    qint64 expires = 0;
    qint64 build = 0;     // the manifest's build: manifests/<build>.json
    QString manifest;     // the digest of its exact bytes
    qint64 size = 0;      // and their count
    bool operator==(const Freshness&) const = default;
};

QByteArray encodeFreshness(const Freshness& f);
// Nothing for bytes that are not such a document (every field there, of its
// type, a digest as digest text, sizes and times positive).
std::optional<Freshness> decodeFreshness(QByteArrayView json);

// What a launcher makes of a document whose signature is good.
enum class FreshnessVerdict {
    fresh,
    otherGame,     // signed for another game
    otherChannel,  // or for another channel than the one followed
    replayed,      // older than one already seen
    expired,       // its time is over (or the player's clock is ahead)
    futureDated,   // issued later than the player's clock says it is now
};
// The documents a clock off by this much still takes as issued now.
inline constexpr qint64 clockSlackSeconds = 24 * 3600;
// `now`: when the run began; `seen`: the highest version taken before.
FreshnessVerdict judgeFreshness(const Freshness& f, const QString& game, const QString& channel, qint64 now,
                                std::optional<qint64> seen);

// The record of the highest version seen, kept in the data folder.
// (With the freshness keys it was taken under, empty for the built-in key.)
// (And the channel, empty for the default one: each channel's versions are its own.)
struct FreshnessSeen {
    qint64 version = 0;
    QString keys;
    QString channel;
};
QByteArray encodeFreshnessSeen(const FreshnessSeen& seen);
std::optional<FreshnessSeen> decodeFreshnessSeen(QByteArrayView json);

}  // namespace korvex
