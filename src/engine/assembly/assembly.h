// One pass over a plan: local pieces copied into the part file on one lane,
// fetched ones written there and tested as they arrive on another, the whole
// file digested in file order on a third. The main thread only hands out
// work and awaits events; requests run ahead of the digest without holding
// chunks in memory (the digest reads a fetched chunk back from the part file
// when its turn comes).
#pragma once

#include "engine/assembly/arrival_writer.h"
#include "engine/assembly/local_copy.h"
#include "engine/assembly/part_state.h"
#include "engine/forms_fetch.h"
#include "engine/object_fetcher.h"
#include "engine/store.h"
#include "host/clock.h"
#include "host/error.h"
#include "host/workers.h"
#include "model/chunk_plan.h"
#include "model/limits.h"
#include "net/http.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvex {

class Assembly : public QObject {
public:
    Assembly(QList<Piece> pieces, std::shared_ptr<LocalCopy> local, std::shared_ptr<PartState> part,
             net::Cancel* cancel, ObjectStore store, const Limits& limits);

    // How a chunk that fails is asked again: up to `tries` times, `pause`
    // apart, continued from what arrived; `onRetry` hears each retry as its
    // pause begins (attempt 1 after the first failure), and attempt 0 once a
    // retried chunk has come.
    struct ChunkRetries {
        int tries = Limits{}.attempts;
        std::chrono::milliseconds pause = Limits{}.retryPause;
        std::function<void(int attempt, const Error& why)> onRetry;
        host::Clock* clock = &host::steadyClock();  // what the pause is counted on
    };
    void setRetries(ChunkRetries retries) { retries_ = std::move(retries); }
    // Where chunks are taken in their smallest forms (none: as they are).
    void setForms(FormFetcher* forms) { forms_ = forms; }

    // Runs to the end; returns the whole file's digest, or throws the first
    // fault in file order once every piece before it is in the part file,
    // which then holds exactly those. `progress` hears the share of the
    // fetched chunks that passed their digest, in whatever order they land,
    // said in bytes of the file (engine/chunked.h).
    QCoro::Task<QString> run(ObjectFetcher& source, std::function<void(qint64)> progress);

private:
    // What the worker threads touch; kept alive by their tasks.
    struct Shared {
        Shared(std::shared_ptr<LocalCopy> l, std::shared_ptr<PartState> p) : local(std::move(l)), part(std::move(p)) {}
        std::shared_ptr<LocalCopy> local;
        std::shared_ptr<PartState> part;
        CDC::Sha256 whole;
        std::vector<std::uint8_t> readBack;  // the digest lane's
    };
    // A fetched chunk that passed its test: in memory (taken from the store),
    // or (no body) already whole in the part file.
    struct Verified {
        std::shared_ptr<const QByteArray> body;
    };

    std::function<void()> post(std::function<void()> event);
    QCoro::Task<> settle(host::Workers& lane);
    void fail(Error error, qsizetype at = -1);
    bool stopping() const { return failure_ && (failAt_ < 0 || submitted_ >= failAt_); }
    std::function<void()> failed(std::exception_ptr e);
    std::function<std::function<void()>(std::exception_ptr)> failedLater();

    void submitReady();
    void digest(qsizetype i, CDC::Bytes bytes, std::shared_ptr<const QByteArray> body);
    // Where the digest lane reads a range from: the installed copy, or the part file.
    enum class DigestSource { local, part };
    void digestRead(qsizetype first, qsizetype end, DigestSource from, qint64 at, qint64 length);
    std::function<void()> digested(qsizetype i);
    void landed(qsizetype i);
    void counted(qint64 bytes);
    QCoro::Task<> pause(net::Cancel* cancel);
    void released(qsizetype i);
    void startFetch(qsizetype i);
    QCoro::Task<> fetchPiece(qsizetype i, net::Cancel* cancel);
    class ChunkSink;
    void finishLanes();
    void flushWhole();
    void closePart();

    const Limits limits_;
    QList<Piece> pieces_;
    QList<qsizetype> remote_;  // indexes of the pieces to fetch, in file order
    QSet<qsizetype> repeats_;  // those whose chunk an earlier one in remote_ fetches too
    std::shared_ptr<Shared> shared_;
    qsizetype nextFetch_ = 0;
    FormFetcher* forms_ = nullptr;
    ObjectFetcher* source_ = nullptr;  // given to run()
    QMap<qsizetype, net::Cancel*> inFlight_;  // the requests under way, by piece
    // Bytes of fetched chunks asked for and not yet whole in the part file,
    // or held in memory until every lane is done with them.
    qint64 bytesOutstanding_ = 0;
    QHash<qsizetype, Verified> verified_;
    QHash<qsizetype, int> lanesStillReading_;  // lanes yet to finish with a fetched piece held in memory
    qsizetype submitted_ = 0;
    qsizetype digested_ = 0;
    // The fetched chunks' bytes landed so far, of all the file fetches, and
    // the file's size they are shown in.
    qint64 countedBytes_ = 0;
    qint64 fetchedBytes_ = 0;
    qint64 fileBytes_ = 0;
    std::function<void(qint64)> progress_;
    ChunkRetries retries_;
    bool flushing_ = false;
    bool closed_ = false;
    std::optional<QString> digest_;
    std::optional<Error> failure_;
    qsizetype failAt_ = -1;  // the bad piece, or -1 for a fault of the whole job
    ObjectStore store_;
    host::Wakeup wakeup_;
    const std::shared_ptr<ArrivalQueue> arrivals_;
    // Declared last: destroyed (their threads joined) first.
    // Writes arriving bytes to the part file without delay (what is not
    // written when the process dies is fetched again), and tests each chunk.
    host::Workers arrivalLane_{1, host::Workers::Priority::urgent};
    host::Workers digestLane_{1};
    // Copies local pieces, writes bodies taken from the store, hands the
    // part file to the disk, cuts it back after a fault and closes it.
    host::Workers partLane_{1};
};

// What an older launcher left of a chunk in the store (see engine/store.h):
// the whole chunk, tested again, or the first bytes of it. Only the first
// occurrence of a chunk the file repeats uses the store. Any thread.
struct StoredChunk {
    std::optional<QByteArray> whole;
    QByteArray head;
};
StoredChunk takeStored(const ObjectStore& store, const Piece& piece, bool firstOccurrence);

}  // namespace korvex
