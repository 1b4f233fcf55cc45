#include "net/curl_errors.h"

#include "model/visible_text.h"
#include "net/failure.h"
#include "net/proxy.h"
#include "net/trust.h"

#include <openssl/x509_vfy.h>

namespace korvex::net {
namespace {

TlsProblem tlsProblemOf(long verifyResult) {
    switch (verifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return TlsProblem::selfSigned;
    case X509_V_ERR_CERT_HAS_EXPIRED: return TlsProblem::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return TlsProblem::notYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return TlsProblem::unknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH: return TlsProblem::otherName;
    default: return TlsProblem::other;
    }
}

}  // namespace

Error errorFor(const Running& r, CURLcode code, long verify, const Trust* trust) {
    const QString words = withoutCredentials(QString::fromUtf8(r.errors[0] ? r.errors : curl_easy_strerror(code)).trimmed());
    const QString proxy = proxyFor(r.t.url);
    const QUrl& url = r.t.url;
    auto proxyFailure = [&] {
        // Named by the proxy: that is what the player can change.
        // (Its own address as written: one whose password holds "@" is no URL to Qt.)
        Error e = failure(Failure::proxy, QUrl());
        e.where = withoutCredentials(proxy);
        e.words = url.toString(QUrl::RemoveUserInfo) + QStringLiteral(": ") + words;
        return e;
    };
    auto withWords = [&](Failure kind) {
        Error e = failure(kind, url);
        e.words = words;
        return e;
    };
    const bool direct = r.t.directly || proxy.isEmpty();
    // A proxy that would not open the tunnel refused the request.
    if (!proxy.isEmpty() && r.connectStatus != 0 && r.connectStatus != 200) return proxyFailure();
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return proxyFailure();
    case CURLE_COULDNT_RESOLVE_HOST: return withWords(Failure::refused);
    case CURLE_COULDNT_CONNECT: return direct ? withWords(Failure::refused) : proxyFailure();
    case CURLE_OPERATION_TIMEDOUT: return timedOut(url, r.t.idle.count(), false);
    case CURLE_PARTIAL_FILE: return cutShort(url, r.size, r.head.length().value_or(-1));
    case CURLE_GOT_NOTHING: return cutShort(url, 0, -1);
    case CURLE_TOO_MANY_REDIRECTS: {
        Error e = failure(Failure::redirectRefused, url);
        e.limit = maxRedirects;
        return e;
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (r.head.sawRedirect() || (r.head.status() >= 300 && r.head.status() < 400)) {
            Error e = failure(Failure::redirectRefused, url);
            e.reason = 1;
            return e;
        }
        return badReply(url, BadReply::notHttp, words);
    case CURLE_WEIRD_SERVER_REPLY:
        // libcurl reads a length before the header reaches us.
        if (words.contains(QLatin1String("Content-Length"), Qt::CaseInsensitive)) return badReply(url, BadReply::badLength, words);
        return badReply(url, BadReply::notHttp, words);
    case CURLE_BAD_CONTENT_ENCODING: return badReply(url, BadReply::unknownCoding, words);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        // Authorities named that could not be read: that is the cause to name.
        if (const std::optional<RefusedTrust> bad = trust ? trust->refused() : std::nullopt) {
            Error e = tlsRefused(url, TlsProblem::trustRefused, bad->path);
            e.count = static_cast<qint64>(bad->why);
            e.limit = bad->most;
            return e;
        }
        return tlsRefused(url, words.contains(QLatin1String("subject name"), Qt::CaseInsensitive) ? TlsProblem::otherName : tlsProblemOf(verify), words);
    case CURLE_SSL_CONNECT_ERROR:
        if (verify != X509_V_OK) return tlsRefused(url, tlsProblemOf(verify), words);
        return direct ? withWords(Failure::reset) : proxyFailure();
    case CURLE_RECV_ERROR:
        if (words.contains(QLatin1String("chunked-encoding"), Qt::CaseInsensitive)) return badReply(url, BadReply::badChunking, words);
        // Mid-head or mid-framing, the server closed: the answer is cut short.
        if (r.clock.received() > 0 && (!r.head.whole() || r.head.chunked())) return cutShort(url, r.size, r.head.length().value_or(-1));
        return withWords(Failure::reset);
    default: return withWords(Failure::reset);
    }
}

}  // namespace korvex::net
