// The HTTP client: GET requests (and the publisher's POSTs to its daemon) on
// one network thread driving libcurl (net/network_thread.h), with HTTP/2
// over TLS (many requests on one connection) and HTTP/1.1 for plain HTTP, the
// proxies the environment names, and the authorities SSL_CERT_FILE and
// SSL_CERT_DIR add to the system's. A reply that arrived is returned with its
// status; only transport failures throw, as typed errors (net/failure.h).
// Every request is bounded: it fails after a stretch without data, when its
// body flows slower than a floor, past its deadline, and its body is cut one
// byte past the caller's cap. Redirects are followed, ten at most, never
// from HTTPS to anything else.
#pragma once

#include "host/error.h"
#include "model/limits.h"
#include "net/gate.h"
#include "net/reply.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace korvex::net {

class NetworkThread;
struct Transfer;

// A body's floor over its window (model/limits.h).
inline constexpr qint64 slowBytesPerSecond = Limits::floorBytesPerSecond;
inline constexpr std::chrono::milliseconds slowWindow = Limits::floorWindow;

// Ends the requests that were given it, at once, when fired: they fail with
// a cancellation error. For the requests of one job when the job has failed.
// Main thread.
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
    // whole body, on the network thread (the view lasts for the call only);
    // what it throws ends the request with that error.
    std::function<void(qint64 at, QByteArrayView piece)> onBody;
    // Whether the body is also kept in the result; a caller that takes every
    // piece through onBody need not hold the whole of it.
    bool keepBody = true;
    // Holds the body back while shut; it must open again for the request to end.
    Gate* gate = nullptr;
};


class Http {
public:
    Http();
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;
    // Caps the sum of all bodies' speed at this many bytes per second; 0: no cap.
    void setRateLimit(qint64 bytesPerSecond);
    qint64 rateLimit() const { return rateLimit_; }
    // Body bytes received from the network so far (for the speed shown).
    qint64 bytesReceived() const;
    // Ends every request under way, and fails every one asked from now on,
    // as cancelled: for an owner that is going.
    void cancelAll() { all_.fire(); }
    // Holds every download: the requests under way end as held by a pause
    // (what arrived of each stays with its caller, as after a cut), and every
    // request asked until resume() waits for it.
    void pause();
    void resume();
    bool paused() const { return paused_; }
    // Requests without a timeout of their own fail after this long without data.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }
    std::chrono::milliseconds idleTimeout() const { return idleTimeout_; }
    // The slow-transfer floor (for tests; the defaults are the constants above).
    void setRateFloor(qint64 bytesPerSecond, std::chrono::milliseconds window) {
        floorRate_ = bytesPerSecond;
        floorWindow_ = window;
    }

    QCoro::Task<FetchResult> fetch(QUrl url, FetchOptions options = {});
    // A POST of a JSON body straight to a local daemon (never through a
    // proxy), signed in with "user:password"; the body of any answer is
    // kept (a refusal says why in it).
    QCoro::Task<FetchResult> postJson(QUrl url, QByteArray json, QByteArray userAndPassword,
                                      std::chrono::milliseconds timeout);

private:
    struct Pending;
    QCoro::Task<FetchResult> run(Transfer transfer, Cancel* cancel);

    Cancel all_;      // fired by cancelAll()
    Cancel resumed_;  // fired by each resume()
    bool paused_ = false;
    QSet<quint64> underWay_;  // requests running now
    QSet<quint64> heldBack_;  // those ended by the pause

    std::unique_ptr<NetworkThread> thread_;
    QObject context_;  // where results are delivered; gone with this
    bool trustRead_ = false;
    qint64 rateLimit_ = 0;
    std::chrono::milliseconds idleTimeout_{60000};
    qint64 floorRate_ = slowBytesPerSecond;
    std::chrono::milliseconds floorWindow_ = slowWindow;
};

}  // namespace korvex::net
