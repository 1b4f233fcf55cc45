#include "engine/chunked.h"

#include "engine/assembly/assembly.h"
#include "engine/assembly/local_copy.h"
#include "engine/assembly/part_state.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/chunk_plan.h"
#include "model/layout.h"

namespace korvex {

QCoro::Task<> downloadChunked(UpdateRun& run, ObjectFetcher& source, ProgressView& view, ManifestFile file,
                              QList<Chunk> chunks, QString to, qint64 base, qint64 total) {
    std::function<void(qint64)> progress = [&view, base, total](qint64 assembled) {
        view.setProgress(fraction(base + assembled, total));
    };
    co_await assembleChunked(run, source, file, chunks, to, progress, nullptr);
}

QCoro::Task<> assembleChunked(UpdateRun& run, ObjectFetcher& source, ManifestFile file, QList<Chunk> chunks, QString to,
                              std::function<void(qint64)> onBytes, net::Cancel* cancel, ChunkedHeard heard) {
    // Index: the installed copy, off the main thread. A copy found damaged is
    // indexed from its bytes: the record no longer describes it.
    std::optional<ManifestFile> recorded;
    QString bundle;
    if (run.installed && isContainedPath(file.p)) {
        bundle = run.installedBundle();
        for (const ManifestFile& f : run.installed->files)
            if (f.p == file.p && !run.distrusted.contains(f.p)) {
                recorded = f;
                break;
            }
    }
    auto indexing = host::onWorker([bundle, relative = file.p, recorded] { return openLocalCopy(bundle, relative, recorded); });
    std::shared_ptr<LocalCopy> local = co_await indexing;
    if (local) run.retired.keep(local);

    const QString part = StagedNames::part(to);
    const QString log = StagedNames::pieces(to);
    const QByteArray key = listKey(file, chunks);
    for (;;) {
        // Plan: each chunk's source.
        std::optional<QList<Piece>> plan = planPieces(chunks, file.s, local ? &local->index : nullptr);
        if (!plan) throw badChunk();

        // Open the part file, keeping what an interrupted pass left that is sound.
        auto opening = host::onWorker([part, log, key, pieces = *plan, step = run.limits.writebackStep]() mutable {
            auto state = openPart(part, log, key, pieces, step);
            return std::make_pair(state, pieces);
        });
        auto [state, pieces] = co_await opening;
        run.retired.keep(state);  // its mapping is let go of off the main thread

        // Assemble.
        QString digest;
        {
            Assembly assembly(pieces, local, state, cancel, run.store(), run.limits);
            assembly.setRetries(Assembly::ChunkRetries{run.limits.attempts, run.limits.retryPause, heard.retry, run.clock});
            FormFetcher forms(source, run.forms, ReferenceReader(local, bundle, run.installedByDigest()), run.failedForms, run.limits, *run.clock);
            assembly.setForms(&forms);
            if (heard.planned) {
                qint64 planned = 0;
                for (const Piece& p : pieces)
                    if (p.fetched()) planned += forms.plannedBytes(p.h, p.length);
                heard.planned(planned);
            }
            digest = co_await assembly.run(source, onBytes);
        }

        // Check the whole file. Fetched chunks passed their own tests and stay
        // in the part file, which the log names them in: whatever follows
        // (another pass, or the next attempt) takes them from there, and
        // only the pieces copied from the installed copy are in doubt.
        if (digest == file.h) break;
        if (local && local->fromRecord) {
            // The copy on disk is not what the record says: for the rest of
            // the run it is indexed from its contents, and assembled again now.
            run.distrusted.insert(file.p);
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
