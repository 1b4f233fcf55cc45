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

// Nothing when the manifest is usable; else why not (for tests).
std::optional<QString> checkManifest(const Manifest& m, const CheckFolders& folders);

// Nothing when the chunk sizes are non-negative and add up to the entry's size
// exactly; else why not. An entry without a chunk list passes.
std::optional<QString> checkChunkList(const ManifestFile& f);

}  // namespace korvex
