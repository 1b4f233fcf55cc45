// Which proxy names a request, from variables anyone may set: the input is
// split at NUL bytes into the host, http_proxy, https_proxy, all_proxy and
// no_proxy. The rule never crashes, names a proxy only with a scheme, and a
// host that no_proxy names by "*" or exactly goes directly.
#include "net/proxy.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split('\0');
    auto part = [&](qsizetype i) { return QString::fromUtf8(parts.value(i)); };
    korvex::net::ProxyVariables vars;
    vars.http = part(1);
    vars.https = part(2);
    vars.all = part(3);
    vars.no = part(4);
    for (const char* scheme : {"http", "https"}) {
        QUrl url;
        url.setScheme(QString::fromLatin1(scheme));
        url.setHost(part(0));
        url.setPath(QStringLiteral("/manifest.json"));
        const QString proxy = korvex::net::proxyFrom(url, vars);
        if (!proxy.isEmpty() && !proxy.contains(QLatin1String("://"))) std::abort();
        const QString host = url.host().toLower();
        const bool named = vars.no.trimmed() == QLatin1String("*") || (!host.isEmpty() && vars.no.trimmed().toLower() == host);
        if (named && !proxy.isEmpty()) std::abort();
    }
    return 0;
}
