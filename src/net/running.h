// A transfer while it runs: owned by the network thread's loop and touched on
// its thread only. Its phase is one value, changed in one place (enter); the
// head it reads, the time it is held to and what it took are kept beside it.
#pragma once

#include "net/head_reader.h"
#include "net/network_thread.h"
#include "net/time_bounds.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QPointer>

#include <functional>
#include <optional>

namespace korvex::net {

struct Running {
    enum class Phase {
        waiting,  // for its connection: no silence of the server's yet
        asked,    // the request went; a head (a redirect's, an interim one's, the last) is read
        body,     // the last head is whole and its body taken
        refused,  // the last head is whole, and its body not taken: read and dropped up to a limit
        held,     // the body paused, by a consumer that fell behind or by the speed cap
    };
    Phase phase() const { return phase_; }
    // The one place the phase changes.
    void enter(Phase next) { phase_ = next; }
    // The server is not the one keeping it waiting.
    bool waitingOnThisSide() const { return phase_ == Phase::waiting || phase_ == Phase::held; }

    quint64 id = 0;
    Transfer t;
    std::function<void(Outcome)> done;
    QPointer<QObject> context;  // done is not called once it has gone
    void* loop = nullptr;  // the loop it runs in, for its callbacks
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errors[CURL_ERROR_SIZE] = {};
    QByteArray url, range, userpwd;
    int retries = 0;  // asked again after the server ended it unanswered
    curl_socket_t socket = CURL_SOCKET_BAD;  // plain HTTP's connection, once the request goes
    bool multiplexed = false;  // its server was known to speak HTTP/2 when it began
    long connectStatus = 0;    // the proxy's answer to CONNECT, 0 when none was asked

    HeadReader head;
    TransferClock clock;
    qint64 bodyFrom = 0;  // where the taken body starts in the whole

    // The body.
    qint64 size = 0;
    qint64 discarded = 0;
    QByteArray body;
    bool pacedTurn = false;  // resumed in its turn by the speed cap
    qint64 pending = 0;      // the piece a pause kept back

    // Why it ended on this side, when it did: a body past its cap, a refused
    // body past its limit, or a fault found here.
    bool oversize = false;
    bool stopped = false;
    std::optional<Error> error;

    explicit Running(qint64 nowMs) : clock(nowMs) {}
    ~Running() {
        if (headers) curl_slist_free_all(headers);
    }

private:
    Phase phase_ = Phase::waiting;
};

}  // namespace korvex::net
