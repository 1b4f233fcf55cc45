// Relays a transfer's cumulative byte count to the Updater's progress on the
// main thread, holding the Updater weakly so a late report after it is gone is
// dropped.
#pragma once

#include <QtGlobal>

#include <functional>

namespace korvex {

class Updater;

class Progress {
public:
    explicit Progress(std::function<void(qint64)> onBytes) : onBytes(std::move(onBytes)) {}
    const std::function<void(qint64)> onBytes;
};

// done / max(total, 1): the progress fraction of an update.
inline double fraction(qint64 done, qint64 total) {
    return static_cast<double>(done) / static_cast<double>(total > 1 ? total : 1);
}

// (base + n) / max(total, 1), applied on the main thread for each report n.
Progress progressRelay(Updater* updater, qint64 base, qint64 total);

}  // namespace korvex
