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

namespace korvex {

class ObjectSource {
public:
    explicit ObjectSource(net::Http& http, QList<QUrl> bases = {});
    void setBases(QList<QUrl> bases);
    const QList<QUrl>& bases() const { return bases_; }
    net::Http& http() { return http_; }
    // A run begins with every base in good standing.
    void newRun();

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
        // Body bytes from `at` in the object (main thread). A body that starts
        // at 0 after bytes were kept is a server that ignored the Range
        // request: what was kept is started over.
        virtual void add(qint64 at, QByteArrayView bytes) = 0;
        // Once the reply is whole: the digest of the object's bytes from its
        // start, or an empty text when they do not follow each other.
        virtual QCoro::Task<QString> finish() = 0;
        // What is kept is dropped: the next request asks for all of it.
        virtual QCoro::Task<> restart() = 0;
        // Holds the body back while shut (the sink has fallen behind).
        virtual net::Gate* gate() { return nullptr; }
    };

    // Brings object `h` of `size` bytes into the sink and tests its digest,
    // asking the bases in turn: the one with the fewest failures in a row,
    // then the fewest requests under way; a base that failed it is not asked
    // again for it within the call. Throws when no base serves it (the last
    // base's failure), at once for a failure of the sink itself (a disk
    // that refuses a write), or when `cancel` fires.
    QCoro::Task<> get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind);

private:
    struct Base {
        QUrl url;
        int strikes = 0;  // failures in a row
        int underWay = 0;
    };
    // The base to ask next, leaving out those in `tried`; -1 when none is left.
    int pick(const QList<int>& tried) const;
    QUrl objectUrl(int base, const QString& h) const;

    net::Http& http_;
    QList<QUrl> bases_;
    QList<Base> load_;
};

// Whether a failure is the base's own (no answer, a refusal, a body that is
// not the object), so that another base may do better.
bool worthAnotherBase(const Error& error);

}  // namespace korvex
