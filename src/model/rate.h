// The speed of a long piece of work, averaged over its last few seconds, and
// the time left at that speed: for the progress lines of both programs.
#pragma once

#include <QtGlobal>

#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace korvex {

class RateMeter {
public:
    // How far back the average reaches, and how much history it needs first.
    static constexpr qint64 windowMs = 5000;
    static constexpr qint64 firstMs = 1000;

    // Records `done` bytes at `nowMs` (a steady clock). Fewer bytes than before
    // (a new piece of work) starts the history again.
    void sample(qint64 nowMs, qint64 done);
    // Bytes per second, once at least firstMs of history are there (zero
    // when nothing came in the window: a stalled transfer shows it).
    std::optional<double> bytesPerSecond() const;
    // Seconds until `total`, at the current speed.
    std::optional<qint64> secondsLeft(qint64 total) const;

private:
    std::deque<std::pair<qint64, qint64>> samples_;  // (ms, bytes), oldest first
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
