// The speed cap as one allowance for every transfer (model/rate_limit.h does
// the arithmetic): a piece goes through whole once the allowance covers it,
// in turn with the transfers the cap held back before; those are resumed in
// turn as it refills. Network thread only; the clock is handed in.
#pragma once

#include "model/rate_limit.h"

#include <QtGlobal>

#include <deque>
#include <functional>
#include <optional>

namespace korvex::net {

class PaceQueue {
public:
    void setRate(qint64 bytesPerSecond, qint64 nowUs);
    bool capped() const { return allowance_.has_value(); }
    qint64 bytesPerSecond() const { return allowance_ ? allowance_->bytesPerSecond() : 0; }

    // Whether transfer `id` may take a piece of `bytes` now; `inTurn`: it was
    // resumed in its turn (cleared here). Else it is queued and must pause.
    bool admit(quint64 id, qint64 bytes, bool& inTurn, qint64 nowUs);
    // A transfer the cap holds, as the queue sees it: the piece it kept, and
    // whether it still waits (one that ended or was resumed otherwise is let go).
    struct Held {
        qint64 pending = 0;
        bool waiting = false;
    };
    // Resumes the held transfers whose turn it is as the allowance refills
    // (through `resume`, which marks them resumed in turn); returns the
    // milliseconds until the next may go.
    qint64 resumeDue(const std::function<Held(quint64)>& find, const std::function<void(quint64)>& resume, qint64 nowUs,
                     qint64 idleMs);

private:
    std::optional<RateAllowance> allowance_;
    std::deque<quint64> turns_;  // held back by the cap, in turn
};

}  // namespace korvex::net
