#include "host/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/resource.h>

namespace korvex::host {

void lowerThreadPriority() {
    // A little above the main thread's niceness, no more: the player waits
    // on these threads, and at 10 they gave way three to one to any program
    // its owner had asked to yield (niceness 5), which tripled an update on
    // a busy machine; at 2 the main thread and the player's own programs
    // still come first. Never the idle class, which gets next to no time
    // while anything else keeps the cores busy.
    ::setpriority(PRIO_PROCESS, 0, 2);
}

namespace {

// The threads behind runInBackground. Made once and never destroyed: its
// threads may outlive every other static object.
class ThreadCache {
public:
    bool submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Each queued task has an idle thread to take it, or gets a new one.
        if (idle_ >= tasks_.size()) {
            ready_.notify_one();
            return true;
        }
        try {
            std::thread([this] { loop(); }).detach();
            return true;
        } catch (const std::system_error&) {
            tasks_.pop_back();
            return false;
        }
    }

private:
    void loop() {
        lowerThreadPriority();
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!tasks_.empty()) {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                task = nullptr;  // what it holds is let go of on this thread, outside the lock
                lock.lock();
            }
            ++idle_;
            const bool woken = ready_.wait_for(lock, idleLimit, [&] { return !tasks_.empty(); });
            --idle_;
            if (!woken) return;
        }
    }
    static constexpr std::chrono::seconds idleLimit{20};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
};

}  // namespace

bool runInBackground(std::function<void()> task) {
    primeMainQueue();  // where the task's result will come back
    static ThreadCache* const cache = new ThreadCache;
    return cache->submit(std::move(task));
}

void forEachOnCores(std::size_t n, const std::function<void(std::size_t)>& work) {
    forEachOnThreads(n, std::max(1u, std::thread::hardware_concurrency()), work);
}

void forEachOnThreads(std::size_t n, unsigned threadCount, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    // Items are claimed a few at a time: for many small items (an attribute
    // read each) one shared counter bumped per item is what the threads
    // would wait on.
    const std::size_t batch = std::clamp<std::size_t>(n / (std::size_t{threadCount} * 16 + 1), 1, 64);
    auto loop = [&] {
        for (std::size_t from; (from = next.fetch_add(batch)) < n;) {
            for (std::size_t i = from; i < std::min(from + batch, n); ++i) {
                if (stopped.load(std::memory_order_relaxed)) return;
                try {
                    work(i);
                } catch (...) {
                    std::lock_guard lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                    stopped = true;
                    next = n;
                    return;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < threadCount && t < n; ++t) {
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
