#include "host/write_behind.h"

#include "host/main_thread.h"

#include "host/files.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace korvex::host {

WriteBehind::WriteBehind(qint64 maxWaiting) : maxWaiting_(maxWaiting) {}

WriteBehind::~WriteBehind() { writer_.drop(); }

qint64 WriteBehind::weight(const QByteArray& bytes) { return std::max<qint64>(bytes.size(), 4096); }

QCoro::Task<> WriteBehind::put(QString path, QByteArray bytes) {
    const qint64 w = weight(bytes);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (failure_) co_return;
            // An empty queue takes any file: one larger than the bound still goes.
            if (waiting_ == 0 || waiting_ + w <= maxWaiting_) {
                waiting_ += w;
                break;
            }
            wanted_ = true;
        }
        Wait wait{this};
        co_await wait;
    }
    writer_.submit([this, path = std::move(path), bytes = std::move(bytes), w]() mutable {
        std::optional<WriteFailed> failed;
        bool skip;
        {
            std::lock_guard lock(mutex_);
            skip = failure_.has_value();
        }
        if (!skip) {
            try {
                writeCheckedFile(path, bytes);
            } catch (...) {
                failed = WriteFailed{path, errorOf(std::current_exception())};
            }
        }
        bytes = QByteArray();  // let go of the memory before the room is given back
        std::lock_guard lock(mutex_);
        waiting_ -= w;
        if (failed && !failure_) failure_ = std::move(failed);
        // Waiting tasks hear of it only now and then: at room for a good part
        // of the bound again, at the end, at a failure.
        if (wanted_ && (waiting_ <= maxWaiting_ / 2 || waiting_ == 0 || failure_)) {
            wanted_ = false;
            onMainThread(&context_, [this] { wakeAll(); });
        }
    });
}

std::optional<WriteBehind::WriteFailed> WriteBehind::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

QCoro::Task<std::optional<WriteBehind::WriteFailed>> WriteBehind::finish() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_ == 0) co_return failure_;
            wanted_ = true;
        }
        Wait wait{this};
        co_await wait;
    }
}

void WriteBehind::wakeAll() {
    // Each on a later turn of the loop, not inside this call: a task resumed
    // here could end and take this object with it.
    for (const std::coroutine_handle<> handle : std::exchange(waiters_, {}))
        onMainThread(nullptr, [handle] { handle.resume(); });
}

}  // namespace korvex::host
