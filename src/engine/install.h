// The install stage around its fetching: before it, the staging folder and
// the store swept of what this update does not name and the room it needs
// measured; after it, the staged files put in the bundle folder, what the
// build no longer lists removed, everything flushed, and the record last.
#pragma once

#include "engine/update_run.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <optional>

namespace korvex {

struct StageRoom {
    std::optional<qint64> need;  // at the stage's peak; nothing when past any size a disk has
    std::optional<qint64> free;  // on the data folder's disk, when it can be read
    QSet<QString> left;          // digests with something of theirs kept in staging or the store
};
QCoro::Task<StageRoom> prepareStage(const UpdateRun& run, QList<ManifestFile> toFetch);

// Throws an install error; the record names only files that are on disk.
QCoro::Task<> installBuild(UpdateRun& run, Manifest m, QList<ManifestFile> toFetch);
// The staging folder and the store go, once the record is down.
QCoro::Task<> clearStage(const UpdateRun& run);
// The installed copies the run read are let go of, off the main thread.
QCoro::Task<> releaseRetired(UpdateRun& run);

}  // namespace korvex
