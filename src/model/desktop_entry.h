// The desktop entry that puts a launcher bundle in the application menu: its
// text, with the bundle's AppRun quoted as desktop entries require.
#pragma once

#include <QString>

#include <optional>

namespace korvex {

// The Exec value that runs `program` with no arguments, or nothing for a path
// a desktop entry cannot hold (control characters, text that is not Unicode).
std::optional<QString> desktopExec(const QString& program);

// The whole entry for the bundle's AppRun, its icon named `icon`, with the
// Russian name and comment given; nothing when the path cannot be written in
// an entry.
std::optional<QString> desktopEntry(const QString& appRun, const QString& icon, const QString& nameRu, const QString& commentRu);

}  // namespace korvex
