/*
 * Writes the two channel names as a JSON object and reads them back, dropping on the way in what
 * isChannelName refuses.
 */
#include "model/player_settings.h"

#include "model/json_writer.h"

#include <QJsonObject>

namespace korvex {

QByteArray encodePlayerSettings(const PlayerSettings& s) {
    JsonWriter w;
    w.beginObject();
    if (!s.channel.isEmpty()) w.key("channel").string(s.channel);
    if (!s.installedFrom.isEmpty()) w.key("installedFrom").string(s.installedFrom);
    w.endObject();
    return w.take();
}

PlayerSettings decodePlayerSettings(QByteArrayView json) {
    PlayerSettings s;
    const std::optional<QJsonObject> read = smallJsonObject(json, 4096);
    if (!read) return s;
    const QJsonObject& o = *read;
    auto channelAt = [&](const char* key) {
        // A missing key or a value that is not a string gives an empty text here, which fails the
        // name check; the other field is still read.
        const QString v = o.value(QLatin1StringView(key)).toString();
        return isChannelName(v) ? v : QString();
    };
    s.channel = channelAt("channel");
    s.installedFrom = channelAt("installedFrom");
    return s;
}

bool isChannelName(const QString& name) {
    if (name.isEmpty() || name.size() > 32 || name.startsWith(QLatin1Char('-'))) return false;
    // Capitals and letters beyond ASCII fail: "beta-2" passes, "Beta" does not.
    for (const QChar c : name)
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')))
            return false;
    return true;
}

}  // namespace korvex
