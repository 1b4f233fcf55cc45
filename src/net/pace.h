// A speed cap shared by every transfer of one HTTP client: each reads only
// what the allowance grants; a transfer that got nothing is woken again when
// there is more, in turn with the others held back, so none of them starves.
// What is not read stays in the connection's buffer and the server waits.
#pragma once

#include "model/rate_limit.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <unordered_map>

namespace korvex::net {

class Pace : public QObject {
public:
    explicit Pace(qint64 bytesPerSecond);
    qint64 bytesPerSecond() const { return allowance_.bytesPerSecond(); }

    // A transfer reads through the pace between join and leave; `wake` reads
    // what it can when its turn comes (main thread).
    void join(const void* reader, std::function<void()> wake);
    void leave(const void* reader);
    // Bytes `reader` may read now, at most `want`, spent at once. 0: it waits
    // for its turn, and is woken then.
    qint64 take(const void* reader, qint64 want);

private:
    void wakeInTurn();
    void schedule();
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    QElapsedTimer clock_;
    RateAllowance allowance_;
    QTimer timer_;
    std::unordered_map<const void*, std::function<void()>> readers_;
    std::deque<const void*> waiting_;  // in turn, each once
    const void* serving_ = nullptr;    // the one being woken
};

}  // namespace korvex::net
