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
    // Bytes per second, once at least firstMs of history show progress.
    std::optional<double> bytesPerSecond() const;
    // Seconds until `total`, at the current speed.
    std::optional<qint64> secondsLeft(qint64 total) const;

private:
    std::deque<std::pair<qint64, qint64>> samples_;  // (ms, bytes), oldest first
};

// "0:16", "12:05", "1:02:03".
std::string clockText(qint64 seconds);

}  // namespace korvex
