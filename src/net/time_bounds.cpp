#include "net/time_bounds.h"

#include <algorithm>

namespace korvex::net {

TransferClock::Broken TransferClock::judge(const TimeBounds& b, qint64 now, bool waiting) {
    if (b.deadlineMs > 0 && now - startedMs_ > b.deadlineMs) return Broken::deadline;
    if (waiting) {
        // The floor's window starts again when the wait ends, not where the
        // transfer began: the wait is not the server's slowness either.
        lastDataMs_ = now;
        floor_.restart(now, received_);
        lastSampleMs_ = now;
        return Broken::none;
    }
    if (now - lastDataMs_ > b.idleMs) return Broken::idle;
    if (b.floorRate <= 0 || b.floorWindowMs <= 0 || now - lastSampleMs_ < std::max<qint64>(b.floorWindowMs / 10, boundsTickMs))
        return Broken::none;
    lastSampleMs_ = now;
    floor_.setWindow(b.floorWindowMs);
    floor_.sample(now, received_);
    const std::optional<double> rate = floor_.overWholeWindow();
    return rate && *rate < static_cast<double>(b.floorRate) ? Broken::floor : Broken::none;
}

}  // namespace korvex::net
