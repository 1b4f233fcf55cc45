// The thread that drives every transfer of one client through libcurl's
// multi interface: requests come in through a queue, the thread waits in
// curl_multi_poll (woken by curl_multi_wakeup), bodies go to their callers'
// handlers on this thread, and each outcome goes back to the caller's thread
// as a queued call. No curl_multi_* function is called from a curl callback.
// Every bound of a request is held here: its body's cap (counted as the body
// arrives: libcurl's own only checks an announced length), its head's size,
// the Range rule, the idle time, the slow-transfer floor and the deadline;
// and the speed cap is one allowance for all its transfers.
#pragma once

#include "host/error.h"
#include "net/reply.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvex::net {

class Gate;
class Trust;
struct Running;

// One request, as the client hands it over.
struct Transfer {
    QUrl url;
    QByteArray postJson;  // a POST of this body when not empty (the publisher's daemon)
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray basicAuth;   // "user:password"
    bool directly = false;  // never through a proxy
    qint64 from = 0;        // asks for the body from here on (a Range request)
    qint64 maxBytes = -1;   // the body is cut one byte past this (-1: no cap)
    bool keepBody = true;
    bool anyStatus = false;  // the body of any answer is taken, not only of a 200 (the daemon's errors)
    std::chrono::milliseconds idle{60000};  // without data this long it fails
    std::chrono::milliseconds deadline{0};  // whole within this (0: no limit)
    qint64 floorRate = 0;                   // under this many bytes a second over floorWindow, it fails
    std::chrono::milliseconds floorWindow{60000};
    Gate* gate = nullptr;  // holds the body back while shut
    // Hears the body as it is taken, with its offset in the whole (this
    // thread); what it throws ends the transfer with that error.
    std::function<void(qint64 at, const char* data, qint64 size)> onBody;
};

// What came back.
struct Outcome {
    std::optional<Error> error;  // a transport failure; else the reply
    FetchResult reply;
};

class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Starts a transfer; `done` is called with its outcome on the main
    // thread, never after `context` (a main-thread object) is gone. Returns
    // its number.
    quint64 start(Transfer transfer, QObject* context, std::function<void(Outcome)> done);
    // Ends it at once, as cancelled (one already done is left as it is).
    void cancel(quint64 id);
    // Caps the sum of all bodies at this many bytes a second (0: no cap).
    void setRateLimit(qint64 bytesPerSecond);
    // The authorities trusted beyond the system's, for connections made from now on.
    void setTrust(std::shared_ptr<const Trust> trust);
    // Body bytes received from the network so far, every transfer's (read
    // from any thread).
    qint64 bytesReceived() const { return received_.load(std::memory_order_relaxed); }

private:
    struct Command {
        enum Kind { begin, end, resume, setRate, setTrust } kind;
        quint64 id = 0;
        std::shared_ptr<Running> running{};
        qint64 rate = 0;
        std::shared_ptr<const Trust> trust{};
    };
    class Loop;
    friend class Loop;
    void post(Command command);

    std::unique_ptr<Loop> loop_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    quint64 nextId_ = 1;
    std::atomic<qint64> received_{0};
    std::thread thread_;
};

}  // namespace korvex::net
