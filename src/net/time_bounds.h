// The bounds of time a transfer is held to, worked out from times handed in
// (the clock is the caller's): a deadline for the whole, the longest silence
// once the request went, and a floor the answer's rate must keep over a
// window. Waits that are not the server's (for a connection, for a consumer
// or the speed cap) do not count as its silence. Pure; tables test it.
#pragma once

#include "model/rate.h"

#include <QtGlobal>

namespace korvex::net {

struct TimeBounds {
    qint64 deadlineMs = 0;  // 0: none
    qint64 idleMs = 60000;
    qint64 floorRate = 0;  // bytes a second; 0: none
    qint64 floorWindowMs = 60000;
};

// How often the bounds are looked at (and the floor sampled at least).
inline constexpr qint64 boundsTickMs = 100;

class TransferClock {
public:
    explicit TransferClock(qint64 nowMs) : startedMs_(nowMs), lastDataMs_(nowMs), lastSampleMs_(nowMs) { floor_.restart(nowMs, 0); }
    // Bytes of the answer arrived (the head's too).
    void heard(qint64 nowMs, qint64 bytes) {
        lastDataMs_ = nowMs;
        received_ += bytes;
    }
    // The request went on its connection: the server owes an answer from now.
    void asked(qint64 nowMs) { lastDataMs_ = nowMs; }
    qint64 received() const { return received_; }

    enum class Broken { none, deadline, idle, floor };
    // Looks at the bounds now; `waiting`: the transfer waits on this side.
    Broken judge(const TimeBounds& b, qint64 nowMs, bool waiting);

private:
    qint64 startedMs_;
    qint64 lastDataMs_;
    qint64 received_ = 0;
    RateMeter floor_{0};  // the answer's rate, over the floor's window
    qint64 lastSampleMs_;
};

}  // namespace korvex::net
