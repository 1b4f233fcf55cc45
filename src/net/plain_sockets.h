// The sockets of plain HTTP/1.1 connections, made by us so that each is known:
// libcurl says which connection a request takes only by its local port. A
// connection an answer left unread bytes on (or both framings) is never used
// again, and one kept between requests that the server has sent anything on
// since (bytes no request asked for, or its close) is shut before libcurl
// hands it to the next request. Network thread only.
#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <QtGlobal>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvex::net {

class PlainSockets {
public:
    // A socket libcurl asked for: made close-on-exec, and recorded.
    curl_socket_t open(int family, int type, int protocol);
    void closed(curl_socket_t socket);
    // The request `id` goes on the connection with this local port: its socket.
    curl_socket_t takenBy(quint64 id, int localPort);
    // The request `id` ended on `socket`; `keep`: its connection may serve
    // another (else it is shut). A socket taken meanwhile by another is left.
    void released(curl_socket_t socket, quint64 id, bool keep);
    // Shuts the kept connections the server has sent something on since.
    void sweep();

private:
    std::unordered_map<curl_socket_t, int> ports_;       // by local port, once known
    std::unordered_set<curl_socket_t> idle_;             // kept between requests
    std::unordered_map<curl_socket_t, quint64> users_;   // the request each one was last taken by
    std::vector<pollfd> sweep_;                          // sweep()'s, kept for its capacity
};

}  // namespace korvex::net
