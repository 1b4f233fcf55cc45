// What the forms of a build are made from, shared by the compressed forms
// (forms.cpp) and the patches (patch_making.cpp): the build's objects and
// where each is, the earlier builds OUT_DIR's history holds, and an object's
// checked bytes.
#pragma once

#include "model/manifest.h"
#include "model/patches.h"
#include "publish/forms.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvex::publish {

// An object of the build: a file fetched whole, or a chunk; where it is.
struct Target {
    QString h;
    qint64 s = 0;
    qsizetype file = 0;   // index in the manifest's files
    qsizetype chunk = -1;  // index in its chunk list, or -1 for the whole file
    qint64 offset = 0;     // in the file
};
// Each object once, in the manifest's order.
std::vector<Target> targetsOf(const Manifest& m);
// The builds OUT_DIR's history holds below `build`, newest first.
std::vector<Manifest> earlierBuilds(const QString& outDir, qint64 build);
// An object's bytes from OUT_DIR/files, failing when they are not its digest's.
std::vector<std::uint8_t> readObject(const QString& files, const QString& h);

// The level an object is tried at first, and candidates compared at.
inline constexpr int probeLevel = 3;

// The patches for the players of the last few earlier builds (as many as
// o.patchBuilds, within patchBytesAtMost), each build's in a document stored
// through `store` and named in m.patches; `forms` are the targets' compressed
// forms, which a patch must beat.
void addPatches(Manifest& m, const QString& outDir, ServerObjects& store, const FormOptions& o,
                const std::vector<Manifest>& earlier, const std::vector<Target>& targets,
                const std::vector<std::optional<Form>>& forms, FormsMade& made);

}  // namespace korvex::publish
