// The one way work crosses to the main thread. The rule of threads, for the
// whole launcher: the main thread owns the Updater, the window, every
// coroutine of a run and every object they touch; the network thread owns
// libcurl and hands each piece of a body to whoever asked for it (a sink)
// to be stored, never doing a sink's disk work itself; workers and lanes
// take the work given them and hand their results back through this helper
// only. A hand-over runs on a later turn of the main loop, never inside the
// caller, and not at all once its context has gone.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>

#ifdef KORVEX_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace korvex::host {

// Qt's event queue locks with futexes of its own, which ThreadSanitizer does
// not see: each hand-over says to it what the queue guarantees, that
// everything before the post happens before the work runs.
inline void handingOver([[maybe_unused]] void* token) {
#ifdef KORVEX_TSAN
    __tsan_release(token);
#endif
}
inline void takingOver([[maybe_unused]] void* token) {
#ifdef KORVEX_TSAN
    __tsan_acquire(token);
#endif
}

// Runs `work` on the main thread on a later turn, if `context` (the
// application when null) still exists then. Any thread.
template <typename F>
void onMainThread(QObject* context, F work) {
    auto box = std::make_shared<F>(std::move(work));
    handingOver(box.get());
    if (!context) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [box] {
                takingOver(box.get());
                (*box)();
            },
            Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        context,
        [box, alive = QPointer<QObject>(context)] {
            takingOver(box.get());
            if (alive) (*box)();
        },
        Qt::QueuedConnection);
}

}  // namespace korvex::host
