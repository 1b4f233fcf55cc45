// Files written behind the caller: put() hands over a checked file's bytes and
// returns while one background thread writes them (writeCheckedFile), so that
// thousands of small files are not each a round trip to a worker and back.
// What waits to be written is bounded; the first failed write stops the rest
// and is kept for finish().
#pragma once

#include "host/error.h"
#include "host/workers.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <mutex>
#include <optional>
#include <vector>

namespace korvex::host {

class WriteBehind {
public:
    // Each file counts as at least a page against the bound: a queue of
    // empty files stays short too.
    explicit WriteBehind(qint64 maxWaiting);
    // What is still queued is dropped (the files were never counted as
    // written); a write under way ends first.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Queues the file; waits first while the queue is full. After a failure
    // nothing more is written.
    QCoro::Task<> put(QString path, QByteArray bytes);
    struct WriteFailed {
        QString path;
        Error error;
    };
    // The first write that failed, if one has.
    std::optional<WriteFailed> failure() const;
    // Waits until every queued file is written; the first failure, if any.
    QCoro::Task<std::optional<WriteFailed>> finish();

private:
    static qint64 weight(const QByteArray& bytes);
    // Resumes every waiting task; each checks again.
    void wakeAll();
    struct Wait {
        WriteBehind* owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };

    const qint64 maxWaiting_;
    mutable std::mutex mutex_;
    qint64 waiting_ = 0;       // weight of what is queued or being written
    bool wanted_ = false;      // a task waits for room or for the end
    std::optional<WriteFailed> failure_;
    std::vector<std::coroutine_handle<>> waiters_;  // main thread only
    QObject context_;          // where the writer's wake-up is delivered; gone with this
    Workers writer_{1};        // last: stopped before anything it uses goes
};

}  // namespace korvex::host
