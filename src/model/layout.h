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

struct DataLayout {
    QString root;
    QString gameDir() const { return joinPath(root, QStringLiteral("game")); }
    QString stagingDir() const { return joinPath(root, QStringLiteral("staging")); }
    QString objectsDir() const { return joinPath(root, QStringLiteral("objects")); }
    QString installedPath() const { return joinPath(root, QStringLiteral("installed.json")); }
    QString lockPath() const { return joinPath(root, QStringLiteral("launcher.lock")); }
    QString bundleDir(const QString& app) const { return joinPath(gameDir(), app); }
};

// True when the path, encoded for the system calls, is exactly the text (no
// U+0000, no unpaired surrogate) and no component is longer than NAME_MAX.
bool encodesFaithfully(const QString& path);

// True when a manifest path stays inside its folder: not empty, not absolute,
// no empty, "." or ".." component, and faithfully encoded.
bool isContainedPath(const QString& path);

// True when a digest can name a file in a folder: no "/", not "." or "..", not
// empty, and faithfully encoded.
bool isSafeObjectName(const QString& name);

}  // namespace korvex
