#include "net/network_thread.h"

#include "host/main_thread.h"
#include "model/rate_limit.h"
#include "model/visible_text.h"
#include "net/failure.h"
#include "net/gate.h"
#include "net/head_rules.h"
#include "net/proxy.h"
#include "net/trust.h"

#include <QCoreApplication>
#include <QPointer>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <cerrno>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// libcurl makes its wake-up socket pair (and one per name it resolves on a
// thread) without SOCK_CLOEXEC, and offers no hook for them: this process's
// socketpair() asks for it always, so that no program started from here (the
// game, rclone) inherits them. The call goes on to the next definition (the C
// library's, or a sanitizer's).
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
    using Real = int (*)(int, int, int, int*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "socketpair"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(domain, type | SOCK_CLOEXEC, protocol, sv);
}

namespace korvex::net {
namespace {

using Clock = std::chrono::steady_clock;
qint64 nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }
qint64 nowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }

// What a server may make us hold before a body: a longer head fails the reply.
constexpr qint64 maxHead = 64 << 10;
// The body of a reply the caller refuses is read and dropped; one that goes
// on past this much is cut off (an endless error page must not run for ever).
constexpr qint64 refusedBodyLimit = 64 << 10;
// Redirects followed for one request; past them it fails.
constexpr long maxRedirects = 10;
// HTTP/2: requests on one connection at once (nginx allows 128 by default).
// HTTP/1.1: connections to one host, a request each: the install keeps eight
// files and eight chunks in flight, and none waits inside libcurl behind
// another (time waiting there would count against its connection's time).
constexpr long streamsPerConnection = 64;
constexpr long connectionsPerHost = 16;
// How often the bounds of time are looked at.
constexpr qint64 tickMs = 100;
// A request the server ended before a byte of its answer (an HTTP/2 stream
// reset, a connection going away) is asked again this many times.
constexpr int unansweredRetries = 2;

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

// A transfer while it runs; owned by the loop, touched on its thread only.
struct NetworkThread::Running {
    quint64 id = 0;
    Transfer t;
    std::function<void(Outcome)> done;
    Loop* loop = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errors[CURL_ERROR_SIZE] = {};
    QByteArray url, range, userpwd, proxyName;

    // The head of the reply being read (a redirect's or an interim one's
    // before the last).
    int status = 0;
    qint64 headBytes = 0;
    std::optional<qint64> length;
    bool badLength = false;
    bool chunked = false;
    bool otherCoding = false;
    QByteArray contentRange;
    bool sawRedirect = false;
    bool bothFramings = false;  // a length and chunks: where the answer ends is in doubt
    long connectStatus = 0;     // the proxy's answer to CONNECT, 0 when none was asked
    bool multiplexed = false;   // its server was known to speak HTTP/2 when it began
    bool headDone = false;
    bool taken = false;
    qint64 bodyFrom = 0;

    // The body.
    qint64 size = 0;
    qint64 discarded = 0;
    bool oversize = false;
    bool stopped = false;  // a refused body cut off past its limit
    QByteArray body;
    std::optional<Error> error;  // found by this side: it ends the transfer

    // Time.
    qint64 startedMs = 0;
    qint64 lastDataMs = 0;
    qint64 received = 0;  // every byte of the answer, for the floor
    std::deque<std::pair<qint64, qint64>> samples;
    qint64 lastSampleMs = 0;
    bool sent = false;  // the request went; the idle time counts from then
    bool paused = false;
    bool pacedTurn = false;  // resumed in its turn by the speed cap
    qint64 pending = 0;      // the piece a pause kept back
    int retries = 0;
    curl_socket_t socket = CURL_SOCKET_BAD;  // plain HTTP's connection, once the request goes

    ~Running() {
        if (headers) curl_slist_free_all(headers);
    }
};

