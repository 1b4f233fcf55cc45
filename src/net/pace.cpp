#include "net/pace.h"

#include <algorithm>

namespace korvex::net {
namespace {
QElapsedTimer started() {
    QElapsedTimer t;
    t.start();
    return t;
}
}  // namespace

Pace::Pace(qint64 bytesPerSecond) : clock_(started()), allowance_(bytesPerSecond, 0) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { wakeInTurn(); });
}

void Pace::join(const void* reader, std::function<void()> wake) { readers_[reader] = std::move(wake); }

void Pace::leave(const void* reader) {
    readers_.erase(reader);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), reader), waiting_.end());
}

qint64 Pace::take(const void* reader, qint64 want) {
    // Those already waiting go first.
    const bool ownTurn = waiting_.empty() || serving_ == reader;
    const qint64 granted = ownTurn ? allowance_.take(want, nowUs()) : 0;
    if (granted == 0 && want > 0) {
        if (std::find(waiting_.begin(), waiting_.end(), reader) == waiting_.end()) waiting_.push_back(reader);
        schedule();
    }
    return granted;
}

void Pace::schedule() {
    if (timer_.isActive() || waiting_.empty()) return;
    // Woken once a quarter of a burst has built up: few wakes, small steps.
    const qint64 us = allowance_.waitUs(std::max<qint64>(RateAllowance::minimumBurst / 4, bytesPerSecond() / 40), nowUs());
    timer_.start(static_cast<int>(std::clamp<qint64>((us + 999) / 1000, 1, 1000)));
}

void Pace::wakeInTurn() {
    // Each waiting reader in turn reads what it can, until the allowance runs
    // out; one that still wants more has gone to the back of the line.
    for (std::size_t turns = waiting_.size(); turns > 0 && !waiting_.empty(); --turns) {
        if (allowance_.waitUs(1, nowUs()) > 0) break;
        const void* reader = waiting_.front();
        waiting_.pop_front();
        const auto found = readers_.find(reader);
        if (found == readers_.end()) continue;
        serving_ = reader;
        const std::function<void()> wake = found->second;  // the reader may leave while it runs
        wake();
        serving_ = nullptr;
    }
    schedule();
}

}  // namespace korvex::net
