// Where the launcher keeps its data: the folder "Tessaravell" in the user's
// data folder, with the game, the staging area and the installed record in it.
#pragma once

#include <QString>

#include <optional>

namespace korvex {

// Joins path components with exactly one "/" between them; a component that
// holds "/" adds several levels.
QString joinPath(const QString& base, const QString& component);

// The data folder: $XDG_DATA_HOME (or ~/.local/share) joined with "Tessaravell".
// Only forms the path; nothing is created.
QString resolveDataRoot();

// The launcher's own folder in the game folder, for staged files and partial
// objects while the game is on another disk than the data folder; no bundle
// may take its name.
inline const QString gameWorkArea = QStringLiteral(".korvex-work");

struct DataLayout {
    QString root;
    QString gameDir() const { return joinPath(root, QStringLiteral("game")); }
    QString stagingDir() const { return joinPath(root, QStringLiteral("staging")); }
    QString objectsDir() const { return joinPath(root, QStringLiteral("objects")); }
    QString installedPath() const { return joinPath(root, QStringLiteral("installed.json")); }
    // The highest build acted on and its manifest's digest (see accepted_build.h).
    QString acceptedPath() const { return joinPath(root, QStringLiteral("accepted.json")); }
    // Installed files a check found damaged, until they are repaired.
    QString damagedPath() const { return joinPath(root, QStringLiteral("damaged.json")); }
    QString lockPath() const { return joinPath(root, QStringLiteral("launcher.lock")); }
    // A move of the game folder under way (model/game_move.h), and where the
    // game folder is set aside once its copy arrived, until it is removed.
    QString movingPath() const { return joinPath(root, QStringLiteral("moving.json")); }
    QString setAsideDir() const { return joinPath(root, QStringLiteral(".game-moved")); }
    // With signing on, the highest version of the freshness document taken.
    QString freshnessSeenPath() const { return joinPath(root, QStringLiteral("freshness.json")); }
    // The newest keys document taken (model/keys.h), as it was served.
    QString keysPath() const { return joinPath(root, QStringLiteral("keys.json")); }
    // The built-in key that walk started from: a launcher built with another
    // starts from its own again.
    QString keysFromPath() const { return joinPath(root, QStringLiteral("keys.from")); }
    // The player's choices (model/player_settings.h).
    QString settingsPath() const { return joinPath(root, QStringLiteral("settings.json")); }
    QString bundleDir(const QString& app) const { return joinPath(gameDir(), app); }
};

// Names in the staging folder (and the game's work area): a staged copy is
// named by its digest; one being assembled is <h>.part, with the log of its
// pieces beside it as <h>.part.pieces.
struct StagedNames {
    static QString part(const QString& staged) { return staged + QStringLiteral(".part"); }
    static QString pieces(const QString& staged) { return staged + QStringLiteral(".part.pieces"); }
    // The longest name there: a digest's 64 characters and the longest ending.
    static QString longest() { return pieces(QString(64, QLatin1Char('0'))); }
    // The staged copy a name belongs to: itself, or the one its ending names.
    static QString stagedOf(QString name);
};

// What an update server holds, named once for both sides: the launcher joins
// the names to a base address, the publisher to OUT_DIR or a remote's root.
struct ServerLayout {
    // The current build's manifest; signatures/<its bytes' digest> beside it when signed.
    static QString manifest() { return QStringLiteral("manifest.json"); }
    // A channel's current manifest and freshness document: the default
    // channel's at the top (as every launcher has read them), another's under
    // channels/<name>/. Objects, signatures, history and keys are shared.
    static QString manifest(const QString& channel) { return inChannel(channel, manifest()); }
    static QString freshness(const QString& channel) { return inChannel(channel, freshness()); }
    static QString inChannel(const QString& channel, const QString& name);
    // The channels other than the default one that a server holds, as a
    // JSON array of their names: what prune keeps the builds of.
    static QString channelsIndex() { return QStringLiteral("channels/index.json"); }
    // With signing on: the freshness document naming the current manifest
    // (model/freshness.h), signed at signatures/<its bytes' digest>.
    static QString freshness() { return QStringLiteral("timestamp.json"); }
    // The keys documents (model/keys.h): keys/<version>.json, signed at
    // signatures/<digest of its bytes> like everything signed.
    static QString keysDocument(qint64 version) { return QStringLiteral("keys/") + QString::number(version) + QStringLiteral(".json"); }
    static QString signatures() { return QStringLiteral("signatures"); }
    static QString signature(const QString& digest) { return signatures() + QLatin1Char('/') + digest; }
    // Every object (raw, a smaller form, a patch, a patch set) by its digest.
    static QString objects() { return QStringLiteral("files"); }
    static QString object(const QString& h) { return objects() + QLatin1Char('/') + h; }
    // Every published build's manifest, byte for byte, as manifests/<build>.json.
    static QString history() { return QStringLiteral("manifests"); }
    static QString historyName(qint64 build) { return QString::number(build) + QStringLiteral(".json"); }
    static QString historyEntry(qint64 build) { return history() + QLatin1Char('/') + historyName(build); }
    // The build a name in the history stands for; nothing for any other name.
    static std::optional<qint64> buildOfHistoryName(const QString& name);
};

// True when the path, encoded for the system calls, is exactly the text (no
// U+0000, no unpaired surrogate) and no component is longer than NAME_MAX.
bool encodesFaithfully(const QString& path);
// True when every character is U+0001 to U+007F: such text encodes, for any
// system call, as itself.
bool isPlainAscii(QStringView text);

// True when a manifest path stays inside its folder: not empty, not absolute,
// no empty, "." or ".." component, and faithfully encoded.
bool isContainedPath(const QString& path);

// True when the text holds a control character: C0 (below U+0020), DEL, or C1
// (U+0080 to U+009F). No name or version a build shows or writes needs one.
bool hasControlCharacter(QStringView text);

}  // namespace korvex