class NetworkThread::Loop {
public:
    explicit Loop(NetworkThread& owner) : owner_(owner), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, streamsPerConnection);
    }
    ~Loop() {
        for (auto& [id, r] : running_) {
            curl_multi_remove_handle(multi_, r->easy);
            curl_easy_cleanup(r->easy);
        }
        curl_multi_cleanup(multi_);
    }
    CURLM* multi() const { return multi_; }

    void run(std::mutex& mutex, std::vector<Command>& commands) {
        for (;;) {
            std::vector<Command> now;
            {
                const std::lock_guard lock(mutex);
                now.swap(commands);
                if (quitting_) return;
            }
            sweepIdle();
            for (Command& c : now) take(c);
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                Running* r = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &r);
                if (r) finished(r->id, m->data.result);
            }
            const qint64 wait = watch();
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }
    void quit() { quitting_ = true; }

private:
    void take(Command& c) {
        switch (c.kind) {
        case Command::begin: begin(std::move(c.running)); break;
        case Command::end: end(c.id, cancelled(QUrl())); break;
        case Command::resume:
            if (const auto it = running_.find(c.id); it != running_.end() && it->second->paused) {
                it->second->paused = false;
                curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
            }
            break;
        case Command::setRate:
            if (c.rate > 0) pace_.emplace(c.rate, nowUs());
            else pace_.reset();
            break;
        case Command::setTrust: trust_ = std::move(c.trust); break;
        }
    }

    void begin(std::shared_ptr<Running> r) {
        r->loop = this;
        r->startedMs = r->lastDataMs = r->lastSampleMs = nowMs();
        CURL* easy = curl_easy_init();
        r->easy = easy;
        const bool https = r->t.url.scheme() == QLatin1String("https");
        r->url = r->t.url.toEncoded();
        curl_easy_setopt(easy, CURLOPT_URL, r->url.constData());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, r.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errors);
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
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->t.idle.count()));
        // A proxy's answer to CONNECT is not the server's head.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Loop::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, r.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Loop::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, r.get());
        if (trust_ && !trust_->systemBundle().isEmpty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust_->systemBundle().constData());
        if (trust_ && !trust_->empty()) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Loop::onSslContext);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust_.get());
        }
        if (r->t.from > 0) {
            r->range = QByteArray::number(r->t.from) + '-';
            curl_easy_setopt(easy, CURLOPT_RANGE, r->range.constData());
        }
        // Bodies are taken as they are sent: a digest is of the stored bytes.
        r->headers = curl_slist_append(r->headers, "Accept-Encoding: identity");
        for (const auto& [name, value] : r->t.headers)
            if (isToken(name) && !value.contains('\r') && !value.contains('\n'))
                r->headers = curl_slist_append(r->headers, (name + ": " + value).constData());
        if (!r->t.postJson.isEmpty()) {
            r->headers = curl_slist_append(r->headers, "Content-Type: application/json");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->t.postJson.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->t.postJson.constData());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers);
        if (!r->t.basicAuth.isEmpty()) {
            r->userpwd = r->t.basicAuth;
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(easy, CURLOPT_USERPWD, r->userpwd.constData());
        }
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Loop::onRequestGoes);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, r.get());
        if (!https) {
            // Plain HTTP/1.1: which connection a request went on is known,
            // so that one left with unread bytes is never used again.
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::onOpenSocket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::onSocketClosed);
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        } else {
            // Made close-on-exec, as every descriptor of ours: a game started later never holds the connection.
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::onOpenTlsSocket);
        }
        if (r->t.directly) {
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        }
        // Under a low cap a piece is small: one is let through whole or not at all.
        if (pace_) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::clamp<long>(static_cast<long>(pace_->bytesPerSecond() / 8), 1024L, CURL_MAX_WRITE_SIZE));
        r->multiplexed = multiplexing_.contains(originOf(r->t.url));
        if (!r->multiplexed) ++unmultiplexed_;
        holdConnections();
        running_.emplace(r->id, r);
        curl_multi_add_handle(multi_, easy);
    }

    // The sockets of plain HTTP connections, made here so that each is
    // known (libcurl says which connection a request takes only by its port).
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket != CURL_SOCKET_BAD) static_cast<Loop*>(user)->ports_[socket] = 0;
        return socket;
    }

    static curl_socket_t onOpenTlsSocket(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    static int onSocketClosed(void* user, curl_socket_t socket) {
        auto* loop = static_cast<Loop*>(user);
        loop->ports_.erase(socket);
        loop->idle_.erase(socket);
        loop->users_.erase(socket);
        return ::close(socket);
    }

    // The request is about to go on its connection: from now on the server
    // owes an answer (the wait for a connection is not the server's silence).
    static int onRequestGoes(void* user, char*, char*, int, int localPort) {
        auto* r = static_cast<Running*>(user);
        r->sent = true;
        r->lastDataMs = nowMs();
        for (auto& [socket, port] : r->loop->ports_) {
            if (port == 0) {
                sockaddr_storage local{};
                socklen_t length = sizeof local;
                if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
                port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            }
            if (port == localPort) {
                r->socket = socket;
                r->loop->idle_.erase(socket);
                r->loop->users_[socket] = r->id;
                break;
            }
        }
        return CURL_PREREQFUNC_OK;
    }

    // A kept HTTP/1.1 connection the server has sent something on since its
    // last answer (bytes no request asked for, or its close) is not the
    // start of the next answer: it is shut, and libcurl finds it dead.
    void sweepIdle() {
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

    static int onSslContext(CURL*, void* context, void* trust) {
        static_cast<const Trust*>(trust)->addTo(context);
        return CURLE_OK;
    }

    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto* r = static_cast<Running*>(user);
        const qint64 length = static_cast<qint64>(size * n);
        r->lastDataMs = nowMs();
        r->received += length;
        QByteArray line(data, length);
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (line.startsWith("HTTP/")) {
            // A new head: a redirect's, an interim answer's, or the last.
            const qsizetype space = line.indexOf(' ');
            bool ok = false;
            const int status = space > 0 ? line.mid(space + 1, 3).toInt(&ok) : 0;
            if (r->headDone && r->status >= 300 && r->status < 400) r->sawRedirect = true;
            r->status = ok ? status : 0;
            r->headBytes = length;
            r->length.reset();
            r->badLength = r->chunked = r->otherCoding = r->headDone = r->bothFramings = false;
            r->contentRange.clear();
            if (!ok || status < 100) return fail(r, badReply(r->t.url, BadReply::notHttp));
            if (status == 101) return fail(r, badReply(r->t.url, BadReply::protocolSwitch));
            return static_cast<size_t>(length);
        }
        r->headBytes += length;
        if (r->headBytes > maxHead) return fail(r, badReply(r->t.url, BadReply::headTooLong));
        if (line.isEmpty()) {
            r->headDone = true;
            if (r->status < 200) return static_cast<size_t>(length);  // the real head follows
            if (r->badLength && !r->chunked) return fail(r, badReply(r->t.url, BadReply::badLength));
            if (r->otherCoding) return fail(r, badReply(r->t.url, BadReply::unknownCoding));
            // Both framings: the chunks frame it, and the connection goes with it.
            r->bothFramings = r->chunked && (r->length || r->badLength);
            // A 206 is the rest of the body only when it carries on where asked.
            const bool rest = r->status == 206 && r->t.from > 0 && contentRangeContinues(r->contentRange, r->t.from, r->t.maxBytes);
            r->taken = r->status == 200 || rest || r->t.anyStatus;
            r->bodyFrom = rest ? r->t.from : 0;
            r->size = 0;
            r->body.clear();
            // Room for the announced length, never past the cap: a server
            // cannot make us reserve what it will not be allowed to send.
            if (r->taken && r->t.keepBody && r->length && !r->chunked) {
                const qint64 cap = r->t.maxBytes >= 0 ? r->t.maxBytes - r->bodyFrom + 1 : *r->length;
                // With room past the end for a parser that reads a little
                // beyond it (the manifest's), so that it needs no copy.
                r->body.reserve(std::min(*r->length, cap) + 64);
            }
            return static_cast<size_t>(length);
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) return fail(r, badReply(r->t.url, BadReply::badHead));
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const std::optional<qint64> n = lengthOf(value);
            if (!n || (r->length && *r->length != *n)) r->badLength = true;
            else r->length = n;
            if (r->badLength && !r->chunked) return fail(r, badReply(r->t.url, BadReply::badLength));
        } else if (name == "transfer-encoding") {
            if (value.toLower() == "chunked") r->chunked = true;
            else r->otherCoding = true;
        } else if (name == "content-range") {
            r->contentRange = value;
        }
        return static_cast<size_t>(length);
    }

    static size_t onWrite(char* data, size_t size, size_t n, void* user) {
        auto* r = static_cast<Running*>(user);
        const qint64 length = static_cast<qint64>(size * n);
        if (!r->taken) {
            // Not the body asked for: read and dropped, up to a limit.
            r->discarded += length;
            r->lastDataMs = nowMs();
            if (r->discarded > refusedBodyLimit) {
                r->stopped = true;
                return 0;
            }
            return static_cast<size_t>(length);
        }
        // Held back: by a consumer that has fallen behind, or by the speed cap.
        if (r->t.gate && r->t.gate->holdBack([owner = &r->loop->owner_, id = r->id] { owner->post(Command{Command::resume, id}); })) {
            r->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (r->loop->pace_ && !r->loop->admit(*r, length)) {
            r->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        r->lastDataMs = nowMs();
        r->received += length;
        r->loop->owner_.received_.fetch_add(length, std::memory_order_relaxed);
        const qint64 cap = r->t.maxBytes >= 0 ? r->t.maxBytes - r->bodyFrom : -1;
        if (cap >= 0 && r->size + length > cap) {
            // One byte past the cap says it all: it cannot be what was asked for.
            r->size = cap + 1;
            r->oversize = true;
            return 0;
        }
        try {
            if (r->t.onBody) r->t.onBody(r->bodyFrom + r->size, data, length);
            if (r->t.keepBody) r->body.append(data, length);
        } catch (...) {
            return fail(r, errorOf(std::current_exception()));
        }
        r->size += length;
        return static_cast<size_t>(length);
    }

    static size_t fail(Running* r, Error error) {
        if (!r->error) r->error = std::move(error);
        return 0;
    }

    // The speed cap: a piece goes through whole once the allowance covers
    // it, in turn with the transfers it has held back before.
    bool admit(Running& r, qint64 bytes) {
        const bool ownTurn = r.pacedTurn || paced_.empty();
        r.pacedTurn = false;
        if (ownTurn && pace_->admit(bytes, nowUs())) return true;
        r.pending = bytes;
        if (std::find(paced_.begin(), paced_.end(), r.id) == paced_.end()) {
            if (ownTurn) paced_.push_front(r.id);
            else paced_.push_back(r.id);
        }
        return false;
    }

    // Resumes paced transfers in turn as the allowance refills; returns how
    // long until the next one may go.
    qint64 resumePaced() {
        while (pace_ && !paced_.empty()) {
            const auto it = running_.find(paced_.front());
            if (it == running_.end() || !it->second->paused) {
                paced_.pop_front();
                continue;
            }
            Running& r = *it->second;
            const qint64 wait = pace_->waitUs(std::min(r.pending, RateAllowance::burstOf(pace_->bytesPerSecond())), nowUs());
            if (wait > 0) return std::max<qint64>((wait + 999) / 1000, 1);
            paced_.pop_front();
            r.paused = false;
            r.pacedTurn = true;
            curl_easy_pause(r.easy, CURLPAUSE_CONT);  // takes the piece it kept at once, or pauses again
        }
        return tickMs;
    }

    // The bounds of time: idle, deadline, the slow-transfer floor. Returns
    // how long the loop may wait for the network.
    qint64 watch() {
        const qint64 now = nowMs();
        std::vector<std::pair<quint64, Error>> ending;
        for (auto& [id, rp] : running_) {
            Running& r = *rp;
            if (r.t.deadline.count() > 0 && now - r.startedMs > r.t.deadline.count()) {
                ending.emplace_back(id, timedOut(r.t.url, r.t.deadline.count(), true));
                continue;
            }
            // A consumer's wait, or the cap's, or one for a connection, is not
            // the server's silence.
            if (r.paused || !r.sent) {
                r.lastDataMs = now;
                r.samples.clear();
                r.lastSampleMs = now;
                continue;
            }
            if (now - r.lastDataMs > r.t.idle.count()) {
                ending.emplace_back(id, timedOut(r.t.url, r.t.idle.count(), false));
                continue;
            }
            if (r.t.floorRate > 0 && r.t.floorWindow.count() > 0 && now - r.lastSampleMs >= std::max<qint64>(r.t.floorWindow.count() / 10, tickMs)) {
                r.lastSampleMs = now;
                if (r.samples.empty()) r.samples.emplace_back(r.startedMs, 0);
                r.samples.emplace_back(now, r.received);
                std::optional<std::pair<qint64, qint64>> start;
                while (r.samples.front().first <= now - r.t.floorWindow.count()) {
                    start = r.samples.front();
                    r.samples.pop_front();
                }
                if (start) {
                    r.samples.push_front(*start);
                    const double seconds = static_cast<double>(now - start->first) / 1000.0;
                    if (static_cast<double>(r.received - start->second) < static_cast<double>(r.t.floorRate) * seconds)
                        ending.emplace_back(id, tooSlow(r.t.url, r.t.floorRate, r.t.floorWindow.count()));
                    r.samples.pop_front();
                }
            }
        }
        for (auto& [id, error] : ending) end(id, error);
        return std::min(resumePaced(), tickMs);
    }

    static QString originOf(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString(); }

    // When every transfer goes to servers known to multiplex, a host gets
    // two connections at most: the one the server is ending (GOAWAY) and the
    // next. Otherwise the transfers that wait for a connection the server
    // ended would each open one of their own.
    void holdConnections() {
        const long wanted = unmultiplexed_ == 0 ? 2 : connectionsPerHost;
        if (wanted == hostConnections_) return;
        hostConnections_ = wanted;
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
    }

    void forget(const Running& r) {
        if (!r.multiplexed) --unmultiplexed_;
        holdConnections();
    }

    // Ends a transfer this side decided to end.
    void end(quint64 id, Error error) {
        const auto it = running_.find(id);
        if (it == running_.end()) return;
        std::shared_ptr<Running> r = it->second;
        running_.erase(it);
        forget(*r);
        curl_multi_remove_handle(multi_, r->easy);
        curl_easy_cleanup(r->easy);
        Outcome out;
        out.error = std::move(error);
        deliver(*r, std::move(out));
    }

    void finished(quint64 id, CURLcode code) {
        const auto it = running_.find(id);
        if (it == running_.end()) return;
        std::shared_ptr<Running> r = it->second;
        running_.erase(it);
        forget(*r);
        long version = 0;
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version);
        if (version == CURL_HTTP_VERSION_2_0) multiplexing_.insert(originOf(r->t.url));
        long verify = 0;
        curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        // A proxy's answer to CONNECT, when one was asked.
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &r->connectStatus);

        curl_multi_remove_handle(multi_, r->easy);
        curl_easy_cleanup(r->easy);
        r->easy = nullptr;
        // Its connection, if libcurl kept it and no request has taken it
        // since (a waiting one may have, in the same turn).
        if (const auto user = users_.find(r->socket); user != users_.end() && user->second == r->id) {
            users_.erase(user);
            if (r->bothFramings) ::shutdown(r->socket, SHUT_RDWR);
            else idle_.insert(r->socket);
        }

        Outcome out;
        out.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
        if (r->error) {
            out.error = r->error;
        } else if (code == CURLE_OK && !r->headDone) {
            out.error = cutShort(r->t.url, 0, -1);  // closed before its head was whole
        } else if (code != CURLE_OK && !r->oversize && !r->stopped &&
                   !((code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) && r->headDone && !r->taken)) {
            // (A reply refused by its head is that reply, however its body ended.)
            // An HTTP/2 stream the server ended before a byte of its answer
            // costs nothing: it is asked again.
            if (out.httpVersion == 20 && r->received == 0 && r->retries < unansweredRetries &&
                (code == CURLE_HTTP2_STREAM || code == CURLE_HTTP2 || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)) {
                auto again = std::make_shared<Running>();
                again->id = r->id;
                again->t = std::move(r->t);
                again->done = std::move(r->done);
                again->retries = r->retries + 1;
                begin(std::move(again));
                return;
            }
            out.error = errorFor(*r, code, verify);
        }
        if (!out.error) {
            out.status = r->status;
            out.oversize = r->oversize;
            if (r->taken) {
                out.body = std::move(r->body);
                out.size = r->size;
                out.from = r->bodyFrom;
            }
            if (r->status == 206) out.contentRange = r->contentRange;
        }
        deliver(*r, std::move(out));
    }

    Error errorFor(const Running& r, CURLcode code, long verify) const {
        const QString words = withoutCredentials(QString::fromUtf8(r.errors[0] ? r.errors : curl_easy_strerror(code)).trimmed());
        const QString proxy = proxyFor(r.t.url);
        auto proxyFailure = [&] {
            // Named by the proxy: that is what the player can change.
            // (Its own address as written: one whose password holds "@" is no URL to Qt.)
            Error e = failure(Failure::proxy, QUrl());
            e.where = withoutCredentials(proxy);
            e.words = r.t.url.toString(QUrl::RemoveUserInfo) + QStringLiteral(": ") + withoutCredentials(words);
            return e;
        };
        auto withWords = [&](Failure kind) {
            Error e = failure(kind, r.t.url);
            e.words = words;
            return e;
        };
        // A proxy that would not open the tunnel refused the request.
        if (!proxy.isEmpty() && r.connectStatus != 0 && r.connectStatus != 200) return proxyFailure();
        switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY: return proxyFailure();
        case CURLE_COULDNT_RESOLVE_HOST: return withWords(Failure::refused);
        case CURLE_COULDNT_CONNECT: return r.t.directly || proxy.isEmpty() ? withWords(Failure::refused) : proxyFailure();
        case CURLE_OPERATION_TIMEDOUT: return timedOut(r.t.url, r.t.idle.count(), false);
        case CURLE_PARTIAL_FILE: return cutShort(r.t.url, r.size, r.length.value_or(-1));
        case CURLE_GOT_NOTHING: return cutShort(r.t.url, 0, -1);
        case CURLE_TOO_MANY_REDIRECTS: {
            Error e = failure(Failure::redirectRefused, r.t.url);
            e.limit = maxRedirects;
            return e;
        }
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (r.sawRedirect || (r.status >= 300 && r.status < 400)) {
                Error e = failure(Failure::redirectRefused, r.t.url);
                e.reason = 1;
                return e;
            }
            return badReply(r.t.url, BadReply::notHttp, words);
        case CURLE_WEIRD_SERVER_REPLY:
            // libcurl reads a length before the header reaches us.
            if (words.contains(QLatin1String("Content-Length"), Qt::CaseInsensitive)) return badReply(r.t.url, BadReply::badLength, words);
            return badReply(r.t.url, BadReply::notHttp, words);
        case CURLE_BAD_CONTENT_ENCODING: return badReply(r.t.url, BadReply::unknownCoding, words);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            // Authorities named that could not be read: that is the cause to name.
            if (const std::optional<RefusedTrust> bad = trust_ ? trust_->refused() : std::nullopt) {
                Error e = tlsRefused(r.t.url, TlsProblem::trustRefused, bad->path);
                e.count = static_cast<qint64>(bad->why);
                e.limit = bad->most;
                return e;
            }
            return tlsRefused(r.t.url, words.contains(QLatin1String("subject name"), Qt::CaseInsensitive) ? TlsProblem::otherName : tlsProblemOf(verify), words);
        case CURLE_SSL_CONNECT_ERROR:
            if (verify != X509_V_OK) return tlsRefused(r.t.url, tlsProblemOf(verify), words);
            return r.t.directly || proxy.isEmpty() ? withWords(Failure::reset) : proxyFailure();
        case CURLE_RECV_ERROR:
            if (words.contains(QLatin1String("chunked-encoding"), Qt::CaseInsensitive)) return badReply(r.t.url, BadReply::badChunking, words);
            // Mid-head or mid-framing, the server closed: the answer is cut short.
            if (r.received > 0 && (!r.headDone || r.chunked)) return cutShort(r.t.url, r.size, r.length.value_or(-1));
            return withWords(Failure::reset);
        default: return withWords(Failure::reset);
        }
    }

    void deliver(Running& r, Outcome out) {
        if (!r.done) return;
        host::onMainThread(nullptr, [done = std::move(r.done), out = std::move(out)]() mutable { done(std::move(out)); });
    }

    NetworkThread& owner_;
    CURLM* multi_;
    bool quitting_ = false;
    std::unordered_map<quint64, std::shared_ptr<Running>> running_;
    std::optional<RateAllowance> pace_;
    std::deque<quint64> paced_;  // held back by the cap, in turn
    std::shared_ptr<const Trust> trust_;
    std::unordered_map<curl_socket_t, int> ports_;  // plain HTTP sockets, by their local port once known
    std::unordered_set<curl_socket_t> idle_;        // those kept between requests
    std::vector<pollfd> sweep_;                     // sweepIdle()'s, kept for its capacity
    std::unordered_map<curl_socket_t, quint64> users_;  // the request each one was last taken by
    // Origins known to multiplex, and how many running transfers go to one
    // that is not (or not yet) known to: see holdConnections().
    std::unordered_set<QString> multiplexing_;
    int unmultiplexed_ = 0;
    long hostConnections_ = connectionsPerHost;
};

