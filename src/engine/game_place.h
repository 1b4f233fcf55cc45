// Where the game is for one run: the game folder, which the player may have
// moved to another disk and left a link to, and the bundle folders in it
// (which may be links of their own), each resolved once and held open; and
// the work area (staging/ and objects/) on the same file system as the
// bundle being installed, so that staged files take their places by cheap,
// atomic links and renames.
#pragma once

#include "engine/update_run.h"
#include "host/held_folder.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvex {

// Why the game's folder cannot be worked in: the path as the data folder
// names it, where a link there leads, and what is wrong.
struct PlaceRefusal {
    QString path;
    QString target;
    host::FolderProblem problem;
};

// Resolves the game folder, and the bundles of `apps` that are links, into
// the run (each once: later calls keep what was resolved). With `installing`,
// that bundle's file system decides the work area. Nothing stands in for a
// folder that is not there yet: it is made as a real one when needed.
std::optional<PlaceRefusal> placeGame(UpdateRun& run, const QStringList& apps, const QString& installing = {});

// The path with every link that exists on it resolved: the deepest part
// that exists, as the system has it, and the rest as written.
QString resolved(const QString& path);
// Whether `path` is `folder` or lies inside it (both resolved).
bool within(const QString& path, const QString& folder);
// Whether a folder the game is in would go with one the launcher sweeps or
// removes: staging/ or objects/ of the data folder, or a work area.
bool insideLaunchersOwn(const QString& real, const DataLayout& layout);

}  // namespace korvex
