/*
 * Passes pieces under one shared allowance: admit spends from it or queues the id, and resumeDue
 * works that queue from the front, returning how long the next one must wait.
 */
#include "net/pace_queue.h"

#include <algorithm>

namespace korvex::net {

void PaceQueue::setRate(qint64 bytesPerSecond, qint64 nowUs) {
    if (bytesPerSecond > 0) allowance_.emplace(bytesPerSecond, nowUs);
    else allowance_.reset();
}

// Call only while capped() holds, since allowance_ is dereferenced here.
bool PaceQueue::admit(quint64 id, qint64 bytes, bool& inTurn, qint64 nowUs) {
    const bool ownTurn = inTurn || turns_.empty();
    inTurn = false;
    if (ownTurn && allowance_->admit(bytes, nowUs)) return true;
    if (std::find(turns_.begin(), turns_.end(), id) == turns_.end()) {
        // Refused in its own turn, a transfer keeps its place ahead of the others.
        if (ownTurn) turns_.push_front(id);
        else turns_.push_back(id);
    }
    return false;
}

qint64 PaceQueue::resumeDue(const std::function<Held(quint64)>& find, const std::function<void(quint64)>& resume, qint64 nowUs,
                            qint64 idleMs) {
    while (allowance_ && !turns_.empty()) {
        const Held held = find(turns_.front());
        if (!held.waiting) {
            turns_.pop_front();
            continue;
        }
        const qint64 wait = allowance_->waitUs(std::min(held.pending, RateAllowance::burstOf(allowance_->bytesPerSecond())), nowUs);
        // Rounded up so the wait is never cut short: 2500 us gives 3 ms.
        if (wait > 0) return std::max<qint64>((wait + 999) / 1000, 1);
        const quint64 id = turns_.front();
        // Popped before resume, so an admit refused inside that call can queue the id again.
        turns_.pop_front();
        resume(id);
    }
    return idleMs;
}

}  // namespace korvex::net
