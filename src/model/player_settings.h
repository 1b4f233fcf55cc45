// What the launcher keeps of the player's choices between runs, in the data
// folder's settings.json: the update channel chosen (model/layout.h names
// where each channel's files are), and the channel the installed build came
// from, so that a switch to a channel with a lower build is told as such.
// The launcher's only settings file; small, and written whole. Pure.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace korvex {

struct PlayerSettings {
    QString channel;        // empty: not chosen (the default channel)
    QString installedFrom;  // empty: not known
    bool operator==(const PlayerSettings&) const = default;
};

QByteArray encodePlayerSettings(const PlayerSettings& s);
// What can be read of them: a field that is not a channel name is left empty.
PlayerSettings decodePlayerSettings(QByteArrayView json);

// A channel's name: 1 to 32 of a-z, 0-9 and "-", starting with a letter or digit.
bool isChannelName(const QString& name);

}  // namespace korvex
