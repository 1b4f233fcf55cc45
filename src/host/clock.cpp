/*
 * Supplies waits in two forms, one driven by an elapsed timer and Qt's single-shot timers, the
 * other by a time that moves on request. In both, the pending work belongs to the handle after()
 * returns, while the timer or the list keeps a weak reference, so letting go of the handle cancels
 * the work. sleep() rests on after() alone and so suits either.
 */
#include "host/clock.h"

#include "host/main_thread.h"
#include "host/workers.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace korvex::host {
namespace {

class SteadyClock : public Clock {
public:
    SteadyClock() { started_.start(); }
    qint64 nowMs() const override { return started_.elapsed(); }
    std::shared_ptr<void> after(qint64 ms, std::function<void()> then) override {
        // The timer runs out whatever happens; the work only while its handle lives.
        auto held = std::make_shared<std::function<void()>>(std::move(then));
        // singleShot() takes an int: a negative wait becomes 0 and one beyond INT_MAX is cut to
        // it.
        QTimer::singleShot(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)), [then = std::weak_ptr(held)] {
            if (const auto live = then.lock()) (*live)();
        });
        return held;
    }

private:
    QElapsedTimer started_;
};

}  // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds ms) {
    // The callback refers to locals of this coroutine; `pending` lives beside them, so a coroutine
    // destroyed while waiting cancels it.
    Wakeup wakeup;
    bool over = false;
    const auto pending = after(ms.count(), [&] {
        over = true;
        wakeup.wake();
    });
    while (!over) co_await wakeup.next();
}

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

std::shared_ptr<void> ManualClock::after(qint64 ms, std::function<void()> then) {
    auto held = std::make_shared<std::function<void()>>(std::move(then));
    due_.push_back({now_ + std::max<qint64>(ms, 0), held});
    return held;
}

void ManualClock::advance(qint64 ms) {
    const qint64 until = now_ + ms;
    for (;;) {
        std::erase_if(due_, [](const Due& d) { return d.then.expired(); });
        // From 100, with work due at 130 and 150, advance(40) posts the first and ends at 140.
        // Equal times go in the order they were asked for, as min_element takes the first.
        const auto next = std::min_element(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
        if (next == due_.end() || next->at > until) break;
        now_ = std::max(now_, next->at);
        // On a later turn, as a timer's would: never inside the caller.
        postToMain([then = next->then] {
            if (const auto live = then.lock()) (*live)();
        });
        due_.erase(next);
    }
    now_ = until;
}

bool ManualClock::advanceToNext() {
    std::erase_if(due_, [](const Due& d) { return d.then.expired(); });
    if (due_.empty()) return false;
    const qint64 next = std::min_element(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; })->at;
    advance(std::max<qint64>(next - now_, 0));
    return true;
}

int ManualClock::waiting() const {
    return static_cast<int>(std::count_if(due_.begin(), due_.end(), [](const Due& d) { return !d.then.expired(); }));
}

}  // namespace korvex::host
