// Brings one file of the new build into the staging folder, verified by its
// digest: a valid staged copy is kept, a file moved within the build is
// copied from its installed place, a chunked entry is assembled
// (engine/chunked.h), any other is fetched whole.
#pragma once

#include "engine/chunked.h"
#include "engine/object_source.h"
#include "engine/progress.h"
#include "engine/update_run.h"
#include "net/http.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace korvex {

// `onBytes` hears the bytes of the file obtained so far (for a chunked file,
// those of its chunks in place and tested, in any order); `cancel` ends it
// early, with an error; `onChunkRetry` hears a chunked file's chunk retries.
QCoro::Task<> fetchFile(UpdateRun& run, ObjectSource& source, ManifestFile file, std::function<void(qint64)> onBytes,
                        net::Cancel* cancel, ChunkRetryHeard onChunkRetry = {});

// One file alone, its bytes shown on the bar as (base + bytes) / total.
QCoro::Task<> download(UpdateRun& run, ObjectSource& source, ProgressView& view, ManifestFile file, qint64 base,
                       qint64 total);

}  // namespace korvex
