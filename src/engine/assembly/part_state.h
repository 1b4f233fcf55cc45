// The part file a chunked file is assembled in, with the log beside it that
// says how far each chunk got, and the resume rule: what an interrupted pass
// left is kept only where the log and the bytes agree, whole chunks that pass
// their test again and the first bytes of chunks cut short; anything else
// starts over. Only time depends on it: every byte kept is tested again
// before the file is used.
#pragma once

#include "model/chunk_plan.h"
#include "host/mapped_file.h"
#include "host/part_file.h"
#include "host/piece_log.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

namespace korvex {

struct PartState {
    explicit PartState(qint64 writebackStep) : writebackStep(writebackStep) {}
    std::shared_ptr<host::PieceLog> log;
    std::unique_ptr<host::MappedFile> before;  // the part file as found, when it is resumed
    std::shared_ptr<host::PartFile> out;
    // Counts what any lane wrote; each step of it is then due to be handed to
    // the disk (by the writer lane, whose priority suits the work).
    const qint64 writebackStep;
    std::atomic<qint64> unflushed = 0;
    std::atomic<bool> writebackDue = false;
    void wrote(qint64 n) {
        if (unflushed.fetch_add(n) + n >= writebackStep) {
            unflushed = 0;
            writebackDue = true;
        }
    }
};

// Names one chunk list of one file: a log written for another does not apply.
QByteArray listKey(const ManifestFile& file, const QList<Chunk>& chunks);

// Opens the part file and its log, applying the resume rule: pieces left
// whole and sound are marked in place, those cut short get their head.
// Off the main thread.
std::shared_ptr<PartState> openPart(const QString& part, const QString& logPath, const QByteArray& key,
                                    QList<Piece>& pieces, qint64 writebackStep);

}  // namespace korvex
