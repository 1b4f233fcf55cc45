/*
 * Writes, reads and judges freshness documents, and writes and reads the record of the highest
 * version seen. Both decoders share one size limit and one integer reader, and give nothing when a
 * field fails its check, not a partly filled value. judgeFreshness works on a decoded document and
 * takes the clock and the seen version from its caller; it checks no signature itself.
 */
#include "model/freshness.h"

#include "cdc/digest.h"
#include "model/json_writer.h"
#include "model/keys.h"
#include "model/layout.h"
#include "model/limits.h"
#include "model/player_settings.h"

#include <QJsonObject>
#include <QVariant>

namespace korvex {
namespace {

// A missing key gives an invalid variant and 1.5 gives a double, so the type test refuses both, as
// it does text. Negative numbers are refused too; zero passes.
std::optional<qint64> integerOf(const QJsonObject& o, const char* key) {
    const QVariant v = o.value(QLatin1StringView(key)).toVariant();
    if (v.typeId() != QMetaType::LongLong || v.toLongLong() < 0) return std::nullopt;
    return v.toLongLong();
}

std::optional<QJsonObject> objectOf(QByteArrayView json) { return smallJsonObject(json, Limits::freshnessMaxBytes); }

}  // namespace

QByteArray encodeFreshness(const Freshness& f) {
    JsonWriter w;
    w.beginObject();
    w.key("game").string(f.game);
    w.key("channel").string(f.channel);
    w.key("version").integer(f.version);
    w.key("issued").integer(f.issued);
    w.key("expires").integer(f.expires);
    w.key("build").integer(f.build);
    w.key("manifest").string(f.manifest);
    w.key("size").integer(f.size);
    w.endObject();
    return w.take();
}

std::optional<Freshness> decodeFreshness(QByteArrayView json) {
    const std::optional<QJsonObject> o = objectOf(json);
    if (!o) return std::nullopt;
    const QJsonValue game = o->value(QLatin1StringView("game")), channel = o->value(QLatin1StringView("channel")),
                     manifest = o->value(QLatin1StringView("manifest"));
    const auto version = integerOf(*o, "version"), issued = integerOf(*o, "issued"), expires = integerOf(*o, "expires"),
               build = integerOf(*o, "build"), size = integerOf(*o, "size");
    // Of the numbers, size alone must be above zero. The game's name need only be free of control
    // characters, while the channel must pass isChannelName.
    if (!game.isString() || !channel.isString() || !manifest.isString() || !CDC::isDigestText(manifest.toString()) || !version ||
        !issued || !expires || !build || !size || *size == 0 || hasControlCharacter(game.toString()) ||
        !isChannelName(channel.toString()))
        return std::nullopt;
    return Freshness{game.toString(), channel.toString(), *version, *issued, *expires, *build, manifest.toString(), *size};
}

// The first mismatch decides, so a document for another game is reported as that even when it has
// expired too.
FreshnessVerdict judgeFreshness(const Freshness& f, const QString& game, const QString& channel, qint64 now,
                                std::optional<qint64> seen) {
    if (f.game != game) return FreshnessVerdict::otherGame;
    if (f.channel != channel) return FreshnessVerdict::otherChannel;
    // An equal version passes, so the document taken last time can be taken again.
    if (seen && f.version < *seen) return FreshnessVerdict::replayed;
    // The slack applies to issued alone: with now at 1000000, issued may be up to 1086400, but
    // expires must be at least 1000001.
    if (f.issued > now + clockSlackSeconds) return FreshnessVerdict::futureDated;
    if (f.expires <= now) return FreshnessVerdict::expired;
    return FreshnessVerdict::fresh;
}

QByteArray encodeFreshnessSeen(const FreshnessSeen& seen) {
    JsonWriter w;
    w.beginObject();
    w.key("version").integer(seen.version);
    if (!seen.keys.isEmpty()) w.key("keys").string(seen.keys);
    if (!seen.channel.isEmpty()) w.key("channel").string(seen.channel);
    w.endObject();
    return w.take();
}

std::optional<FreshnessSeen> decodeFreshnessSeen(QByteArrayView json) {
    const std::optional<QJsonObject> o = objectOf(json);
    if (!o) return std::nullopt;
    const std::optional<qint64> version = integerOf(*o, "version");
    const QJsonValue keys = o->value(QLatin1StringView("keys")), channel = o->value(QLatin1StringView("channel"));
    // An absent key reads as empty text, which isFingerprint accepts, so a record written without
    // keys or channel still decodes.
    if (!version || !(keys.isUndefined() || keys.isString()) || !(channel.isUndefined() || channel.isString()) ||
        !isFingerprint(keys.toString()) || !(channel.toString().isEmpty() || isChannelName(channel.toString())))
        return std::nullopt;
    return FreshnessSeen{*version, keys.toString(), channel.toString()};
}

}  // namespace korvex
