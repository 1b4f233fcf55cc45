/*
 * Turns clock readings and counts handed in by the caller into speeds, waits and remaining times.
 * RateMeter takes the slope between the oldest and newest sample it keeps. TimeLeft and Pacer
 * carry their last figure or draw from call to call.
 */
#include "model/rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvex {

// With a 5000 ms window and a sample each second from 0, the one at 6000 drops the one at 0, since
// the one at 1000 already spans the window.
void RateMeter::sample(qint64 nowMs, qint64 done) {
    if (!samples_.empty() && done < samples_.back().second) samples_.clear();
    if (!samples_.empty() && samples_.back().first == nowMs) samples_.back().second = done;
    else samples_.emplace_back(nowMs, done);
    // Keep one sample at or before the start of the window, so the average
    // always spans the whole window once there is that much history.
    while (samples_.size() > 2 && samples_[1].first <= nowMs - windowMs_) samples_.pop_front();
}

void RateMeter::restart(qint64 nowMs, qint64 done) { samples_.assign(1, {nowMs, done}); }

std::optional<double> RateMeter::rateSince(qint64 leastMs) const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    // The least span of 1 ms keeps the divisor above zero whatever is asked.
    if (t1 - t0 < std::max<qint64>(leastMs, 1) || b1 < b0) return std::nullopt;
    return static_cast<double>(b1 - b0) * 1000.0 / static_cast<double>(t1 - t0);
}

std::optional<double> RateMeter::bytesPerSecond() const { return rateSince(firstMs); }

std::optional<double> RateMeter::overWholeWindow() const { return rateSince(windowMs_); }

qint64 Pacer::due(qint64 nowMs, bool force) {
    // A refused draw leaves drawnMs_ alone: at a pace of 100, drawn at 1000, a call at 1030
    // returns 70.
    if (!force && drawnMs_ && nowMs - *drawnMs_ < everyMs_) return everyMs_ - (nowMs - *drawnMs_);
    drawnMs_ = nowMs;
    return 0;
}

std::optional<qint64> RateMeter::secondsLeft(qint64 total) const {
    const std::optional<double> speed = bytesPerSecond();
    if (!speed || samples_.empty()) return std::nullopt;
    const double left = static_cast<double>(std::max<qint64>(total - samples_.back().second, 0)) / *speed;
    // A speed of zero makes this infinite, or NaN with nothing left; the negated comparison
    // refuses both.
    if (!(left < 1e9)) return std::nullopt;
    return static_cast<qint64>(std::ceil(left));
}

std::optional<qint64> TimeLeft::update(qint64 nowMs, std::optional<double> estimate) {
    if (!startMs_) startMs_ = nowMs;
    if (nowMs - *startMs_ < firstMs || !estimate || !(*estimate < 1e9)) return std::nullopt;
    if (!shown_) {
        shown_ = *estimate;
    } else {
        // Shown 10, then an estimate of 20 one second later: 0.8 * 9 + 0.2 * 20 = 11.2, returned
        // as 12.
        const double counted = std::max(0.0, *shown_ - static_cast<double>(nowMs - shownAtMs_) / 1000.0);
        shown_ = 0.8 * counted + 0.2 * *estimate;
    }
    shownAtMs_ = nowMs;
    return static_cast<qint64>(std::ceil(*shown_));
}

std::string clockText(qint64 seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

}  // namespace korvex
