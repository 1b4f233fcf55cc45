// Starting a bundle as a new, detached process in a session of its own, so that
// it outlives the launcher.
#pragma once

#include "host/error.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvex::host {

// The executable of a bundle: its AppRun for a folder, the bundle itself for a file.
QString bundleExecutable(const QString& bundle);

// Whether a process other than this one runs from below `folder` (its
// program or its working folder there): the game, still open. Processes of
// other users that cannot be looked at are not counted.
bool runsFrom(const QString& folder);

// Starts the bundle's executable with the arguments, working directory the
// bundle folder (or the folder holding a single-file bundle). Returns nothing
// when the program was started, else why not.
std::optional<Error> startBundle(const QString& bundle, const QStringList& arguments);

// Replaces this process with the bundle's executable, keeping the standard
// streams, the environment and the working folder. Returns only on failure,
// with why.
Error execBundle(const QString& bundle, const QStringList& arguments);

}  // namespace korvex::host
