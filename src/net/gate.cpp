/*
 * Keeps a list of resume callbacks while shut and runs them on opening, with one mutex over both
 * the flag and the list.
 */
#include "net/gate.h"

namespace korvex::net {

void Gate::shut() {
    const std::lock_guard lock(mutex_);
    shut_ = true;
}

void Gate::open() {
    std::vector<std::function<void()>> held;
    {
        const std::lock_guard lock(mutex_);
        if (!shut_) return;
        shut_ = false;
        held.swap(held_);
    }
    // Called with the mutex released, because a callback that uses the gate again would otherwise
    // deadlock.
    for (const auto& resume : held) resume();
}

bool Gate::isShut() const {
    const std::lock_guard lock(mutex_);
    return shut_;
}

bool Gate::holdBack(std::function<void()> resume) {
    // Testing and storing under one lock means open() cannot slip in between and leave a callback
    // behind.
    const std::lock_guard lock(mutex_);
    if (!shut_) return false;
    held_.push_back(std::move(resume));
    return true;
}

}  // namespace korvex::net
