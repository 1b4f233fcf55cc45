// Whether a server manifest can be acted on at all: every location it names
// stays inside its folder and fits the file system, every digest is digest
// text naming one size, every size is sane and the sizes add up, and no text
// holds a control character. Pure: it looks at the record and the folder
// paths only.
#pragma once

#include "model/manifest.h"

#include <QString>

#include <optional>

namespace korvex {

// Folders the manifest's names are joined to, as the run will form them.
struct CheckFolders {
    QString gameDir;     // the bundle folder is gameDir/app
    QString stagingDir;  // staged copies are stagingDir/h (and h.part)
};

// The rules for one name, shared with the publisher so that nothing is
// published that every launcher would refuse: nothing when the launcher may
// act on it, else why not (the name quoted shortened and printable).
// A file's path in the bundle: no control character, inside the bundle.
std::optional<QString> refusedPath(const QString& p);
// The bundle's folder in the game folder: no control character, inside the
// game folder, not the launcher's own work area.
std::optional<QString> refusedApp(const QString& app);

// Nothing when the manifest is usable; else why not (for tests).
std::optional<QString> checkManifest(const Manifest& m, const CheckFolders& folders);

// Nothing when the chunk sizes are non-negative and add up to the entry's size
// exactly; else why not. An entry without a chunk list passes.
std::optional<QString> checkChunkList(const ManifestFile& f);

}  // namespace korvex
