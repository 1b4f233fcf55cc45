#include "net/network_thread.h"

#include "host/main_thread.h"
#include "net/curl_errors.h"
#include "net/failure.h"
#include "net/gate.h"
#include "net/head_rules.h"
#include "net/host_connections.h"
#include "net/pace_queue.h"
#include "net/plain_sockets.h"
#include "net/request_options.h"
#include "net/running.h"
#include "net/trust.h"

#include <QPointer>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <unordered_map>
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

// The body of a reply the caller refuses is read and dropped; one that goes
// on past this much is cut off (an endless error page must not run for ever).
constexpr qint64 refusedBodyLimit = 64 << 10;
// A request the server ended before a byte of its answer (an HTTP/2 stream
// reset, a connection going away) is asked again this many times.
constexpr int unansweredRetries = 2;

TimeBounds boundsOf(const Transfer& t) {
    return TimeBounds{t.deadline.count(), t.idle.count(), t.floorRate, t.floorWindow.count()};
}

}  // namespace

// The driver: commands in, libcurl's multi interface turned, each callback
// handed to the piece that holds its rule (the head reader, the body's caps,
// the pace queue, the time bounds, the plain sockets), outcomes out.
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
            sockets_.sweep();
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
            if (const auto it = running_.find(c.id); it != running_.end() && it->second->phase() == Running::Phase::held) {
                it->second->enter(Running::Phase::body);
                curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
            }
            break;
        case Command::setRate: pace_.setRate(c.rate, nowUs()); break;
        case Command::setTrust: trust_ = std::move(c.trust); break;
        }
    }

    void begin(std::shared_ptr<Running> r);

    // The callbacks libcurl calls, each handing its event to the rule's holder.
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
        return static_cast<Loop*>(user)->sockets_.open(a->family, a->socktype, a->protocol);
    }
    static curl_socket_t onOpenTlsSocket(void*, curlsocktype, curl_sockaddr* a) {
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    }
    static int onSocketClosed(void* user, curl_socket_t socket) {
        static_cast<Loop*>(user)->sockets_.closed(socket);
        return ::close(socket);
    }
    // The request is about to go on its connection: from now on the server
    // owes an answer (the wait for a connection is not the server's silence).
    static int onRequestGoes(void* user, char*, char*, int, int localPort) {
        auto* r = static_cast<Running*>(user);
        r->enter(Running::Phase::asked);
        r->clock.asked(nowMs());
        if (r->t.url.scheme() != QLatin1String("https")) r->socket = loopOf(*r).sockets_.takenBy(r->id, localPort);
        return CURL_PREREQFUNC_OK;
    }
    static size_t onHeader(char* data, size_t size, size_t n, void* user);
    static size_t onWrite(char* data, size_t size, size_t n, void* user);
    static Loop& loopOf(const Running& r) { return *static_cast<Loop*>(r.loop); }
    static size_t fail(Running& r, Error error) {
        if (!r.error) r.error = std::move(error);
        return 0;
    }

    // The bounds of time of every transfer, and the pace queue's turns;
    // returns how long the loop may wait for the network.
    qint64 watch() {
        const qint64 now = nowMs();
        std::vector<std::pair<quint64, Error>> ending;
        for (auto& [id, r] : running_) {
            switch (r->clock.judge(boundsOf(r->t), now, r->waitingOnThisSide())) {
            case TransferClock::Broken::none: break;
            case TransferClock::Broken::deadline: ending.emplace_back(id, timedOut(r->t.url, r->t.deadline.count(), true)); break;
            case TransferClock::Broken::idle: ending.emplace_back(id, timedOut(r->t.url, r->t.idle.count(), false)); break;
            case TransferClock::Broken::floor: ending.emplace_back(id, tooSlow(r->t.url, r->t.floorRate, r->t.floorWindow.count())); break;
            }
        }
        for (auto& [id, error] : ending) end(id, error);
        const qint64 due = pace_.resumeDue(
            [this](quint64 id) {
                const auto it = running_.find(id);
                if (it == running_.end()) return PaceQueue::Held{};
                return PaceQueue::Held{it->second->pending, it->second->phase() == Running::Phase::held};
            },
            [this](quint64 id) {
                Running& r = *running_.at(id);
                r.enter(Running::Phase::body);
                r.pacedTurn = true;
                curl_easy_pause(r.easy, CURLPAUSE_CONT);  // takes the piece it kept at once, or pauses again
            },
            nowUs(), boundsTickMs);
        return std::min(due, boundsTickMs);
    }

    void holdConnections() {
        const long wanted = connections_.perHost();
        if (wanted == hostConnections_) return;
        hostConnections_ = wanted;
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
    }
    void forget(const Running& r, bool http2) {
        connections_.ended(r.t.url, r.multiplexed, http2);
        holdConnections();
    }

    // Ends a transfer this side decided to end.
    void end(quint64 id, Error error) {
        const auto it = running_.find(id);
        if (it == running_.end()) return;
        std::shared_ptr<Running> r = it->second;
        running_.erase(it);
        forget(*r, false);
        curl_multi_remove_handle(multi_, r->easy);
        curl_easy_cleanup(r->easy);
        Outcome out;
        out.error = std::move(error);
        deliver(*r, std::move(out));
    }

    void finished(quint64 id, CURLcode code);

    void deliver(Running& r, Outcome out) {
        if (!r.done) return;
        host::onMainThread(r.context, [done = std::move(r.done), out = std::move(out)]() mutable { done(std::move(out)); });
    }

    NetworkThread& owner_;
    CURLM* multi_;
    bool quitting_ = false;
    std::unordered_map<quint64, std::shared_ptr<Running>> running_;
    PaceQueue pace_;
    std::shared_ptr<const Trust> trust_;
    PlainSockets sockets_;
    HostConnections connections_;
    long hostConnections_ = connectionsPerHost;
};

