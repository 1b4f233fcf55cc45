/*
 * Runs every request as a coroutine that sleeps until the network thread's outcome comes back.
 * fetch() and postJson() each fill a Transfer and pass it to run(), which waits out a pause,
 * starts the transfer, suspends on a Pending, then returns the reply or throws the error. pause()
 * and run() share two sets of ids: one says what to cancel, the other lets a woken run() tell a
 * pause from a cancellation.
 */
#include "net/http.h"

#include "host/main_thread.h"
#include "host/workers.h"

#include "model/rate_limit.h"
#include "net/failure.h"
#include "net/network_thread.h"
#include "net/trust.h"

#include <coroutine>
#include <optional>

namespace korvex::net {

// Meeting point of the delivery callback and the suspended coroutine, in either order: an outcome
// already there skips the suspension, otherwise the callback resumes the stored handle. The
// outcome is moved out, so it can be awaited once.
struct Http::Pending {
    std::optional<Outcome> outcome;
    std::coroutine_handle<> waiter;

    struct Wait {
        std::shared_ptr<Pending> p;
        bool await_ready() const noexcept { return p->outcome.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { p->waiter = handle; }
        Outcome await_resume() { return std::move(*p->outcome); }
    };
};

Http::Http() : thread_(std::make_unique<NetworkThread>()) { host::primeMainQueue(); }

Http::~Http() = default;

void Http::setRateLimit(qint64 bytesPerSecond) {
    rateLimit_ = std::max<qint64>(bytesPerSecond, 0);
    thread_->setRateLimit(rateLimit_);
}

QCoro::Task<FetchResult> Http::fetch(QUrl url, FetchOptions options) {
    // Thrown inside a coroutine, so the caller meets these at its co_await, not at the call.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) throw failure(Failure::badAddress, url);
    if (options.cancel && options.cancel->hasFired()) throw cancelled(url);
    Transfer t;
    t.url = url;
    t.headers = options.headers;
    if (options.ignoreCache) {
        bool named = false;
        for (const auto& [name, value] : options.headers) named |= name.compare("Cache-Control", Qt::CaseInsensitive) == 0;
        if (!named) t.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
        t.headers.append({QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache")});
    }
    t.from = options.from;
    t.maxBytes = options.maxBytes;
    t.keepBody = options.keepBody;
    t.idle = options.timeout.count() > 0 ? options.timeout : idleTimeout_;
    t.deadline = options.deadline;
    // Under a speed cap the floor is lowered with it: the cap is shared by
    // every transfer.
    t.floorRate = slowFloor(floorRate_, rateLimit_);
    t.floorWindow = floorWindow_;
    t.gate = options.gate;
    if (options.onBody)
        t.onBody = [onBody = std::move(options.onBody)](qint64 at, const char* data, qint64 size) {
            onBody(at, QByteArrayView(data, size));
        };
    co_return co_await run(std::move(t), options.cancel);
}

QCoro::Task<FetchResult> Http::postJson(QUrl url, QByteArray json, QByteArray userAndPassword,
                                        std::chrono::milliseconds timeout) {
    Transfer t;
    t.url = url;
    t.postJson = std::move(json);
    t.basicAuth = std::move(userAndPassword);
    t.directly = true;
    t.anyStatus = true;
    // Bounds the silence, not the whole exchange; floorRate stays 0 here, so a slow answer is not
    // cut.
    t.idle = timeout;
    co_return co_await run(std::move(t), nullptr);
}

qint64 Http::bytesReceived() const { return thread_->bytesReceived(); }

void Http::pause() {
    if (paused_) return;
    paused_ = true;
    for (const quint64 id : std::as_const(underWay_)) {
        // Marked before the coroutine can wake. cancel() only queues a command, so underWay_ does
        // not change during this loop.
        heldBack_.insert(id);
        thread_->cancel(id);
    }
}

void Http::resume() {
    if (!paused_) return;
    // Cleared before the signal, since each woken run() tests paused_ again and would otherwise go
    // back to waiting.
    paused_ = false;
    resumed_.fire();
}

QCoro::Task<FetchResult> Http::run(Transfer transfer, Cancel* cancel) {
    if (all_.hasFired()) throw cancelled(transfer.url);
    // Paused: the request waits, as one waiting for a connection would.
    while (paused_ && !all_.hasFired() && !(cancel && cancel->hasFired())) {
        host::Wakeup wakeup;
        const QMetaObject::Connection woken = QObject::connect(&resumed_, &Cancel::fired, &context_, [&wakeup] { wakeup.wake(); });
        const QMetaObject::Connection ended = QObject::connect(&all_, &Cancel::fired, &context_, [&wakeup] { wakeup.wake(); });
        QMetaObject::Connection given;
        if (cancel) given = QObject::connect(cancel, &Cancel::fired, &context_, [&wakeup] { wakeup.wake(); });
        co_await wakeup.next();
        // The lambdas refer to this round's wakeup, so they must be disconnected before it goes
        // out of scope.
        QObject::disconnect(woken);
        QObject::disconnect(ended);
        QObject::disconnect(given);
    }
    if (all_.hasFired() || (cancel && cancel->hasFired())) throw cancelled(transfer.url);
    // Read before the first HTTPS request that needs them, once: parsing a
    // bundle costs a start over plain HTTP time for nothing.
    if (!trustRead_ && transfer.url.scheme() == QLatin1String("https")) {
        trustRead_ = true;
        // Queued ahead of the start() below and taken in order, so this first request already has
        // the authorities.
        thread_->setTrust(Trust::fromEnvironment());
    }
    // Copied because the transfer is moved away, and the errors below still need the address.
    const QUrl url = transfer.url;
    auto pending = std::make_shared<Pending>();
    const quint64 id = thread_->start(std::move(transfer), &context_, [pending](Outcome outcome) {
        pending->outcome = std::move(outcome);
        if (pending->waiter) pending->waiter.resume();
    });
    QMetaObject::Connection cancelling;
    if (cancel) cancelling = QObject::connect(cancel, &Cancel::fired, &context_, [this, id] { thread_->cancel(id); });
    const QMetaObject::Connection ending = QObject::connect(&all_, &Cancel::fired, &context_, [this, id] { thread_->cancel(id); });
    // Named, not a temporary of the co_await: GCC 12 destroys those twice.
    Pending::Wait waiting{pending};
    underWay_.insert(id);
    Outcome out = co_await waiting;
    underWay_.remove(id);
    QObject::disconnect(cancelling);
    QObject::disconnect(ending);
    // remove() comes first so that the id is dropped whatever the outcome: a transfer that
    // finished before the pause reached it keeps its reply or its own error.
    if (heldBack_.remove(id) && out.error && failureOf(*out.error) == Failure::cancelled) throw heldByPause(url);
    if (out.error) {
        // The user name and password are left out, so they do not end up in an error's text.
        if (out.error->kind == ErrorKind::network && out.error->where.isEmpty()) out.error->where = url.toString(QUrl::RemoveUserInfo);
        throw *out.error;
    }
    co_return std::move(out.reply);
}

}  // namespace korvex::net
