// What the steps of a run ask objects of: bring object `h` into a sink,
// tested by its digest. The ObjectSource does it over the server's bases;
// a test scripts its own, with no server at all.
#pragma once

#include "net/http.h"

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

namespace korvex {

class ObjectFetcher {
public:
    virtual ~ObjectFetcher() = default;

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
        // While a smaller form of the object arrives (engine/forms_fetch.h),
        // how far it is, said as the same share of the object's bytes. Any thread.
        virtual void formArrived(qint64 /*share*/) {}
    };

    // Brings object `h` of `size` bytes into the sink and tests its digest;
    // throws what stopped it.
    virtual QCoro::Task<> get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) = 0;
    // Whether requests share connections as streams (more may be in flight).
    virtual bool speaksHttp2() const { return false; }
};

}  // namespace korvex
