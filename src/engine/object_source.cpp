#include "engine/object_source.h"

#include "model/layout.h"
#include "model/rate.h"
#include "model/settings.h"
#include "net/failure.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>

#include <atomic>

namespace korvex {
namespace {

// Counts one request at a base as under way while it lives; a request not
// marked served is a failure of that base.
class Counted {
public:
    Counted(int& underWay, int& strikes) : underWay_(underWay), strikes_(strikes) { ++underWay_; }
    ~Counted() {
        --underWay_;
        strikes_ = served_ ? 0 : strikes_ + 1;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    void served() { served_ = true; }

private:
    int& underWay_;
    int& strikes_;
    bool served_ = false;
};

// A refused reply is the server's error with its number, whatever was asked.
Error refusal(const QUrl& url, int status) { return net::badServerResponse(url, status); }

Error mismatch(ObjectSource::Kind kind) { return kind == ObjectSource::Kind::chunk ? badChunk() : checksumMismatch(); }

// A reply judged by its status and size, before its bytes are: taken, or the
// error it raises and whether what is kept of the object goes with it.
struct Judged {
    std::optional<Error> error;
    bool dropKept = false;
};

Judged judgeReply(const net::FetchResult& reply, qint64 from, qint64 size, ObjectSource::Kind kind, const QUrl& url) {
    using Kind = ObjectSource::Kind;
    const bool rest = reply.status == 206 && from > 0 && reply.from == from;
    // Not the part asked for: what is kept cannot be continued.
    if (reply.status == 206 && from > 0 && !rest)
        return {kind == Kind::chunk ? badChunk() : net::wrongPart(url, reply.contentRange), true};
    // A refusal of a file is not worth continuing.
    if (reply.status != 200 && !rest) return {refusal(url, reply.status), kind == Kind::file};
    if (reply.oversize) return {kind == Kind::chunk ? badChunk() : net::replyTooLarge(url, size), kind == Kind::file};
    if (kind == Kind::chunk && (rest ? from : 0) + reply.size != size) return {badChunk(), false};
    return {};
}

// A transfer's rate over the last window, looked at while it runs; `slow`
// hears it and says whether the transfer is let go (the watch then stops).
class SlowWatch {
public:
    SlowWatch(qint64 windowMs, const std::atomic<qint64>& received) : rate_(windowMs), received_(received) {
        clock_.start();
        rate_.restart(0, 0);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            rate_.sample(clock_.elapsed(), received_.load());
            if (const std::optional<double> over = rate_.overWholeWindow(); over && slow_(*over)) timer_.stop();
        });
        period_ = std::max<qint64>(windowMs / 6, 10);
    }
    void start(std::function<bool(double)> slow) {
        slow_ = std::move(slow);
        timer_.start(static_cast<int>(period_));
    }
    void stop() { timer_.stop(); }
    qint64 elapsedMs() const { return clock_.elapsed(); }

private:
    QElapsedTimer clock_;
    RateMeter rate_;
    const std::atomic<qint64>& received_;
    std::function<bool(double)> slow_;
    QTimer timer_;
    qint64 period_;
};

}  // namespace

bool worthAnotherBase(const Error& error) {
    return error.kind == ErrorKind::network || error.is(LauncherFault::checksum) || error.is(LauncherFault::badChunk);
}

ObjectSource::ObjectSource(net::Http& http, QList<QUrl> bases, std::chrono::milliseconds silence)
    : http_(http), bases_(std::move(bases)), silence_(silence), load_(static_cast<std::size_t>(bases_.size())) {}

void ObjectSource::heard(int base, int httpVersion) {
    if (base >= 0 && base < bases_.size() && httpVersion) at(base).httpVersion = httpVersion;
}

bool ObjectSource::speaksHttp2() const {
    bool any = false;
    for (const Base& b : load_) {
        if (b.httpVersion == 11) return false;
        any |= b.httpVersion == 20;
    }
    return any;
}

int ObjectSource::pick(const QList<int>& tried) const {
    int best = -1;
    auto before = [](const Base& a, const Base& b) {
        if (a.last != b.last) return !a.last;
        if (a.strikes != b.strikes) return a.strikes < b.strikes;
        return a.underWay < b.underWay;
    };
    for (int i = 0; i < bases_.size(); ++i)
        if (!tried.contains(i) && (best < 0 || before(at(i), at(best)))) best = i;
    return best;
}

QUrl ObjectSource::objectUrl(int base, const QString& h) const {
    return joinURL(bases_.value(base), ServerLayout::object(h));
}

