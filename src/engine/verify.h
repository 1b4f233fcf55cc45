// Checking the installed game against its record, every file by its digest
// on every core, before an update run that then fetches what failed.
#pragma once

#include "engine/progress.h"
#include "engine/update_run.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <functional>

namespace korvex {

struct CheckResult {
    QSet<QString> damaged;  // the paths that failed, missing ones among them
    int missing = 0;        // of those, how many were not there at all
    int madeRunnable = 0;   // intact files that had lost the right to be run, given it back
};

// `onDamaged` hears each failed path as it is found (missing: nothing is
// there at all). An intact file the record marks executable that has lost
// its executable bit gets it back here, without a download. The bar and the
// line show the bytes checked.
QCoro::Task<CheckResult> verifyInstalled(const UpdateRun& run, ProgressView& view,
                                         std::function<void(const QString& path, bool missing)> onDamaged);

}  // namespace korvex
