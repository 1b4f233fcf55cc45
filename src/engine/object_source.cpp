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

}  // namespace

bool worthAnotherBase(const Error& error) {
    return error.kind == ErrorKind::network || error.is(LauncherFault::checksum) || error.is(LauncherFault::badChunk);
}

ObjectSource::ObjectSource(net::Http& http, QList<QUrl> bases)
    : http_(http), bases_(std::move(bases)), load_(static_cast<std::size_t>(bases_.size())) {}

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

QCoro::Task<> ObjectSource::get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) {
    std::optional<Error> last;
    QSet<int> contributors;  // the bases whose bytes the sink holds now (not counting what was kept from before)
    bool whole = false;      // after a digest failure of a body several bases made: whole, from one base
    for (QList<int> tried;;) {
        if (cancel && cancel->hasFired()) throw net::cancelled(QUrl());
        const int base = pick(tried);
        if (base < 0) throw last.value_or(net::noAddress());
        tried.append(base);
        const QUrl url = objectUrl(base, h);
        Counted counted(at(base).underWay, at(base).strikes);

        // This request's own end: the caller's, or a slow transfer let go.
        net::Cancel mine;
        if (cancel) QObject::connect(cancel, &net::Cancel::fired, &mine, [&mine] { mine.fire(); });
        bool gaveWay = false;
        // Counted on the network thread as the body arrives, read by the watch below.
        std::atomic<qint64> received{0};

        // Each request continues from what is in place; anything else about
        // the reply is the base's failure, and the next base is asked.
        std::exception_ptr failure;
        try {
            if (whole) co_await sink.restart();
            const qint64 from = co_await sink.prepare();
            if (from == size && size > 0) {
                // All of it arrived before: nothing to ask for.
                if (co_await sink.finish() == h) {
                    counted.served();
                    co_return;
                }
                co_await sink.restart();
                contributors.clear();
                throw mismatch(kind);
            }
            net::FetchOptions options;
            options.maxBytes = size;  // a longer body is cut one byte past it: it cannot be the object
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
                if (at == 0) contributors.clear();  // what was kept is started over
                contributors.insert(base);
            };
            // A transfer slower than another base would be: watched while it
            // runs, over the last window, unless it must come whole from here.
            QElapsedTimer clock;
            clock.start();
            RateMeter rate(slowWindow_.count());
            rate.restart(0, 0);
            QTimer watch;
            if (!whole && bases_.size() > 1) {
                QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
                    rate.sample(clock.elapsed(), received.load());
                    const std::optional<double> over = rate.overWholeWindow();
                    if (over && shouldGiveWay(base, *over)) {
                        gaveWay = true;
                        watch.stop();
                        mine.fire();
                    }
                });
                watch.start(std::max<qint64>(slowWindow_.count() / 6, 10));
            }
            const net::FetchResult reply = co_await http_.fetch(url, options);
            watch.stop();
            at(base).httpVersion = reply.httpVersion;
            const bool rest = reply.status == 206 && from > 0 && reply.from == from;
            if (reply.status == 206 && from > 0 && !rest) {
                // Not the part asked for: what is kept cannot be continued.
                co_await sink.restart();
                contributors.clear();
                throw kind == Kind::chunk ? badChunk() : net::wrongPart(url, reply.contentRange);
            }
            if (reply.status != 200 && !rest) {
                if (kind == Kind::file) {  // a refusal is not worth continuing
                    co_await sink.restart();
                    contributors.clear();
                }
                throw refusal(url, reply.status);
            }
            if (reply.oversize) {
                if (kind == Kind::file) {
                    co_await sink.restart();
                    contributors.clear();
                }
                throw kind == Kind::chunk ? badChunk() : net::replyTooLarge(url, size);
            }
            if (kind == Kind::chunk && (rest ? from : 0) + reply.size != size) throw badChunk();
            if (co_await sink.finish() != h) {
                // What arrived is not the object: none of it is kept, and
                // whoever sent it goes last. A body several bases made is
                // asked for whole, of each in turn, before this gives up.
                for (const int b : std::as_const(contributors)) at(b).last = true;
                if (contributors.size() > 1 && !whole) {
                    whole = true;
                    tried.clear();
                }
                co_await sink.restart();
                contributors.clear();
                throw mismatch(kind);
            }
            measured(base, received.load(), clock.elapsed());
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
            tried.removeOne(base);
            continue;
        }
        const Error error = errorOf(failure);
        if ((cancel && cancel->hasFired()) || !worthAnotherBase(error)) std::rethrow_exception(failure);
        last = error;
    }
}

}  // namespace korvex
