// The one way work crosses to the main thread. The rule of threads, for the
// whole launcher: the main thread owns the Updater, the window, every
// coroutine of a run and every object they touch; the network thread owns
// libcurl and hands each piece of a body to whoever asked for it (a sink)
// to be stored, never doing a sink's disk work itself (that is the sink's
// lane's); workers and lanes take the work given them and hand their results
// back through this helper only. A hand-over runs on a later turn of the main
// loop, never inside the caller, in the order handed over, and not at all
// once its context has gone. Work handed over without a context owns all it
// touches (a suspended coroutine it resumes, state it holds shared); anything
// else names the object it works on as its context. Nothing is started on a
// raw `this` that may go first: its owner waits for it (the Updater for its
// run), or the work is guarded by it.
//
// The queue is a lock and a wake-up descriptor of its own rather than Qt's
// event queue: what was done before a hand-over then visibly happens before
// the work runs, to ThreadSanitizer too (Qt's queue locks with futexes it
// does not see).
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>

namespace korvex::host {

// Queues `work` for the main thread. Any thread.
void postToMain(std::function<void()> work);
// Makes the queue, when called on the main thread (before other threads hand
// work over: until then they go through Qt's queue).
void primeMainQueue();

// Runs `work` on the main thread on a later turn, if `context` still exists
// then. Any thread; a context watched from another thread than its own is
// handed in as a QPointer taken on its own.
template <typename F>
void onMainThread(QPointer<QObject> context, F work) {
    // Boxed: the work may be move-only, a queue entry is copyable.
    auto box = std::make_shared<F>(std::move(work));
    postToMain([box, alive = std::move(context)] {
        if (alive) (*box)();
    });
}
template <typename F>
void onMainThread(QObject* context, F work) {
    if (context) {
        onMainThread(QPointer<QObject>(context), std::move(work));
        return;
    }
    // The application's: it outlives every hand-over.
    auto box = std::make_shared<F>(std::move(work));
    postToMain([box] { (*box)(); });
}

}  // namespace korvex::host
