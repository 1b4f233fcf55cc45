// Where the launcher keeps its data: the folder "Tessaravell" in the user's
// data folder, with the game, the staging area and the installed record in it.
#pragma once

#include <QString>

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
    QString bundleDir(const QString& app) const { return joinPath(gameDir(), app); }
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
