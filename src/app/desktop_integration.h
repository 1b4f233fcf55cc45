// Puts the launcher bundle in the user's application menu: a desktop entry
// and its icon in the user's XDG data folder, rewritten when the bundle moves.
#pragma once

#include <QString>

#include <optional>

namespace korvex {

// Where the entry goes, below the XDG data folder.
inline const QString desktopEntryPath = QStringLiteral("applications/korvex.desktop");

// Writes the entry and icon for `bundle` below `dataHome` where they are not
// already as they should be. Nothing on success, else what failed.
std::optional<QString> integrateWithDesktop(const QString& bundle, const QString& dataHome);

}  // namespace korvex
