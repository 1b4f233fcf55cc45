#include "host/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvex::host {
namespace {

class MainQueue : public QObject {
public:
    MainQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) return;
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    }
    bool usable() const { return notifier_ != nullptr; }

    void post(std::function<void()> work) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            wake = !signalled_;
            signalled_ = true;
        }
        if (wake) {
            const std::uint64_t one = 1;
            while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }

private:
    void drain() {
        std::uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::deque<std::function<void()>> batch;
        {
            const std::lock_guard lock(mutex_);
            batch.swap(queue_);
            signalled_ = false;
        }
        for (std::function<void()>& work : batch) {
            try {
                work();
            } catch (...) {
                // A hand-over that fails is its own business: the rest still run.
            }
        }
    }

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool signalled_ = false;
};

// Made on the main thread, where its notifier must live, and kept to the end.
std::atomic<MainQueue*> made{nullptr};
MainQueue* queue() {
    static std::once_flag once;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    if (QThread::currentThread() == app->thread()) std::call_once(once, [] { made = new MainQueue; });
    return made.load();
}

}  // namespace

void primeMainQueue() { queue(); }

void postToMain(std::function<void()> work) {
    MainQueue* q = queue();
    if (q && q->usable()) {
        q->post(std::move(work));
        return;
    }
    // Before the queue is made (a first hand-over from another thread), or
    // without a descriptor for it: Qt's own queue.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace korvex::host

#ifdef KORVEX_TSAN
// Under ThreadSanitizer only: Qt starts a process with clone(CLONE_VM |
// CLONE_VFORK), and the child, running in this process's memory until it
// execs, changes ThreadSanitizer's record of the thread that started it, so
// that later locks seem not to order anything. Started as a plain fork, the
// child keeps its changes to itself.
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list more;
    va_start(more, arg);
    pid_t* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    pid_t* childTid = va_arg(more, pid_t*);
    va_end(more);
    using Real = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD)) flags &= ~(CLONE_VM | CLONE_VFORK);
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif
