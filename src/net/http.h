// HTTP GET on long-lived access managers, with one request path:
// the body into memory (manifests, signatures), to a caller's handler as it
// arrives (chunks), or straight into a file (whole files, packages). A reply that arrived
// is returned with its status; only transport failures throw. Every request is
// bounded: it fails after a stretch without data, it fails when its body flows
// slower than a floor, and a caller can cap its body and its total time.
// Redirects are followed here, for either client, by one rule.
#pragma once

#include "cdc/digest.h"
#include "host/error.h"
#include "net/plain_http.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvex::net {

// A body arriving slower than this, averaged over slowWindow, fails like a
// stall: a server dripping a byte now and then would otherwise hold the run,
// and the data folder's lock, for ever.
inline constexpr qint64 slowBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds slowWindow{60000};

// Ends the requests that were given it, at once, when fired: they fail with
// a cancellation error. For the requests of one job when the job has failed.
class Cancel : public QObject {
    Q_OBJECT
public:
    void fire() {
        fired_ = true;
        emit fired();
    }
    bool hasFired() const { return fired_; }
signals:
    void fired();

private:
    bool fired_ = false;
};

// Holds back the bodies of the requests given it while shut: nothing more is
// read from them, so the connection's buffer fills and the server waits,
// until it opens again. For a caller whose consumer has fallen behind.
class Gate : public QObject {
    Q_OBJECT
public:
    void shut() { shut_ = true; }
    void open() {
        if (!shut_) return;
        shut_ = false;
        emit opened();
        for (const std::coroutine_handle<> waiter : std::exchange(waiters_, {}))
            QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    bool isShut() const { return shut_; }
    // `co_await gate.opening()` resumes on a later turn of the loop once the
    // gate has opened (it may be shut again by then).
    struct Opening {
        Gate* gate;
        bool await_ready() const noexcept { return !gate->shut_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Opening opening() { return Opening{this}; }
signals:
    void opened();

private:
    bool shut_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

struct FetchOptions {
    bool ignoreCache = false;
    std::chrono::milliseconds timeout{0};   // without data this long it fails; 0: the client's idle timeout
    std::chrono::milliseconds deadline{0};  // the whole request ends within this; 0: no deadline
    qint64 maxBytes = -1;                   // a longer body is cut after maxBytes + 1 bytes; -1: no cap
    QList<QPair<QByteArray, QByteArray>> headers;
    Cancel* cancel = nullptr;  // ends the request when fired
    // Asks for the body from this offset on (a Range request): a 206 whose
    // Content-Range carries on exactly there to the end of a body of maxBytes
    // is taken as the rest, a 200 as the whole body; any other 206 is refused.
    qint64 from = 0;
    // Hears each piece of a taken body as it arrives, with its offset in the
    // whole body (main thread; the view lasts for the call only).
    std::function<void(qint64 at, QByteArrayView piece)> onBody;
    // Whether the body is also kept in the result; a caller that takes every
    // piece through onBody need not hold the whole of it.
    bool keepBody = true;
    // Holds the body back while shut; it must open again for the request to end.
    Gate* gate = nullptr;
};

struct FetchResult {
    int status = -1;  // -1: not an HTTP reply
    QByteArray body;  // only for status 200, or the rest of it for a 206 taken; empty unless kept
    qint64 size = 0;  // bytes of that body taken, kept or not
    qint64 from = 0;  // where the body starts in the whole: FetchOptions::from for a 206
    bool oversize = false;  // the body was longer than maxBytes and was cut
    QByteArray contentRange;  // of a 206, as the server sent it (not to be shown unfiltered)
};

class Pace;

class Http {
public:
    Http();
    ~Http();
    // Caps the sum of all bodies' speed at this many bytes per second; 0: no
    // cap. Only while no request is under way: each reads through the cap.
    void setRateLimit(qint64 bytesPerSecond);
    qint64 rateLimit() const;
    // Requests without a timeout of their own fail after this long without data.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }
    // The slow-transfer floor (for tests; the defaults are the constants above).
    void setRateFloor(qint64 bytesPerSecond, std::chrono::milliseconds window) {
        floorRate_ = bytesPerSecond;
        floorWindow_ = window;
    }

    QCoro::Task<FetchResult> fetch(QUrl url, FetchOptions options = {});

private:
    // One request; a redirect's target, when it names one, goes to `next`.
    QCoro::Task<FetchResult> fetchOnce(QUrl url, const FetchOptions& options, QUrl* next);
    // Qt 6.4 opens at most six connections to a host per manager (a setting
    // only from 6.5): two long-lived managers let eight transfers run side by
    // side, one connection each. A request goes to the less busy one.
    struct Manager {
        AccessManager nam;
        int active = 0;
    };
    Manager& pick();
    Manager managers_[2];
    std::unique_ptr<Pace> pace_;
    // The authorities this client trusts: the system's and those the
    // environment names; read before its first HTTPS request.
    std::optional<QSslConfiguration> tls_;
    std::chrono::milliseconds idleTimeout_{60000};
    qint64 floorRate_ = slowBytesPerSecond;
    std::chrono::milliseconds floorWindow_ = slowWindow;
};

// The error of a request ended by its Cancel.
Error cancelled(const QUrl& url);
// The error a caller raises for a reply whose status is not 200.
Error badServerResponse(const QUrl& url, int status);
// The error a caller raises for a body longer than the entry it should hold.
Error replyTooLarge(const QUrl& url, qint64 limit);
// A 206 that does not carry on where it was asked to.
Error wrongPart(const QUrl& url, const QByteArray& contentRange);
// A body whose pieces do not follow each other.
Error outOfOrder();
// No address to ask at all.
Error noAddress();

}  // namespace korvex::net
