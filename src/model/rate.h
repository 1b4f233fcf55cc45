// The one windowed sampler: a count's rate over its last window (the speed
// and time left of both programs' progress lines, a base judged slower than
// another, a transfer's floor), and the one pacer of redrawn figures. Pure:
// every time is handed in.
#pragma once

#include <QtGlobal>

#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace korvex {

class RateMeter {
public:
    // How far back the progress lines' average reaches, and how much history
    // it needs first.
    static constexpr qint64 shownWindowMs = 5000;
    static constexpr qint64 firstMs = 1000;

    explicit RateMeter(qint64 windowMs = shownWindowMs) : windowMs_(windowMs) {}
    void setWindow(qint64 windowMs) { windowMs_ = windowMs; }

    // Records `done` bytes at `nowMs` (a steady clock). Fewer bytes than before
    // (a new piece of work) starts the history again.
    void sample(qint64 nowMs, qint64 done);
    // Forgets the history: it starts again from `done` at `nowMs`.
    void restart(qint64 nowMs, qint64 done);
    // Bytes per second, once at least firstMs of history are there (zero
    // when nothing came in the window: a stalled transfer shows it).
    std::optional<double> bytesPerSecond() const;
    // Bytes per second over the whole window, once the history spans it.
    std::optional<double> overWholeWindow() const;
    // Bytes per second once at least `ms` of history are there.
    std::optional<double> overAtLeast(qint64 ms) const { return rateSince(ms); }
    // Seconds until `total`, at the current speed.
    std::optional<qint64> secondsLeft(qint64 total) const;

private:
    std::optional<double> rateSince(qint64 leastMs) const;

    qint64 windowMs_;
    std::deque<std::pair<qint64, qint64>> samples_;  // (ms, bytes), oldest first
};

// Redraws at most once every `everyMs`: `due` says whether a change at `nowMs`
// is drawn now (and counts it drawn) or how long until it may be.
class Pacer {
public:
    explicit Pacer(qint64 everyMs) : everyMs_(everyMs) {}
    // 0: draw now; otherwise the wait. `force`: drawn now whatever the pace.
    qint64 due(qint64 nowMs, bool force = false);

private:
    qint64 everyMs_;
    std::optional<qint64> drawnMs_;
};

// The time left as it is shown: none before two seconds of work, then each
// new estimate blended into the last one counted down, so that one fast or
// slow second does not make it leap.
class TimeLeft {
public:
    static constexpr qint64 firstMs = 2000;
    // `estimate`: seconds left at the speed now, if known.
    std::optional<qint64> update(qint64 nowMs, std::optional<double> estimate);

private:
    std::optional<qint64> startMs_;
    std::optional<double> shown_;
    qint64 shownAtMs_ = 0;
};

// "0:16", "12:05", "1:02:03".
std::string clockText(qint64 seconds);

}  // namespace korvex
