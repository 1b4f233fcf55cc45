/*
 * Reconciles an interrupted pass's log with the part file it describes. openPart maps the file,
 * compares each piece's logged byte count with what is there, and edits both the log and the
 * caller's pieces to match. Assembly must therefore use the pieces as they stand after the call.
 */
#include "engine/assembly/part_state.h"

#include "engine/assembly/local_copy.h"
#include "host/files.h"

#include <vector>

namespace korvex {

// Hashes the file digest, then a line of digest and size per chunk, so a reordered or resized list
// gives another key.
QByteArray listKey(const ManifestFile& file, const QList<Chunk>& chunks) {
    QByteArray text = file.h.toLatin1();
    for (const Chunk& c : chunks) text += '\n' + c.h.toLatin1() + ' ' + QByteArray::number(c.s);
    return CDC::sha256(CDC::asBytes(text)).toLatin1();
}

std::shared_ptr<PartState> openPart(const QString& part, const QString& logPath, const QByteArray& key,
                                    QList<Piece>& pieces, qint64 writebackStep) {
    auto state = std::make_shared<PartState>(writebackStep);
    state->log = std::make_shared<host::PieceLog>(logPath, key, pieces.size());
    const bool resumes = !state->log->startedOver() && host::regularFileSize(part);
    state->out = std::make_shared<host::PartFile>(part, resumes ? host::PartFile::Open::keep : host::PartFile::Open::empty);
    if (!resumes) return state;
    try {
        state->before = std::make_unique<host::MappedFile>(part);
        // Mapping and output are opened separately by path; bytes tested in one file say nothing
        // about another.
        if (!state->out->isFileOf(*state->before)) state->before.reset();
    } catch (const Error&) {
    }
    if (!state->before) {
        state->out->truncate(0);
        state->log->clearFrom(0);
        return state;
    }
    // Every byte of the file is written or found in place, and none beyond it.
    const qint64 total = pieces.isEmpty() ? 0 : pieces.back().offset + pieces.back().length;
    auto size = static_cast<qint64>(state->before->bytes().size());
    // The mapping must not be read past the file's new end, so size shrinks with it.
    if (size > total) {
        state->out->truncate(total);
        size = total;
    }
    std::vector<CDC::Cut> whole;
    std::vector<qsizetype> which;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        Piece& piece = pieces[i];
        const qint64 have = state->log->found()[static_cast<std::size_t>(i)];
        if (have <= 0 || piece.localOffset >= 0) continue;
        // With size 120, a piece at offset 100 with 30 bytes logged would end at 130, so its entry
        // is cleared.
        if (have > piece.length || piece.offset + have > size) {
            state->log->set(i, 0);
        } else if (have == piece.length) {
            whole.push_back(CDC::Cut{piece.offset, piece.length});
            which.push_back(i);
        } else {
            // Not tested here: the digest covers only the complete chunk.
            piece.head = have;
        }
    }
    const std::vector<QString> digests = digestCuts(state->before->bytes(), whole);
    for (std::size_t k = 0; k < which.size(); ++k) {
        if (digests[k] == pieces[which[k]].h) pieces[which[k]].inPlace = true;
        else state->log->set(which[k], 0);
    }
    return state;
}

}  // namespace korvex
