// Carries out an install plan (model/install_plan.h) below a bundle: the
// folders made, the copies, then the moves on several threads (each mostly
// waits on the file system, and paths are distinct, so no two touch the same
// entry), and what the build no longer lists removed. Below the bundle
// everything is reached from its descriptor, never through a link: a link
// where a folder of the build goes is replaced by a folder of its own, one
// where a file goes by the file. Only a regular file ever goes in.
#pragma once

#include "model/install_plan.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace korvex::host {

// Returns the folders (relative to the bundle) whose entries changed.
QSet<QString> placeFiles(const InstallPlan& plan, const QString& bundle, const QString& staging, unsigned threads);
// Removes every file below the bundle that `keep` does not name, and each of
// `hadFolders` (the folders of the build installed before) that none of them
// lies in, once it is empty; adds the folders that lost an entry to `changed`.
// A folder of the player's own stays.
void removeUnlisted(const QString& bundle, const QSet<QString>& keep, const QSet<QString>& hadFolders, QSet<QString>& changed);

}  // namespace korvex::host
