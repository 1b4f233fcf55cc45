// An object received into a file of its own as it arrives, digested on the
// way, and continued from there after an interruption (this attempt's, an
// earlier base's or an earlier run's): no byte arrives twice. For large whole
// files (into the store) and the launcher package. The network thread only
// copies each piece; writing and digesting are done on the sinks' lane, with
// what waits for it bounded (past the bound the reply is held back).
#pragma once

#include "cdc/digest.h"
#include "engine/assembly/arrival_writer.h"
#include "engine/object_fetcher.h"
#include "host/descriptor.h"
#include "model/limits.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace korvex {

// What an interrupted fetch left in a file: its first bytes, digested again
// (nothing kept is trusted blindly).
struct Partial {
    qint64 have = 0;
    std::shared_ptr<CDC::Sha256> digest = std::make_shared<CDC::Sha256>();
};
// `folder` is made a real folder of our own first; anything at `path` that
// is not a regular file goes. Off the main thread.
Partial readPartial(const QString& path, qint64 size, const QString& folder);

class FileSink : public ObjectFetcher::Sink {
public:
    // `found`: what readPartial found there just now; pieces are written in
    // batches of limits.arrivalBatch, and what waits for the lane is held to
    // limits.arrivalBytesWaiting. `onBytes` hears the bytes of the object in
    // place as they grow (on the sinks' lane).
    FileSink(QString path, qint64 size, QString folder, Partial found, const Limits& limits, std::function<void(qint64)> onBytes = {});
    ~FileSink() override;
    const QString& path() const { return path_; }

    QCoro::Task<qint64> prepare() override;
    void add(qint64 at, QByteArrayView bytes) override;
    QCoro::Task<QString> finish() override;
    QCoro::Task<> restart() override;
    net::Gate* gate() override { return queue_->gate(); }
    bool holdsPart() const override { return found_.have > 0; }
    void formArrived(qint64 share) override;

    // What the lane holds, and the file, between the network thread and it.
    struct Lane;

private:
    void hand();
    QCoro::Task<> settle();

    QString path_;
    qint64 size_;
    qint64 batch_;
    QString folder_;
    Partial found_;
    bool fresh_ = true;  // found_ is what is on disk now
    std::shared_ptr<Lane> lane_;
    std::shared_ptr<ArrivalQueue> queue_;
    // Touched by add() on the network thread while a reply arrives, and by
    // the main thread between replies.
    qint64 next_ = 0;
    qint64 pendingAt_ = 0;
    QByteArray pending_;
};

}  // namespace korvex
