// The proxy the environment names for a request, as libcurl reads it:
// http_proxy (lower case only), https_proxy or HTTPS_PROXY, all_proxy or
// ALL_PROXY, unless no_proxy or NO_PROXY names the host. libcurl uses the
// proxy itself; this only says which one it was, when one fails (as a URL,
// "http://" put before one named without a scheme).
#pragma once

#include <QString>
#include <QUrl>

namespace korvex::net {

// The variables a proxy is read from, as the environment holds them.
struct ProxyVariables {
    QString http, https, httpsUpper, all, allUpper, no, noUpper;
    static ProxyVariables fromEnvironment();
};

// Empty when a request to `url` goes directly.
QString proxyFor(const QUrl& url);
// The same rule, on variables given (pure).
QString proxyFrom(const QUrl& url, const ProxyVariables& vars);

}  // namespace korvex::net
