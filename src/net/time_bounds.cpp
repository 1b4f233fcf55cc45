#include "net/time_bounds.h"

#include <algorithm>
#include <optional>

namespace korvex::net {

TransferClock::Broken TransferClock::judge(const TimeBounds& b, qint64 now, bool waiting) {
    if (b.deadlineMs > 0 && now - startedMs_ > b.deadlineMs) return Broken::deadline;
    if (waiting) {
        // The floor's window starts again when the wait ends, not where the
        // transfer began: the wait is not the server's slowness either.
        lastDataMs_ = now;
        samples_.assign(1, {now, received_});
        lastSampleMs_ = now;
        return Broken::none;
    }
    if (now - lastDataMs_ > b.idleMs) return Broken::idle;
    if (b.floorRate <= 0 || b.floorWindowMs <= 0 || now - lastSampleMs_ < std::max<qint64>(b.floorWindowMs / 10, boundsTickMs))
        return Broken::none;
    lastSampleMs_ = now;
    samples_.emplace_back(now, received_);
    std::optional<std::pair<qint64, qint64>> start;
    while (samples_.front().first <= now - b.floorWindowMs) {
        start = samples_.front();
        samples_.pop_front();
    }
    if (!start) return Broken::none;
    const double seconds = static_cast<double>(now - start->first) / 1000.0;
    const bool slow = static_cast<double>(received_ - start->second) < static_cast<double>(b.floorRate) * seconds;
    return slow ? Broken::floor : Broken::none;
}

}  // namespace korvex::net
