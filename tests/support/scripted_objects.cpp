/*
 * Answers object requests from memory, keyed by the SHA-256 of the served bytes. Each ask is
 * counted first, then meets cancellation, scripted failures and the lookup, in that order.
 */
#include "support/scripted_objects.h"

#include "cdc/digest.h"
#include "net/failure.h"

namespace korvex::test {

void ScriptedObjects::serve(const QByteArray& bytes) { objects_.insert(CDC::sha256(CDC::asBytes(bytes)), bytes); }

QCoro::Task<> ScriptedObjects::get(QString h, qint64 size, Sink& sink, net::Cancel* cancel, Kind kind) {
    asks_[h] += 1;
    if (cancel && cancel->hasFired()) throw net::cancelled(QUrl());
    if (QList<Error>& failing = failures_[h]; !failing.isEmpty()) throw failing.takeFirst();
    const auto it = objects_.constFind(h);
    if (it == objects_.constEnd() || it->size() != size) throw net::badServerResponse(QUrl("scripted:" + h), 404);
    const qint64 from = co_await sink.prepare();
    // Sends only what the sink lacks: from 4 of 10 bytes, the last six.
    sink.add(from, QByteArrayView(*it).sliced(from));
    if (co_await sink.finish() != h) throw kind == Kind::chunk ? badChunk() : checksumMismatch();
}

}  // namespace korvex::test
