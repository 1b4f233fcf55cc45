// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched and tested. The
// pieces live under engine/assembly/: the plan as data, the local copy, the
// part file and its resume rule, the arrival writer and the scheduler. This
// is the order they go in: index → plan → open part → assemble → check → place.
#include "engine/progress.h"
#include "engine/updater.h"

#include "engine/assembly/assembly.h"
#include "engine/assembly/local_copy.h"
#include "engine/assembly/part_state.h"
#include "model/chunk_plan.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/settings.h"

namespace korvex {

QCoro::Task<> Updater::downloadChunked(ManifestFile file, QList<Chunk> chunks, QString to, qint64 base,
                                       qint64 total) {
    std::function<void(qint64)> progress = [this, base, total](qint64 assembled) {
        setProgress(fraction(base + assembled, total));
    };
    co_await assembleChunked(file, chunks, to, progress, nullptr);
}

QCoro::Task<> Updater::assembleChunked(ManifestFile file, QList<Chunk> chunks, QString to,
                                       std::function<void(qint64)> onBytes, host::Cancel* cancel) {
    // Index: the installed copy, off the main thread. A copy found damaged is
    // indexed from its bytes: the record no longer describes it.
    std::optional<ManifestFile> recorded;
    QString localPath;
    if (installed && isContainedPath(file.p)) {
        localPath = joinPath(layout().bundleDir(installed->app), file.p);
        for (const ManifestFile& f : installed->files)
            if (f.p == file.p && !distrusted_.contains(f.p)) {
                recorded = f;
                break;
            }
    }
    auto indexing = host::onWorker([localPath, recorded] { return openLocalCopy(localPath, recorded); });
    std::shared_ptr<LocalCopy> local = co_await indexing;
    if (local) retired_.push_back(local);

    const QString part = to + QStringLiteral(".part");
    const QString log = part + QStringLiteral(".pieces");
    const QByteArray key = listKey(file, chunks);
    for (;;) {
        // Plan: each chunk's source.
        std::optional<QList<Piece>> plan = planPieces(chunks, file.s, local ? &local->index : nullptr);
        if (!plan) throw badChunk();

        // Open the part file, keeping what an interrupted pass left that is sound.
        auto opening = host::onWorker([part, log, key, pieces = *plan, step = limits_.writebackStep]() mutable {
            auto state = openPart(part, log, key, pieces, step);
            return std::make_pair(state, pieces);
        });
        auto [state, pieces] = co_await opening;
        retired_.push_back(state);  // its mapping is let go of off the main thread

        // Assemble.
        QString digest;
        {
            Assembly assembly(pieces, local, state, cancel, store(), limits_);
            digest = co_await assembly.run(http_, mirrors_, onBytes);
        }

        // Check the whole file. Fetched chunks passed their own tests and stay
        // in the part file, which the log names them in: whatever follows
        // (another pass, or the next attempt) takes them from there, and
        // only the pieces copied from the installed copy are in doubt.
        if (digest == file.h) break;
        if (local && local->fromRecord) {
            // The copy on disk is not what the record says: for the rest of
            // the run it is indexed from its contents, and assembled again now.
            distrusted_.insert(file.p);
            auto reindexing = host::onWorker([local] { indexContent(*local); });
            co_await reindexing;
            continue;
        }
        throw checksumMismatch();
    }

    // Place it.
    local.reset();
    auto placing = host::onWorker([part, log, to] {
        if (host::itemExists(to)) host::removeEntry(to);
        host::moveItem(part, to);
        host::removeEntryQuietly(log);
    });
    co_await placing;
}

}  // namespace korvex
