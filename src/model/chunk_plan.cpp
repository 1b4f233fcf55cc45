#include "model/chunk_plan.h"

namespace korvex {

std::optional<QList<Piece>> planPieces(const QList<Chunk>& chunks, qint64 size, const LocalIndex* local) {
    QList<Piece> pieces;
    pieces.reserve(chunks.size());
    qint64 offset = 0;
    for (const Chunk& chunk : chunks) {
        // The run refuses lists that do not add up; this keeps the part file
        // within the entry's size whatever the caller passes.
        if (chunk.s < 0 || chunk.s > size - offset) return std::nullopt;
        qint64 localOffset = -1;
        if (local) {
            const auto found = local->constFind(chunk.h);
            // A local piece of another length than the list says is not this chunk.
            if (found != local->constEnd() && found->length == chunk.s) localOffset = found->offset;
        }
        pieces.append(Piece{chunk.s, offset, localOffset, chunk.h});
        offset += chunk.s;
    }
    return pieces;
}

std::optional<LocalIndex> indexFromRecord(const ManifestFile& recorded, qint64 size) {
    if (!isChunked(recorded) || size != recorded.s) return std::nullopt;
    LocalIndex index;
    qint64 offset = 0;
    for (const Chunk& c : *recorded.c) {
        if (c.s < 0 || c.s > recorded.s - offset) return std::nullopt;
        if (!index.contains(c.h)) index.insert(c.h, CDC::Cut{offset, c.s});
        offset += c.s;
    }
    if (offset != recorded.s) return std::nullopt;
    return index;
}

LocalIndex indexFromDigests(const std::vector<CDC::Cut>& cuts, const std::vector<QString>& digests) {
    LocalIndex index;
    for (std::size_t i = 0; i < cuts.size() && i < digests.size(); ++i)
        if (!index.contains(digests[i])) index.insert(digests[i], cuts[i]);
    return index;
}

}  // namespace korvex
