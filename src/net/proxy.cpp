/*
 * Works out which proxy URL applies to a request, or an empty string for none. proxyFor() takes a
 * fresh snapshot of the environment on each call and hands it to proxyFrom(), which tests the
 * bypass list first and only then goes through the proxy variables.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstring>

namespace korvex::net {
namespace {

QString variable(const char* name) { return qEnvironmentVariable(name).trimmed(); }

// Whether `host`, an address, is in the network `entry` ("10.0.0.0/8").
bool inNetwork(const QString& host, const QString& entry) {
    const QStringList parts = entry.split(QLatin1Char('/'));
    unsigned char address[16], network[16];
    const int family = host.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
    // The host decides the family, so a host name, or an entry of the other family, fails to parse
    // and does not match.
    if (::inet_pton(family, host.toLatin1().constData(), address) != 1 ||
        ::inet_pton(family, parts[0].toLatin1().constData(), network) != 1)
        return false;
    const int bits = family == AF_INET6 ? 128 : 32;
    bool ok = true;
    const int prefix = parts.size() > 1 ? parts[1].toInt(&ok) : bits;
    if (!ok || prefix < 0 || prefix > bits) return false;
    for (int i = 0; i < prefix; ++i) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
        if ((address[i / 8] & mask) != (network[i / 8] & mask)) return false;
    }
    return true;
}

// Whether no_proxy's list names the host: "*", the host itself, a domain
// it ends in ("example.com" or ".example.com"), or a network it is in.
bool bypassed(const QString& host, const ProxyVariables& vars) {
    QString list = vars.no.trimmed();
    if (list.isEmpty()) list = vars.noUpper.trimmed();
    const QString h = host.toLower();
    for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*")) return true;
        if (entry.startsWith(QLatin1Char('.'))) entry.remove(0, 1);
        if (entry.isEmpty()) continue;
        // The dot put before the entry keeps "example.com" from matching "badexample.com".
        if (h == entry || h.endsWith(QLatin1Char('.') + entry) || inNetwork(h, entry)) return true;
    }
    return false;
}

}  // namespace

ProxyVariables ProxyVariables::fromEnvironment() {
    // Filled by position, so the order must follow the struct's members; all are QStrings, and a
    // swap would still compile.
    return ProxyVariables{variable("http_proxy"), variable("https_proxy"), variable("HTTPS_PROXY"), variable("all_proxy"),
                          variable("ALL_PROXY"),  variable("no_proxy"),    variable("NO_PROXY")};
}

QString proxyFor(const QUrl& url) { return proxyFrom(url, ProxyVariables::fromEnvironment()); }

QString proxyFrom(const QUrl& url, const ProxyVariables& vars) {
    if (bypassed(url.host(), vars)) return {};
    const bool https = url.scheme() == QLatin1String("https");
    QString proxy = (https ? vars.https : vars.http).trimmed();
    if (proxy.isEmpty() && https) proxy = vars.httpsUpper.trimmed();
    // Each fallback is read only while the value is still blank, so a scheme's own variable wins
    // over the general ones.
    if (proxy.isEmpty()) proxy = vars.all.trimmed();
    if (proxy.isEmpty()) proxy = vars.allUpper.trimmed();
    // As libcurl reads it: a proxy named without a scheme speaks HTTP.
    if (!proxy.isEmpty() && !proxy.contains(QLatin1String("://"))) proxy.prepend(QLatin1String("http://"));
    return proxy;
}

}  // namespace korvex::net
