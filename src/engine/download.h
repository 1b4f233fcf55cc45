// Brings one file of the new build into the staging folder, verified by its
// digest: a valid staged copy is kept, a file moved within the build is
// copied from its installed place, a chunked entry is assembled
// (engine/chunked.h), any other is fetched whole.
#pragma once

#include "engine/chunked.h"
#include "engine/object_fetcher.h"
#include "engine/progress.h"
#include "engine/update_run.h"
#include "host/write_behind.h"
#include "net/http.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>

#include <QSet>

#include <functional>

namespace korvex {

// What the fetch stage lends each file it fetches.
struct StageContext {
    // Where small files are written, behind their transfers: such a file is
    // done once queued. Without a stage it is written before its fetch ends.
    host::WriteBehind& writes;
    // Digests with something of theirs in the staging folder or the store,
    // as the stage found them when it began (and every digest fetched since):
    // a file outside it has nothing to look for. Null: not known, every
    // file looks.
    QSet<QString>* leftOnDisk;
};

// `onBytes` hears how far the file is, in its bytes: those obtained so far;
// while a smaller form arrives, the share of the form that arrived; for a
// chunked file, the share of its fetched chunks in place and tested
// (engine/chunked.h). `cancel` ends it early, with an error; `chunked` hears
// a chunked file's chunk retries and plan.
QCoro::Task<> fetchFile(UpdateRun& run, ObjectFetcher& source, ManifestFile file, std::function<void(qint64)> onBytes,
                        net::Cancel* cancel, ChunkedHeard chunked = {}, StageContext* stage = nullptr);

// One file alone, its bytes shown on the bar as (base + bytes) / total.
QCoro::Task<> download(UpdateRun& run, ObjectFetcher& source, ProgressView& view, ManifestFile file, qint64 base,
                       qint64 total);

}  // namespace korvex
