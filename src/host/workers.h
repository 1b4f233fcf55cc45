// Work off the main thread: a task awaits a function run on a thread of its
// own, and serial lanes and a small pool take pieces of a longer job. Where no
// thread can be started, the work runs in line instead: slower, never stuck.
#pragma once

#include "host/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex::host {

// Makes the calling thread yield to the main thread when both want a core:
// background work must never keep the window from painting. (On Linux the
// niceness is per thread.)
void lowerThreadPriority();

// Runs a task on a background thread the process keeps: an idle one when
// there is one, else a new one (so a task never waits behind another, as with
// a thread per task, but threads are made only as often as the most tasks at
// once grows). A thread left idle for a while ends. False when no thread
// could be had.
bool runInBackground(std::function<void()> task);

// `co_await onWorker(f)` runs f on a background thread and resumes on the
// main thread with f's result, or rethrows what f threw. Name the awaitable
// first (`auto w = onWorker(...); co_await w;`): GCC 12 destroys a capturing
// lambda that is a temporary of a co_await expression twice.
template <typename T>
class WorkerAwaitable {
public:
    explicit WorkerAwaitable(std::function<T()> work) : work_(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        const bool queued = runInBackground([this, handle] {
            run();
            onMainThread(nullptr, [handle] { handle.resume(); });
        });
        if (queued) return true;
        run();  // no thread to be had: in line, without suspending
        return false;
    }
    T await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return std::move(*result_);
    }

private:
    void run() {
        try {
            if constexpr (std::is_void_v<T>) work_();
            else result_.emplace(work_());
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    std::function<T()> work_;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result_{};
    std::exception_ptr error_;
};

template <typename F>
auto onWorker(F work) {
    return WorkerAwaitable<std::invoke_result_t<F>>(std::function<std::invoke_result_t<F>()>(std::move(work)));
}

// What a task on the main thread waits for: `co_await wakeup.next()`
// suspends it until wake() is called, and it resumes on a later turn of the
// main loop, never inside the caller of wake(). A wake with nobody waiting is
// kept for the next wait.
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    struct Wait {
        Wakeup* owner;
        bool await_ready() const noexcept { return owner->pending_; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { owner->waiter_ = handle; }
        void await_resume() const noexcept { owner->pending_ = false; }
    };
    Wait next() { return Wait{this}; }

    void wake() {
        if (!waiter_) {
            pending_ = true;
            return;
        }
        const std::coroutine_handle<> handle = std::exchange(waiter_, {});
        onMainThread(nullptr, [handle] { handle.resume(); });
    }

private:
    std::coroutine_handle<> waiter_;
    bool pending_ = false;
};

// Runs work(i) for every i below n, on as many threads as there are cores
// (the caller's among them); the first failure is rethrown once all have
// stopped, and no new item starts after it. Where no thread can be started,
// all of it runs on the caller's.
void forEachOnCores(std::size_t n, const std::function<void(std::size_t)>& work);
// The same on `threads` threads whatever the cores: for work that mostly
// waits (on the disk, say).
void forEachOnThreads(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& work);

// Threads that take tasks in the order given. With one thread it is a serial
// lane; tasks still queued when it is destroyed run first unless dropped.
class Workers {
public:
    // Background threads yield to every other (lowerThreadPriority); urgent
    // ones, few and brief, run at the process's own priority.
    enum class Priority { background, urgent };
    explicit Workers(int threads, Priority priority = Priority::background);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    void submit(std::function<void()> task);
    // Tasks not yet begun are dropped; the running ones finish.
    void drop();

private:
    void loop(Priority priority);
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace korvex::host
