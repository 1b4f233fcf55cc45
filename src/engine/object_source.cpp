#include "engine/object_source.h"

#include "model/layout.h"
#include "model/settings.h"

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

Error refusal(ObjectSource::Kind kind, const QUrl& url, int status) {
    return kind == ObjectSource::Kind::chunk ? badChunk() : net::badServerResponse(url, status);
}

Error mismatch(ObjectSource::Kind kind) { return kind == ObjectSource::Kind::chunk ? badChunk() : checksumMismatch(); }

}  // namespace

bool worthAnotherBase(const Error& error) {
    // The launcher's own codes 1 and 2: a file or chunk whose digest did not match.
    return error.domain == QLatin1String("network") ||
           (error.domain == QLatin1String(launcherDomain) && (error.code == 1 || error.code == 2));
}

ObjectSource::ObjectSource(net::Http& http, QList<QUrl> bases) : http_(http) { setBases(std::move(bases)); }

void ObjectSource::setBases(QList<QUrl> bases) {
    bases_ = std::move(bases);
    load_ = QList<Base>(bases_.size());
}

void ObjectSource::newRun() { load_ = QList<Base>(bases_.size()); }

int ObjectSource::pick(const QList<int>& tried) const {
    int best = -1;
    for (int i = 0; i < bases_.size(); ++i) {
        if (tried.contains(i)) continue;
        const Base& l = load_[i];
        if (best < 0 || l.strikes < load_[best].strikes ||
            (l.strikes == load_[best].strikes && l.underWay < load_[best].underWay))
            best = i;
    }
    return best;
}

QUrl ObjectSource::objectUrl(int base, const QString& h) const {
    return joinURL(joinURL(bases_.value(base), QStringLiteral("files")), h);
}

QCoro::Task<> ObjectSource::get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) {
    std::optional<Error> last;
    for (QList<int> tried;;) {
        if (cancel && cancel->hasFired()) throw net::cancelled(QUrl());
        const int base = pick(tried);
        if (base < 0) throw last.value_or(net::noAddress());
        tried.append(base);
        const QUrl url = objectUrl(base, h);
        Counted counted(load_[base].underWay, load_[base].strikes);

        // Each request continues from what is in place; anything else about
        // the reply is the base's failure, and the next base is asked.
        std::exception_ptr failure;
        try {
            const qint64 from = co_await sink.prepare();
            if (from == size && size > 0) {
                // All of it arrived before: nothing to ask for.
                if (co_await sink.finish() == h) {
                    counted.served();
                    co_return;
                }
                co_await sink.restart();
                throw mismatch(kind);
            }
            net::FetchOptions options;
            options.maxBytes = size;  // a longer body is cut one byte past it: it cannot be the object
            options.cancel = cancel;
            options.from = from;
            options.keepBody = false;
            options.gate = sink.gate();
            options.onBody = [&sink](qint64 at, QByteArrayView bytes) { sink.add(at, bytes); };
            const net::FetchResult reply = co_await http_.fetch(url, options);
            const bool rest = reply.status == 206 && from > 0 && reply.from == from;
            if (reply.status == 206 && !rest) {
                // Not the part asked for: what is kept cannot be continued.
                co_await sink.restart();
                throw kind == Kind::chunk ? badChunk() : net::wrongPart(url, reply.contentRange);
            }
            if (reply.status != 200 && !rest) {
                if (kind == Kind::file) co_await sink.restart();  // a refusal is not worth continuing
                throw refusal(kind, url, reply.status);
            }
            if (reply.oversize) {
                if (kind == Kind::file) co_await sink.restart();
                throw kind == Kind::chunk ? badChunk() : net::replyTooLarge(url, size);
            }
            if (kind == Kind::chunk && (rest ? from : 0) + reply.size != size) throw badChunk();
            if (co_await sink.finish() != h) {
                // What arrived is not the object: none of it is kept.
                co_await sink.restart();
                throw mismatch(kind);
            }
            counted.served();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const Error error = errorOf(failure);
        if ((cancel && cancel->hasFired()) || !worthAnotherBase(error)) std::rethrow_exception(failure);
        last = error;
    }
}

}  // namespace korvex
