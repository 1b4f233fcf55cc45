// A patch document: for the players of one earlier build, the objects of the
// new build each as a zstd frame made against bytes that build's players hold
// (contiguous whole chunks of the old file, or the old file itself), every
// one named by its digest and size. The manifest names the document by its
// digest (Manifest::patches), so that signing covers it. Pure.
#pragma once

#include "model/manifest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace korvex {

// An object a player of the earlier build holds: a chunk of an installed
// chunked file, or an installed file fetched whole.
struct PatchReference {
    QString h;
    qint64 s = 0;
    bool operator==(const PatchReference&) const = default;
};

struct Patch {
    QString target;    // the object it makes
    qint64 targetSize = 0;
    QString h;         // the patch's own bytes
    qint64 s = 0;
    // Concatenated, in order, the prefix the frame was made against.
    QList<PatchReference> reference;
    bool operator==(const Patch&) const = default;
};

struct PatchDocument {
    qint64 from = 0;  // the build whose players hold the references
    qint64 to = 0;    // the build the targets belong to
    QList<Patch> patches;
    bool operator==(const PatchDocument&) const = default;
};

// Strict JSON, as the manifest is read; nothing for anything else.
std::optional<PatchDocument> decodePatchDocument(QByteArrayView json);
QByteArray encodePatchDocument(const PatchDocument& d);

// Nothing when the document may be acted on for build `to`: each target is an
// object of that build with its size, each digest is digest text naming one
// size, each patch is smaller than its target, and each reference is at most
// CDC::maxReference bytes in all. Else why not.
std::optional<QString> checkPatchDocument(const PatchDocument& d, const Manifest& to);

}  // namespace korvex
