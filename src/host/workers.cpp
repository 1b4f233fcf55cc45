#include "host/workers.h"

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace korvex::host {

void lowerThreadPriority() {
    // The idle class: a core running only such threads counts as free when
    // the main thread wakes, so it is placed there at once. Where that is
    // refused, a higher niceness.
    const sched_param none{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) != 0) ::setpriority(PRIO_PROCESS, 0, 10);
}

void forEachOnCores(std::size_t n, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto loop = [&] {
        for (std::size_t i; (i = next++) < n;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                next = n;
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 1; t < cores && t < n; ++t) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error&) {
            break;  // the threads that did start, and this one, share the work
        }
    }
    loop();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

Workers::Workers(int threads, Priority priority) {
    for (int i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this, priority] { loop(priority); });
        } catch (const std::system_error&) {
            break;  // fewer threads, or none: then tasks run in line
        }
    }
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void Workers::submit(std::function<void()> task) {
    if (threads_.empty()) {
        task();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void Workers::drop() {
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

void Workers::loop(Priority priority) {
    if (priority == Priority::background) lowerThreadPriority();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace korvex::host
