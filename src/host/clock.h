// The steady time the launcher reads and waits on, in milliseconds from an
// arbitrary start. What paces or pauses (the fetch stage, the chunk and form
// retries, the printer) is handed one; tests hand in a ManualClock and move it
// themselves, so that they order events instead of waiting on wall time.
// Main thread.
#pragma once

#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace korvex::host {

class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
    // Calls `then` on the main thread once `ms` have passed, unless the
    // returned handle has gone by then.
    [[nodiscard]] virtual std::shared_ptr<void> after(qint64 ms, std::function<void()> then) = 0;
    // Resumes once `ms` have passed.
    QCoro::Task<> sleep(std::chrono::milliseconds ms);
};

// The machine's monotonic clock and Qt's timers.
Clock& steadyClock();

// Time that moves only when told: advance() hands what has come due to the
// main loop, in the order of its times.
class ManualClock : public Clock {
public:
    qint64 nowMs() const override { return now_; }
    std::shared_ptr<void> after(qint64 ms, std::function<void()> then) override;
    void advance(qint64 ms);
    // Moves to the next time something waits for (nothing when none waits);
    // true when something came due.
    bool advanceToNext();
    // Waits still pending (their handles alive).
    int waiting() const;

private:
    struct Due {
        qint64 at;
        std::weak_ptr<std::function<void()>> then;
    };
    qint64 now_ = 0;
    std::vector<Due> due_;
};

}  // namespace korvex::host
