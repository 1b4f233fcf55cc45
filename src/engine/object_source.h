// Where objects come from: the update server's bases (mirrors), any of which
// may serve any object, since an object is named by its digest and tested by
// it. One place owns which base is asked, how each base has served this run,
// the Range continuation of what arrived, the checks of status, size and
// digest, and the order in which bases are asked after each kind of failure.
// Whole files, chunks and the launcher package all come through it; the
// manifest keeps its own rule (the first base with a trusted one) on the same
// list of bases.
#pragma once

#include "host/error.h"
#include "net/http.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>

namespace korvex {

class ObjectSource {
public:
    explicit ObjectSource(net::Http& http, QList<QUrl> bases = {});
    void setBases(QList<QUrl> bases);
    const QList<QUrl>& bases() const { return bases_; }
    net::Http& http() { return http_; }
    // A run begins with every base in good standing.
    void newRun();
    // Whether every base that has answered this run spoke HTTP/2 (and at
    // least one has): requests then share connections as streams.
    bool speaksHttp2() const;
    // What a base was heard to speak elsewhere (the manifest came from it).
    void heard(int base, int httpVersion);

    // What is fetched: it decides the error that a refused reply, a body
    // longer than the object and a wrong digest each raise.
    enum class Kind { file, chunk, package };

    // Where an object's bytes go as they arrive, and what of it is there.
    class Sink {
    public:
        virtual ~Sink() = default;
        // Before each request: bytes of the object already in place from its
        // start, which the request continues (a Range request) instead of
        // asking for again.
        virtual QCoro::Task<qint64> prepare() = 0;
        // Body bytes from `at` in the object, on the network thread, as they
        // arrive: a sink copies them and leaves any disk work to a lane of its
        // own (the network thread serves every transfer). A body that starts
        // at 0 after bytes were kept is a server that ignored the Range
        // request: what was kept is started over. What it throws ends the request.
        virtual void add(qint64 at, QByteArrayView bytes) = 0;
        // Once the reply is whole: the digest of the object's bytes from its
        // start, or an empty text when they do not follow each other.
        virtual QCoro::Task<QString> finish() = 0;
        // What is kept is dropped: the next request asks for all of it.
        virtual QCoro::Task<> restart() = 0;
        // Holds the body back while shut (the sink has fallen behind).
        virtual net::Gate* gate() { return nullptr; }
        // Whether bytes of the object are kept from before (a partial
        // download), which a request would continue.
        virtual bool holdsPart() const { return false; }
    };

    // Brings object `h` of `size` bytes into the sink and tests its digest,
    // asking the bases in turn, each continuing what the others sent (a
    // Range request). Throws when no base serves it (the last base's
    // failure), at once for a failure of the sink itself (a disk that
    // refuses a write), or when `cancel` fires.
    //
    // The order: a base that sent bytes failing a digest, and one that was
    // found slow, go last for the rest of the run; then the fewest failures
    // in a row, then the fewest requests under way. A base that failed the
    // object is not asked again for it within the call. A body several
    // bases made that fails its digest is fetched again whole from one
    // base before the call gives up. A transfer that has run well below
    // another base's speed for a few seconds, while that base is idle or
    // faster, is let go where it stands and the other base asked for the
    // rest: two bases never write the same bytes at once.
    QCoro::Task<> get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind);

    // What "well below" and "a few seconds" are; for tests.
    void setSlowTransfer(double factor, std::chrono::milliseconds window) {
        slowFactor_ = factor;
        slowWindow_ = window;
    }

private:
    struct Base {
        int strikes = 0;  // failures in a row
        int underWay = 0;
        bool last = false;  // sent bytes that failed a digest, or was let go for being slow
        double bytesPerSecond = 0;  // of its finished transfers, recent ones weighing most
        int httpVersion = 0;        // of its last answer: 11 or 20 (0: none yet)
    };
    // The base to ask next, leaving out those in `tried`; -1 when none is left.
    int pick(const QList<int>& tried) const;
    QUrl objectUrl(int base, const QString& h) const;
    // Whether a transfer from `base` at `rate` should give way to another base.
    bool shouldGiveWay(int base, double rate) const;
    void measured(int base, qint64 bytes, qint64 ms);

    net::Http& http_;
    QList<QUrl> bases_;
    QList<Base> load_;
    double slowFactor_ = 4;
    std::chrono::milliseconds slowWindow_{3000};
};

// Whether a failure is the base's own (no answer, a refusal, a body that is
// not the object), so that another base may do better.
bool worthAnotherBase(const Error& error);

}  // namespace korvex
