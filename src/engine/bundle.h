// The launcher's own bundle: the layout its package makes, and the bundle a
// running program belongs to (if any).
#pragma once

#include <QString>

#include <optional>

namespace korvex {

// A real folder (not a link) holding an executable AppRun and the program at
// usr/bin/korvex-launcher, reached through real folders only.
bool isLauncherBundle(const QString& bundle);

// The bundle `<Name>.app` whose program is `executable`, or nothing for a
// program that is not in one.
std::optional<QString> launcherBundleOf(const QString& executable);

}  // namespace korvex
