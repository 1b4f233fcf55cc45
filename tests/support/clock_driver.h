// Ends the waits of a ManualClock in the order a test chooses: on each turn
// of the main loop, while `ready()` holds and something waits on the clock,
// the clock moves to that wait. Pauses then last until an event, never a
// span of wall time.
#pragma once

#include "host/clock.h"

#include <QTimer>

#include <functional>

namespace korvex::test {

class ClockDriver {
public:
    explicit ClockDriver(host::ManualClock& clock, std::function<bool()> ready = [] { return true; })
        : clock_(clock), ready_(std::move(ready)) {
        QObject::connect(&turn_, &QTimer::timeout, &turn_, [this] {
            if (clock_.waiting() > 0 && ready_()) clock_.advanceToNext();
        });
        turn_.start(0);
    }

private:
    host::ManualClock& clock_;
    std::function<bool()> ready_;
    QTimer turn_;
};

}  // namespace korvex::test
