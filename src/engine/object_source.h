// Where objects come from: the update server's bases (mirrors), any of which
// may serve any object, since an object is named by its digest and tested by
// it. One place owns which base is asked, how each base has served this run,
// the Range continuation of what arrived, the checks of status, size and
// digest, and the order in which bases are asked after each kind of failure.
// Whole files, chunks and the launcher package all come through it; the
// manifest keeps its own rule (the first base with a trusted one) on the same
// list of bases.
#pragma once

#include "engine/object_fetcher.h"
#include "host/error.h"
#include "model/limits.h"
#include "net/http.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <vector>

namespace korvex {

class ObjectSource : public ObjectFetcher {
public:
    // Every base begins in good standing; one source serves one run.
    // `silence`: how long a transfer may bring nothing (at most the client's own idle bound).
    explicit ObjectSource(net::Http& http, QList<QUrl> bases = {}, std::chrono::milliseconds silence = Limits::objectSilence);
    const QList<QUrl>& bases() const { return bases_; }
    net::Http& http() { return http_; }
    // Whether every base that has answered this run spoke HTTP/2 (and at
    // least one has): requests then share connections as streams.
    bool speaksHttp2() const override;
    // What a base was heard to speak elsewhere (the manifest came from it).
    void heard(int base, int httpVersion);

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
    QCoro::Task<> get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) override;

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
    Base& at(int base) { return load_[static_cast<std::size_t>(base)]; }
    const Base& at(int base) const { return load_[static_cast<std::size_t>(base)]; }
    // What one get() has learnt over its requests.
    struct Asking {
        QSet<int> contributors;  // the bases whose bytes the sink holds now (not what was kept from before)
        bool whole = false;      // after a digest failure of a body several bases made: whole, from one base
        QList<int> tried;        // not asked again for this object
    };
    QCoro::Task<> askBase(int base, QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind, Asking& asking,
                          bool& gaveWay);
    // The base to ask next, leaving out those in `tried`; -1 when none is left.
    int pick(const QList<int>& tried) const;
    QUrl objectUrl(int base, const QString& h) const;
    // Whether a transfer from `base` at `rate` should give way to another base.
    bool shouldGiveWay(int base, double rate) const;
    void measured(int base, qint64 bytes, qint64 ms);

    net::Http& http_;
    QList<QUrl> bases_;
    std::chrono::milliseconds silence_;
    std::vector<Base> load_;  // one per base, for the source's life: a request holds its entry
    double slowFactor_ = 4;
    std::chrono::milliseconds slowWindow_{3000};
};

// Whether a failure is the base's own (no answer, a refusal, a body that is
// not the object), so that another base may do better.
bool worthAnotherBase(const Error& error);

}  // namespace korvex
