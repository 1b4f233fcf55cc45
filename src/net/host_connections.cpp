#include "net/host_connections.h"

namespace korvex::net {

QString HostConnections::originOf(const QUrl& url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

bool HostConnections::began(const QUrl& url) {
    const bool known = multiplexing_.contains(originOf(url));
    if (!known) ++unmultiplexed_;
    return known;
}

void HostConnections::ended(const QUrl& url, bool multiplexed, bool http2) {
    if (!multiplexed) --unmultiplexed_;
    if (http2) multiplexing_.insert(originOf(url));
}

}  // namespace korvex::net
