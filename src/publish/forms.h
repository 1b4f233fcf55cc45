// The smaller forms of a build's objects, made once its raw objects are in
// OUT_DIR: each object's zstd frame when it saves enough, and for the players
// of each of the last few builds in OUT_DIR's history a patch document whose
// patches make the objects they lack from bytes they hold (the old file's
// chunks around the same place, or the old file itself). Every form is an
// object of its own under files/<digest>; a form OUT_DIR made before is taken
// from there, never made again.
#pragma once

#include "model/manifest.h"
#include "model/patches.h"
#include "publish/server_objects.h"

#include <QString>

#include <functional>

namespace korvex::publish {

struct FormOptions {
    bool make = true;     // false: the raw objects only, as before
    int level = 19;       // zstd level of the compressed forms
    // And of the patches; 0: by how much there is to patch (patchLevelFor).
    int patchLevel = 0;
    int patchBuilds = 3;  // the earlier builds patched from (0: none)
};

// A form is kept only when it saves at least this much of the object it
// stands for, and this many bytes: less is not worth a request of its own.
inline constexpr qint64 formSavesAtLeastPercent = 5;
inline constexpr qint64 formSavesAtLeastBytes = 512;
bool worthAForm(qint64 form, qint64 object);

// The level patches are made at by default: a patch against a reference costs
// far more at the slow levels (about 0.8 s of a core per MB at 16 against
// 0.3 at 12, measured), so a publish with much to patch takes the quicker
// one, and a 1 GiB publish stays within minutes on two cores.
inline constexpr qint64 slowPatchesUpTo = 256 << 20;
// Builds before the last one are patched from only while what there is to
// patch stays within this, in all: a 1 GiB build that changed throughout is
// patched for the players of the build before it only.
inline constexpr qint64 patchBytesAtMost = qint64(1) << 30;
inline int patchLevelFor(qint64 bytesToPatch) { return bytesToPatch <= slowPatchesUpTo ? 16 : 12; }

// What making the forms did, for the summary.
struct FormsMade {
    qint64 made = 0;    // forms and patches made now
    qint64 reused = 0;  // found in OUT_DIR from an earlier publish
    qint64 patchedFrom = 0;  // earlier builds with a patch document
};

// Adds "z" forms and patch documents to `m`, whose raw objects are stored in
// OUT_DIR/files already; new objects go through `store`. `progress` hears the
// bytes of objects looked at so far, of `total`.
FormsMade addForms(Manifest& m, const QString& outDir, ServerObjects& store, const FormOptions& o,
                   const std::function<void(qint64 done, qint64 total)>& progress = {});

// The patch documents a manifest names, read from a folder's files/ (OUT_DIR);
// one that is missing or not a document is left out.
QList<PatchDocument> patchDocumentsIn(const QString& outDir, const Manifest& m);

}  // namespace korvex::publish
