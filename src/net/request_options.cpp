#include "net/request_options.h"

#include "net/curl_errors.h"
#include "net/head_rules.h"
#include "net/trust.h"

namespace korvex::net {
namespace {

int onSslContext(CURL*, void* context, void* trust) {
    static_cast<const Trust*>(trust)->addTo(context);
    return CURLE_OK;
}

// What goes out beside the request line: never a coding of the body (a digest
// is of the stored bytes), and no header that could smuggle another.
void setHeaders(Running& r) {
    CURL* easy = r.easy;
    r.headers = curl_slist_append(r.headers, "Accept-Encoding: identity");
    for (const auto& [name, value] : r.t.headers)
        if (isToken(name) && !value.contains('\r') && !value.contains('\n'))
            r.headers = curl_slist_append(r.headers, (name + ": " + value).constData());
    if (!r.t.postJson.isEmpty()) {
        r.headers = curl_slist_append(r.headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.t.postJson.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.t.postJson.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.headers);
    if (!r.t.basicAuth.isEmpty()) {
        r.userpwd = r.t.basicAuth;
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERPWD, r.userpwd.constData());
    }
}

}  // namespace

void setRequestOptions(Running& r, const Trust* trust, long bufferSize) {
    CURL* easy = r.easy;
    const bool https = r.t.url.scheme() == QLatin1String("https");
    r.url = r.t.url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, r.url.constData());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r.errors);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects: never from HTTPS to anything else, never to another kind of URL.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    // HTTP/2 over TLS only: Debian's libcurl 7.88 fails a reused HTTP/2
    // connection without it (curl's issue 10634, mended in 8.0).
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (https) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.t.idle.count()));
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (trust && !trust->systemBundle().isEmpty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust->systemBundle().constData());
    if (trust && !trust->empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust);
    }
    if (r.t.from > 0) {
        r.range = QByteArray::number(r.t.from) + '-';
        curl_easy_setopt(easy, CURLOPT_RANGE, r.range.constData());
    }
    setHeaders(r);
    if (r.t.directly) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }
    if (bufferSize > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
}

}  // namespace korvex::net