void NetworkThread::Loop::begin(std::shared_ptr<Running> r) {
    r->loop = this;
    CURL* easy = curl_easy_init();
    r->easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, r.get());
    // Under a low cap a piece is small: one is let through whole or not at all.
    const long piece = pace_.capped() ? std::clamp<long>(static_cast<long>(pace_.bytesPerSecond() / 8), 1024L, CURL_MAX_WRITE_SIZE) : 0;
    setRequestOptions(*r, trust_.get(), piece);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Loop::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, r.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Loop::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Loop::onRequestGoes);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, r.get());
    if (r->t.url.scheme() != QLatin1String("https")) {
        // Plain HTTP/1.1: which connection a request went on is known, so
        // that one left with unread bytes is never used again.
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::onSocketClosed);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    } else {
        // Made close-on-exec, as every descriptor of ours: a game started later never holds the connection.
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::onOpenTlsSocket);
    }
    r->multiplexed = connections_.began(r->t.url);
    holdConnections();
    running_.emplace(r->id, r);
    curl_multi_add_handle(multi_, easy);
}

size_t NetworkThread::Loop::onHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Running*>(user);
    const qint64 length = static_cast<qint64>(size * n);
    r->clock.heard(nowMs(), length);
    if (r->phase() != Running::Phase::asked) r->enter(Running::Phase::asked);  // a new head: a redirect's, or one asked again
    const HeadReader::Step step = r->head.line(QByteArrayView(data, length));
    if (step.fault) return fail(*r, badReply(r->t.url, *step.fault));
    if (!step.whole) return static_cast<size_t>(length);
    // A 206 is the rest of the body only when it carries on where asked.
    const bool rest = r->head.status() == 206 && r->t.from > 0 && contentRangeContinues(r->head.contentRange(), r->t.from, r->t.maxBytes);
    const bool taken = r->head.status() == 200 || rest || r->t.anyStatus;
    r->enter(taken ? Running::Phase::body : Running::Phase::refused);
    r->bodyFrom = rest ? r->t.from : 0;
    r->size = 0;
    r->body.clear();
    // Room for the announced length, never past the cap: a server cannot
    // make us reserve what it will not be allowed to send.
    if (taken && r->t.keepBody && r->head.length() && !r->head.chunked()) {
        const qint64 cap = r->t.maxBytes >= 0 ? r->t.maxBytes - r->bodyFrom + 1 : *r->head.length();
        // With room past the end for a parser that reads a little beyond it
        // (the manifest's), so that it needs no copy.
        r->body.reserve(std::min(*r->head.length(), cap) + 64);
    }
    return static_cast<size_t>(length);
}

