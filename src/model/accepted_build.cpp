/*
 * Keeps the floor below which a server manifest counts as a rollback, and reads and writes it as a
 * small JSON record. isRollback judges a manifest against that floor and the installed build, and
 * advancedTo gives the record to store after acting on one. Both ask floorElsewhere first, so a
 * change of keys or channel lifts the floor in the same way for each.
 */
#include "model/accepted_build.h"

#include "cdc/digest.h"
#include "model/json_writer.h"
#include "model/keys.h"
#include "model/player_settings.h"

#include <QJsonObject>
#include <QVariant>

namespace korvex {

QByteArray encodeAccepted(const AcceptedBuild& accepted) {
    JsonWriter w;
    w.beginObject();
    w.key("build").integer(accepted.build);
    w.key("manifest").string(accepted.manifest);
    if (!accepted.keys.isEmpty()) w.key("keys").string(accepted.keys);
    if (!accepted.channel.isEmpty()) w.key("channel").string(accepted.channel);
    w.endObject();
    return w.take();
}

std::optional<AcceptedBuild> decodeAccepted(QByteArrayView json) {
    const std::optional<QJsonObject> read = smallJsonObject(json, 4096);
    if (!read) return std::nullopt;
    const QJsonObject& o = *read;
    // Qt turns a whole JSON number into a LongLong and one with a fraction into a double, so 7
    // passes while 7.5, "7" or a missing build is refused.
    const QVariant build = o.value(QLatin1StringView("build")).toVariant();
    const QJsonValue manifest = o.value(QLatin1StringView("manifest"));
    const QJsonValue keys = o.value(QLatin1StringView("keys")), channel = o.value(QLatin1StringView("channel"));
    // toString() gives an empty string for a number or null, which would look like a field left
    // out; the type checks refuse those first.
    if (build.typeId() != QMetaType::LongLong || !manifest.isString() || !CDC::isDigestText(manifest.toString()) ||
        !(keys.isUndefined() || keys.isString()) || !(channel.isUndefined() || channel.isString()) ||
        !isFingerprint(keys.toString()) || !(channel.toString().isEmpty() || isChannelName(channel.toString())))
        return std::nullopt;
    return AcceptedBuild{build.toLongLong(), manifest.toString(), keys.toString(), channel.toString()};
}

namespace {
// Whether the floor was set under other keys than those trusted now, or on
// another channel than the one followed now.
bool floorElsewhere(const std::optional<AcceptedBuild>& accepted, const QString& keys, const QString& builtIn, const QString& channel) {
    // Without a record the floor counts as set under the built-in key on the default channel, so
    // the installed build still holds there.
    const QString floor = accepted && !accepted->keys.isEmpty() ? accepted->keys : builtIn;
    return floor != keys || (accepted ? accepted->channel : QString()) != channel;
}
}  // namespace

bool isRollback(const Manifest& server, const QString& serverDigest, const std::optional<Manifest>& installed,
                const std::optional<AcceptedBuild>& accepted, const QString& keys, const QString& builtIn,
                const QString& channel) {
    if (floorElsewhere(accepted, keys, builtIn, channel)) return false;
    if (installed && server.build < installed->build) return true;
    if (accepted && server.build < accepted->build) return true;
    // With 12 accepted and 10 installed, a server build of 11 has already been refused above. At
    // 12 the digest alone decides, and 13 passes on to the last check.
    if (accepted && server.build == accepted->build) return serverDigest != accepted->manifest;
    // Installed by a launcher that kept no digest: the same number must be
    // the same record.
    return installed && server.build == installed->build && !(server == *installed);
}

std::optional<AcceptedBuild> advancedTo(const Manifest& server, const QString& serverDigest,
                                        const std::optional<AcceptedBuild>& accepted, const QString& keys,
                                        const QString& builtIn, const QString& channel) {
    // At an equal build the stored digest stays as it is. After a switch of channel or keys a
    // lower build replaces the record: 12 on the old channel gives way to 9 on the new one.
    if (accepted && accepted->build >= server.build && !floorElsewhere(accepted, keys, builtIn, channel)) return std::nullopt;
    // The built-in key is stored as empty, which floorElsewhere reads back as `builtIn`.
    return AcceptedBuild{server.build, serverDigest, keys == builtIn ? QString() : keys, channel};
}

}  // namespace korvex
