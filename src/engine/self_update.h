// Replacing the running launcher's bundle with a newer package: fetched and
// verified into a private folder, unpacked and checked, and swapped in place
// of the running bundle, which keeps its own name on every failure.
#pragma once

#include "engine/object_fetcher.h"
#include "model/limits.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace korvex {

// Nothing once the new bundle is in place at `current`; else why not (for a
// log). `starting` is called once the package is to be fetched; `onBytes`
// hears the bytes of it that arrived, from the thread that stores them.
QCoro::Task<std::optional<QString>> replaceLauncher(ObjectFetcher& source, const Limits& limits, LauncherInfo info, QString current,
                                                   std::function<void()> starting, std::function<void(qint64)> onBytes = {});

}  // namespace korvex
