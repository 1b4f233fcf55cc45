/*
 * Tracks sockets by descriptor and shuts those that must not serve another request. open() records
 * a socket, takenBy() ties it to a request, and released() marks it idle or shuts it. sweep()
 * checks only idle sockets, so it has to run before the next request gets its connection.
 */
#include "net/plain_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::net {

curl_socket_t PlainSockets::open(int family, int type, int protocol) {
    const curl_socket_t socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (socket != CURL_SOCKET_BAD) ports_[socket] = 0;
    return socket;
}

void PlainSockets::closed(curl_socket_t socket) {
    ports_.erase(socket);
    idle_.erase(socket);
    users_.erase(socket);
}

curl_socket_t PlainSockets::takenBy(quint64 id, int localPort) {
    for (auto& [socket, port] : ports_) {
        // Port 0 means not known yet. The kernel's answer is cached here, and while it stays 0 the
        // next call asks again.
        if (port == 0) {
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
            port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        }
        if (port == localPort) {
            idle_.erase(socket);
            users_[socket] = id;
            return socket;
        }
    }
    return CURL_SOCKET_BAD;
}

void PlainSockets::released(curl_socket_t socket, quint64 id, bool keep) {
    const auto user = users_.find(socket);
    // If request 8 has taken the socket since, a late release by request 7 changes nothing.
    if (user == users_.end() || user->second != id) return;
    users_.erase(user);
    // shutdown() ends the traffic but leaves the descriptor open, so its number is not freed for
    // reuse here.
    if (keep) idle_.insert(socket);
    else ::shutdown(socket, SHUT_RDWR);
}

void PlainSockets::sweep() {
    if (idle_.empty()) return;
    // One look at them all.
    sweep_.clear();
    for (const curl_socket_t socket : idle_) sweep_.push_back(pollfd{socket, POLLIN, 0});
    if (::poll(sweep_.data(), sweep_.size(), 0) <= 0) return;
    for (const pollfd& p : sweep_)
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ::shutdown(p.fd, SHUT_RDWR);
            idle_.erase(p.fd);
        }
}

}  // namespace korvex::net
