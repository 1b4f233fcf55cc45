// Objects served by a script instead of a server: each digest's bytes, the
// failures its first asks meet, and a count of every ask. For the steps of
// a run (the fetch stage, the assembly) tested without a socket.
#pragma once

#include "engine/object_fetcher.h"
#include "host/error.h"

#include <QHash>
#include <QList>

namespace korvex::test {

class ScriptedObjects : public ObjectFetcher {
public:
    void serve(const QByteArray& bytes);
    // The next asks for `h` fail with these, in order.
    void failFirst(const QString& h, QList<Error> failures) { failures_[h] = std::move(failures); }
    int asks(const QString& h) const { return asks_.value(h); }

    QCoro::Task<> get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) override;

private:
    QHash<QString, QByteArray> objects_;
    QHash<QString, QList<Error>> failures_;
    QHash<QString, int> asks_;
};

}  // namespace korvex::test