bool ObjectSource::shouldGiveWay(int base, double rate) const {
    // A base not yet measured counts as faster only while it is idle and
    // this transfer crawls.
    constexpr double crawling = 64 << 10;
    for (int i = 0; i < bases_.size(); ++i) {
        if (i == base || at(i).last) continue;
        const Base& other = at(i);
        if (other.bytesPerSecond > 0 ? other.bytesPerSecond >= slowFactor_ * rate
                                     : other.underWay == 0 && other.strikes == 0 && rate < crawling)
            return true;
    }
    return false;
}

void ObjectSource::measured(int base, qint64 bytes, qint64 ms) {
    if (ms < 100 && bytes < (64 << 10)) return;  // too little to say
    const double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(std::max<qint64>(ms, 1));
    double& known = at(base).bytesPerSecond;
    known = known > 0 ? (known + rate) / 2 : rate;
}

// One request at one base, continuing what is in place; what goes wrong is
// thrown. `gaveWay`: it was let go for being slow.
QCoro::Task<> ObjectSource::askBase(int base, QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind,
                                    Asking& asking, bool& gaveWay) {
    const QUrl url = objectUrl(base, h);
    // This request's own end: the caller's, or a slow transfer let go.
    net::Cancel mine;
    if (cancel) QObject::connect(cancel, &net::Cancel::fired, &mine, [&mine] { mine.fire(); });
    // Counted on the network thread as the body arrives, read by the watch below.
    std::atomic<qint64> received{0};

    // Each request continues from what is in place; anything else about
    // the reply is the base's failure, and the next base is asked.
    if (asking.whole) co_await sink.restart();
    const qint64 from = co_await sink.prepare();
    if (from == size && size > 0) {
        // All of it arrived before: nothing to ask for.
        if (co_await sink.finish() == h) co_return;
        co_await sink.restart();
        asking.contributors.clear();
        throw mismatch(kind);
    }
    net::FetchOptions options;
    options.maxBytes = size;  // a longer body is cut one byte past it: it cannot be the object
    options.timeout = std::min(silence_, http_.idleTimeout());
    options.cancel = &mine;
    options.from = from;
    options.keepBody = false;
    options.gate = sink.gate();
    // On the network thread: the sink takes the bytes (its disk work is
    // its own lane's); what else is touched here is read only once the
    // reply is whole, but for the count.
    options.onBody = [&](qint64 at, QByteArrayView bytes) {
        sink.add(at, bytes);
        received += bytes.size();
        if (at == 0) asking.contributors.clear();  // what was kept is started over
        asking.contributors.insert(base);
    };
    // A transfer slower than another base would be: watched while it
    // runs, over the last window, unless it must come whole from here.
    SlowWatch watch(slowWindow_.count(), received);
    if (!asking.whole && bases_.size() > 1) watch.start([&](double rate) {
        if (!shouldGiveWay(base, rate)) return false;
        gaveWay = true;
        mine.fire();
        return true;
    });
    const net::FetchResult reply = co_await http_.fetch(url, options);
    watch.stop();
    at(base).httpVersion = reply.httpVersion;
    if (const Judged judged = judgeReply(reply, from, size, kind, url); judged.error) {
        if (judged.dropKept) {
            co_await sink.restart();
            asking.contributors.clear();
        }
        throw *judged.error;
    }
    if (co_await sink.finish() != h) {
        // What arrived is not the object: none of it is kept, and
        // whoever sent it goes last. A body several bases made is
        // asked for whole, of each in turn, before this gives up.
        for (const int b : std::as_const(asking.contributors)) at(b).last = true;
        if (asking.contributors.size() > 1 && !asking.whole) {
            asking.whole = true;
            asking.tried.clear();
        }
        co_await sink.restart();
        asking.contributors.clear();
        throw mismatch(kind);
    }
    measured(base, received.load(), watch.elapsedMs());
}

QCoro::Task<> ObjectSource::get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) {
    std::optional<Error> last;
    Asking asking;
    for (;;) {
        if (cancel && cancel->hasFired()) throw net::cancelled(QUrl());
        const int base = pick(asking.tried);
        if (base < 0) throw last.value_or(net::noAddress());
        asking.tried.append(base);
        Counted counted(at(base).underWay, at(base).strikes);
        bool gaveWay = false;
        std::exception_ptr failure;
        try {
            co_await askBase(base, h, size, sink, cancel, kind, asking, gaveWay);
            counted.served();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (gaveWay && !(cancel && cancel->hasFired())) {
            // Let go for being slow, not for failing: it goes last for the
            // run, and may still be asked if every other base fails this.
            counted.served();
            at(base).last = true;
            asking.tried.removeOne(base);
            continue;
        }
        const Error error = errorOf(failure);
        if (net::isHeldByPause(error)) {
            counted.served();  // the player's pause, not the base's failure
            std::rethrow_exception(failure);
        }
        if ((cancel && cancel->hasFired()) || !worthAnotherBase(error)) std::rethrow_exception(failure);
        last = error;
    }
}

}  // namespace korvex
