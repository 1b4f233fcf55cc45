// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched and tested. The
// pieces live under engine/assembly/ and model/chunk_plan: the plan as data,
// the local copy, the part file and its resume rule, the arrival writer and
// the scheduler. This is the order they go in: index → plan → open part →
// assemble → check → place.
#pragma once

#include "engine/object_fetcher.h"
#include "engine/progress.h"
#include "engine/update_run.h"
#include "net/http.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace korvex {

// What a chunked file's assembly tells besides its bytes: each chunk's
// retry (its attempt as its pause begins, 0 once the retried chunk has
// come), and, once its plan is made, the bytes that plan takes over the
// network (its chunks not in the installed copy, in the forms they come in).
struct ChunkedHeard {
    std::function<void(int attempt, const Error& why)> retry;
    std::function<void(qint64 bytes)> planned;
};

// Into `to` (its part file beside it); `onBytes` hears how far the fetch is,
// said in bytes of the file: the chunks fetched and tested so far (in
// whatever order they land) of all it fetches, scaled to the file's size, so
// that chunks copied from the installed copy move nothing; `cancel` ends it
// early, with an error. A failed chunk is asked again up to four times, the
// run's retry pause apart, before the file fails.
QCoro::Task<> assembleChunked(UpdateRun& run, ObjectFetcher& source, ManifestFile file, QList<Chunk> chunks, QString to,
                              std::function<void(qint64)> onBytes, net::Cancel* cancel, ChunkedHeard heard = {});

// The same, the bar moved with each chunk to (base + assembled) / total.
QCoro::Task<> downloadChunked(UpdateRun& run, ObjectFetcher& source, ProgressView& view, ManifestFile file,
                              QList<Chunk> chunks, QString to, qint64 base, qint64 total);

}  // namespace korvex
