// The plan of one chunked file's assembly, as data: for each chunk of the new
// file, where it goes in the file and where its bytes come from (the
// installed copy, what an interrupted pass left in the part file, or the
// server). Pure: built from the chunk list and an index of the installed
// copy; the launcher assembles by it and the publisher reports by it.
#pragma once

#include "cdc/chunker.h"
#include "model/manifest.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace korvex {

// Where each chunk digest lies in the installed copy; the first occurrence wins.
using LocalIndex = QHash<QString, CDC::Cut>;

struct Piece {
    qint64 length;
    qint64 offset;       // in the file
    qint64 localOffset;  // in the installed copy; -1: not there
    QString h;
    bool inPlace = false;  // left whole and sound in the part file by an interrupted pass
    qint64 head = 0;       // bytes of it an interrupted pass left in the part file
    bool fetched() const { return localOffset < 0 && !inPlace; }
};

// The pieces of a file of `size` bytes cut into `chunks`, each taken from
// the installed copy when the index holds its digest with its length.
// Nothing when a chunk would reach past the file's end.
std::optional<QList<Piece>> planPieces(const QList<Chunk>& chunks, qint64 size, const LocalIndex* local);

// The index a recorded chunk list gives of an installed copy of `size`
// bytes, when it describes one that size; its offsets are then known
// without reading the copy (the whole-file check catches a copy that changed
// behind the record's back).
std::optional<LocalIndex> indexFromRecord(const ManifestFile& recorded, qint64 size);

// The index from cuts of the copy and their digests, in file order.
LocalIndex indexFromDigests(const std::vector<CDC::Cut>& cuts, const std::vector<QString>& digests);

}  // namespace korvex
