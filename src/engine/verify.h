// Checking the installed game against its record, every file by its digest
// on every core, before an update run that then fetches what failed.
#pragma once

#include "engine/progress.h"
#include "engine/update_run.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <functional>

namespace korvex {

// The paths that failed; `onDamaged` hears each as it is found (missing:
// nothing is there at all). The bar and the line show the bytes checked.
QCoro::Task<QSet<QString>> verifyInstalled(const UpdateRun& run, ProgressView& view,
                                           std::function<void(const QString& path, bool missing)> onDamaged);

}  // namespace korvex
