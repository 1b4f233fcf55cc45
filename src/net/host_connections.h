// How many connections libcurl may open to one host. HTTP/2 needs one (a
// second while the server ends the first with GOAWAY); HTTP/1.1 takes a
// request a connection. While every running transfer goes to a server known
// to multiplex, a host gets two; otherwise transfers waiting for a connection
// the server ended would each open one of their own.
#pragma once

#include "model/limits.h"

#include <QString>
#include <QUrl>

#include <unordered_set>

namespace korvex::net {

// The bounds themselves are Limits' (model/limits.h).
inline constexpr long connectionsPerHost = Limits::connectionsPerHost;
inline constexpr long streamsPerConnection = Limits::streamsPerConnection;

class HostConnections {
public:
    // A transfer to `url` begins; returns whether its server is known to multiplex.
    bool began(const QUrl& url);
    // It ended; `http2`: it went over HTTP/2, so its server multiplexes.
    void ended(const QUrl& url, bool multiplexed, bool http2);
    // The bound to set now.
    long perHost() const { return unmultiplexed_ == 0 ? 2 : connectionsPerHost; }

private:
    static QString originOf(const QUrl& url);
    std::unordered_set<QString> multiplexing_;
    int unmultiplexed_ = 0;  // running transfers to a server not (yet) known to multiplex
};

}  // namespace korvex::net