size_t NetworkThread::Loop::onWrite(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Running*>(user);
    Loop& loop = loopOf(*r);
    const qint64 length = static_cast<qint64>(size * n);
    if (r->phase() == Running::Phase::refused) {
        // Not the body asked for: read and dropped, up to a limit.
        r->discarded += length;
        r->clock.heard(nowMs(), 0);
        if (r->discarded > refusedBodyLimit) {
            r->stopped = true;
            return 0;
        }
        return static_cast<size_t>(length);
    }
    // Held back: by a consumer that has fallen behind, or by the speed cap.
    if (r->t.gate && r->t.gate->holdBack([owner = &loop.owner_, id = r->id] { owner->post(Command{Command::resume, id}); })) {
        r->enter(Running::Phase::held);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (loop.pace_.capped() && !loop.pace_.admit(r->id, length, r->pacedTurn, nowUs())) {
        r->pending = length;
        r->enter(Running::Phase::held);
        return CURL_WRITEFUNC_PAUSE;
    }
    r->enter(Running::Phase::body);
    r->clock.heard(nowMs(), length);
    loop.owner_.received_.fetch_add(length, std::memory_order_relaxed);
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
        return fail(*r, errorOf(std::current_exception()));
    }
    r->size += length;
    return static_cast<size_t>(length);
}

void NetworkThread::Loop::finished(quint64 id, CURLcode code) {
    const auto it = running_.find(id);
    if (it == running_.end()) return;
    std::shared_ptr<Running> r = it->second;
    running_.erase(it);
    long version = 0;
    curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version);
    forget(*r, version == CURL_HTTP_VERSION_2_0);
    long verify = 0;
    curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    // A proxy's answer to CONNECT, when one was asked.
    curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &r->connectStatus);
    curl_multi_remove_handle(multi_, r->easy);
    curl_easy_cleanup(r->easy);
    r->easy = nullptr;
    // Its connection, if libcurl kept it and no request has taken it since
    // (a waiting one may have, in the same turn).
    sockets_.released(r->socket, r->id, !r->head.bothFramings());

    const bool refused = r->phase() == Running::Phase::refused;
    const bool taken = r->head.whole() && !refused;
    Outcome out;
    out.reply.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    if (r->error) {
        out.error = r->error;
    } else if (code == CURLE_OK && !r->head.whole()) {
        out.error = cutShort(r->t.url, 0, -1);  // closed before its head was whole
    } else if (code != CURLE_OK && !r->oversize && !r->stopped && !((code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) && refused)) {
        // (A reply refused by its head is that reply, however its body ended.)
        // An HTTP/2 stream the server ended before a byte of its answer costs
        // nothing: it is asked again.
        if (out.reply.httpVersion == 20 && r->clock.received() == 0 && r->retries < unansweredRetries &&
            (code == CURLE_HTTP2_STREAM || code == CURLE_HTTP2 || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)) {
            auto again = std::make_shared<Running>(nowMs());
            again->id = r->id;
            again->t = std::move(r->t);
            again->done = std::move(r->done);
            again->context = r->context;
            again->retries = r->retries + 1;
            begin(std::move(again));
            return;
        }
        out.error = errorFor(*r, code, verify, trust_.get());
    }
    if (!out.error) {
        out.reply.status = r->head.status();
        out.reply.oversize = r->oversize;
        if (taken) {
            out.reply.body = std::move(r->body);
            out.reply.size = r->size;
            out.reply.from = r->bodyFrom;
        }
        if (r->head.status() == 206) out.reply.contentRange = r->head.contentRange();
    }
    deliver(*r, std::move(out));
}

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
    auto r = std::make_shared<Running>(nowMs());
    {
        const std::lock_guard lock(mutex_);
        r->id = nextId_++;
    }
    r->t = std::move(transfer);
    // Taken here, on the caller's thread; looked at on the main thread only.
    r->context = context;
    r->done = std::move(done);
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
