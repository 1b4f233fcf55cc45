// The install stage's fetching: the chosen files brought into the staging
// folder, several in flight at once, each with its own attempts, while one
// detail line and the progress bar tell the same story about them all.
#pragma once

#include "engine/object_fetcher.h"
#include "engine/progress.h"
#include "engine/update_run.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>

#include <optional>

namespace korvex {

// What each staged copy (by digest) is planned to take over the network.
using PlannedFetch = QHash<QString, qint64>;

// Runs every file to its end; false when one of them gave up (it tried four
// times, or its staged copy could not be written). `leftOnDisk`: the digests
// with something in the staging folder or the store (none: every file looks).
// The figures count the files' bytes of `totalBytes`; with `planned`, they
// count what comes over the network instead, each file weighing what it is
// planned to take (a chunked file what its plan takes, once made), so that a
// delta update's bar and amount follow its transfers.
QCoro::Task<bool> fetchAll(UpdateRun& run, ObjectFetcher& source, ProgressView& view, QList<ManifestFile> toFetch,
                           qint64 totalBytes, std::optional<QSet<QString>> leftOnDisk = std::nullopt,
                           std::optional<PlannedFetch> planned = std::nullopt);

}  // namespace korvex