NetworkThread::NetworkThread() {
    static const bool initialized = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)initialized;
    loop_ = std::make_unique<Loop>(*this);
    thread_ = std::thread([this] { loop_->run(mutex_, commands_); });
}

NetworkThread::~NetworkThread() {
    {
        const std::lock_guard lock(mutex_);
        loop_->quit();
    }
    curl_multi_wakeup(loop_->multi());
    thread_.join();
}

void NetworkThread::post(Command command) {
    {
        const std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(loop_->multi());
}

quint64 NetworkThread::start(Transfer transfer, QObject* context, std::function<void(Outcome)> done) {
    auto r = std::make_shared<Running>();
    {
        const std::lock_guard lock(mutex_);
        r->id = nextId_++;
    }
    r->t = std::move(transfer);
    // The caller's context is looked at on its own thread only, when the
    // outcome is delivered there.
    r->done = [alive = QPointer<QObject>(context), done = std::move(done)](Outcome out) {
        if (alive) done(std::move(out));
    };
    const quint64 id = r->id;
    post(Command{Command::begin, id, std::move(r)});
    return id;
}

void NetworkThread::cancel(quint64 id) { post(Command{Command::end, id}); }

void NetworkThread::setRateLimit(qint64 bytesPerSecond) { post(Command{Command::setRate, 0, nullptr, bytesPerSecond}); }

void NetworkThread::setTrust(std::shared_ptr<const Trust> trust) {
    Command c{Command::setTrust};
    c.trust = std::move(trust);
    post(std::move(c));
}

}  // namespace korvex::net
