// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched and tested. The main
// thread only schedules: the index, the copies, the writes and every digest
// run on worker threads, the part file is still written front to back, and
// the whole file is digested on its way to disk.
#include "engine/progress.h"
#include "engine/updater.h"

#include "cdc/chunker.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/settings.h"

#include <QHash>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvex {
namespace {

// Chunk requests of one file in flight at once.
constexpr int chunkRequestsInFlight = 8;
// Fetched chunks that wait to be written and digested are held in memory up
// to this much; no further request is made until they have gone to disk.
constexpr qint64 maxFetchedBytesHeld = 16 << 20;
// The part file is handed to the disk in steps of this much as it grows, so
// the flush before the record is written finds little left to do.
constexpr qint64 writebackStep = 32 << 20;
// Local pieces copied in one go at most: large copies cost less per byte,
// and the writeback steps still come often enough.
constexpr qint64 maxLocalRun = 32 << 20;

int cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Hands a chunk's bytes to the store as they arrive, in batches, on the
// keeper lane: one thread, so the writes of a chunk stay in order. Should the
// disk fall behind by more than `maxQueued` bytes, the chunk is not stored:
// the store only saves time, and memory stays bounded.
class StoreWriter {
public:
    static constexpr qsizetype batch = 256 << 10;
    static constexpr qint64 maxQueued = 8 << 20;
    StoreWriter(host::Workers& keeper, std::shared_ptr<std::atomic<qint64>> queued, ObjectStore store, QString h)
        : keeper_(keeper), queued_(std::move(queued)), store_(std::move(store)), h_(std::move(h)) {}
    void add(qint64 at, QByteArrayView bytes) {
        if (dropped_) return;
        if (!pending_.isEmpty() && at != at_ + pending_.size()) flush();
        if (pending_.isEmpty()) at_ = at;
        pending_.append(bytes.data(), bytes.size());
        if (pending_.size() >= batch) flush();
    }
    void flush() {
        if (pending_.isEmpty() || dropped_) return;
        const qint64 size = pending_.size();
        if (queued_->fetch_add(size) + size > maxQueued) {
            queued_->fetch_sub(size);
            dropped_ = true;  // its partial, now with a gap ahead, is dropped when it completes
            pending_ = QByteArray();
            return;
        }
        keeper_.submit([store = store_, h = h_, at = at_, bytes = std::move(pending_), queued = queued_] {
            store.write(h, at, CDC::asBytes(bytes));
            queued->fetch_sub(bytes.size());
        });
        pending_ = QByteArray();
    }

private:
    host::Workers& keeper_;
    const std::shared_ptr<std::atomic<qint64>> queued_;
    const ObjectStore store_;
    const QString h_;
    qint64 at_ = 0;
    QByteArray pending_;
    bool dropped_ = false;
};

// The installed copy of the file and where its chunks lie in it.
struct LocalCopy {
    std::unique_ptr<host::MappedFile> file;
    QHash<QString, CDC::Cut> index;  // first occurrence of a digest wins
    bool fromRecord = false;         // offsets taken from the installed record, not read from the file
};

// Digests of the given cuts of a buffer, in their order, spread over the cores.
std::vector<QString> digestCuts(CDC::Bytes data, const std::vector<CDC::Cut>& cuts) {
    std::vector<QString> digests(cuts.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < cuts.size();)
            digests[i] = CDC::sha256(data.subspan(static_cast<std::size_t>(cuts[i].offset),
                                                  static_cast<std::size_t>(cuts[i].length)));
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < std::min<int>(cores(), static_cast<int>(cuts.size())); ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads that did start, and this one, share the work
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    return digests;
}

// The index from the bytes themselves: cut the local copy by the chunking rule and digest each piece.
void indexContent(LocalCopy& local) {
    local.index.clear();
    local.fromRecord = false;
    const std::vector<CDC::Cut> cuts = CDC::chunks(local.file->bytes());
    const std::vector<QString> digests = digestCuts(local.file->bytes(), cuts);
    for (std::size_t i = 0; i < cuts.size(); ++i)
        if (!local.index.contains(digests[i])) local.index.insert(digests[i], cuts[i]);
}

// The installed record's chunk list describes the copy on disk when the copy
// has the recorded size: its offsets are then known without reading it. Only
// time depends on the record being right; the whole-file check catches a copy
// that changed behind our back.
bool indexRecord(LocalCopy& local, const ManifestFile& recorded) {
    if (!recorded.c || recorded.c->isEmpty() || static_cast<qint64>(local.file->bytes().size()) != recorded.s)
        return false;
    QHash<QString, CDC::Cut> index;
    qint64 offset = 0;
    for (const Chunk& c : *recorded.c) {
        if (c.s < 0 || c.s > recorded.s - offset) return false;
        if (!index.contains(c.h)) index.insert(c.h, CDC::Cut{offset, c.s});
        offset += c.s;
    }
    if (offset != recorded.s) return false;
    local.index = std::move(index);
    local.fromRecord = true;
    return true;
}

// One pass over the chunk list: the part file written front to back on one
// lane, the whole file digested in the same order on another, fetched chunks
// tested on a small pool. The main thread hands out work and awaits events.
class Assembly : public QObject {
public:
    struct Piece {
        qint64 length;
        qint64 localOffset;  // -1: fetched
        QString h;
    };

    Assembly(QList<Piece> pieces, std::shared_ptr<LocalCopy> local, const QString& part, host::Cancel* cancel,
             ObjectStore store)
        : pieces_(std::move(pieces)), shared_(std::make_shared<Shared>(part, std::move(local))), store_(std::move(store)) {
        QSet<QString> seen;
        for (qsizetype i = 0; i < pieces_.size(); ++i) {
            if (pieces_[i].localOffset >= 0) continue;
            remote_.append(i);
            if (seen.contains(pieces_[i].h)) repeats_.insert(i);
            seen.insert(pieces_[i].h);
        }
        // The caller's cancel ends the whole job: every request, and the wait.
        if (cancel) {
            if (cancel->hasFired()) fail(host::cancelled(QUrl()));
            connect(cancel, &host::Cancel::fired, this, [this] {
                fail(host::cancelled(QUrl()));
                wakeup_.wake();
            });
        }
    }

    // Runs to the end; returns the whole file's digest, or throws the first
    // fault in file order once every piece before it is in the part file.
    QCoro::Task<QString> run(host::Http& http, QUrl folder, std::function<void(qint64)> progress) {
        progress_ = std::move(progress);
        for (;;) {
            submitReady();
            if (stopping() || (!failure_ && digested_ == pieces_.size())) break;
            while (!failure_ && inFlight_.size() < chunkRequestsInFlight && nextFetch_ < remote_.size() &&
                   (held_ == 0 || held_ + pieces_[remote_[nextFetch_]].length <= maxFetchedBytesHeld))
                fetch(http, folder, remote_[nextFetch_++]);
            co_await wakeup_.next();
        }
        if (!failure_) {
            finishLanes();
            while (!failure_ && (!closed_ || !digest_)) co_await wakeup_.next();
        }
        if (failure_) {
            // Nothing more is asked for or digested; what is queued for the
            // part file still goes there, so it holds the chunks before the fault.
            for (host::Cancel* c : std::as_const(inFlight_)) c->fire();
            digester_.drop();
            verifiers_.drop();
            bool drained = false;
            writer_.submit(post([&drained] { drained = true; }));
            while (!inFlight_.isEmpty() || !drained) co_await wakeup_.next();
            throw *failure_;
        }
        co_return *digest_;
    }

private:
    // What the worker threads touch; kept alive by their tasks.
    struct Shared {
        Shared(const QString& part, std::shared_ptr<LocalCopy> l) : local(std::move(l)), out(part) {}
        std::shared_ptr<LocalCopy> local;
        host::PartFile out;
        qint64 unflushed = 0;
        CDC::Sha256 whole;
        // Counts what the writer wrote, and hands it to the disk in steps.
        void wrote(qint64 n) {
            unflushed += n;
            if (unflushed >= writebackStep) {
                out.startWriteback();
                unflushed = 0;
            }
        }
    };

    // A task's event, delivered on the main thread while this object lives.
    std::function<void()> post(std::function<void()> event) {
        return [self = QPointer<Assembly>(this), event = std::move(event)] {
            QMetaObject::invokeMethod(
                self.data(),
                [self, event] {
                    if (!self) return;
                    event();
                    self->wakeup_.wake();
                },
                Qt::QueuedConnection);
        };
    }
    // A fault of the whole job stops it at once; a bad piece stops it once
    // every piece before it is written, and an earlier bad piece takes its place.
    void fail(Error error, qsizetype at = -1) {
        if (failure_ && (failAt_ < 0 || (at >= 0 && at >= failAt_))) return;
        failure_ = std::move(error);
        failAt_ = at;
        for (auto it = inFlight_.cbegin(); it != inFlight_.cend(); ++it)
            if (at < 0 || it.key() > at) it.value()->fire();
    }
    bool stopping() const { return failure_ && (failAt_ < 0 || submitted_ >= failAt_); }
    std::function<void()> failed(std::exception_ptr e) {
        return post([this, error = errorOf(e)] { fail(error); });
    }

    // Hands every piece whose bytes are at hand, in file order, to both lanes.
    void submitReady() {
        // After a bad piece, the ones before it still go in.
        auto mayGo = [this](qsizetype i) { return i < pieces_.size() && (!failure_ || i < failAt_); };
        while (mayGo(submitted_)) {
            const qsizetype i = submitted_;
            const Piece& piece = pieces_[i];
            if (piece.localOffset >= 0) {
                // Local pieces that follow each other in the installed copy too
                // go to the part file as one copy.
                qsizetype end = i + 1;
                qint64 length = piece.length;
                while (mayGo(end) && pieces_[end].localOffset >= 0 &&
                       pieces_[end].localOffset == pieces_[end - 1].localOffset + pieces_[end - 1].length &&
                       length + pieces_[end].length <= maxLocalRun) {
                    length += pieces_[end].length;
                    ++end;
                }
                submitted_ = end;
                writer_.submit([s = shared_, from = piece.localOffset, length, failure = failedLater()] {
                    try {
                        s->out.appendFrom(*s->local->file, from, length);
                        s->wrote(length);
                    } catch (...) {
                        failure(std::current_exception())();
                    }
                });
                for (qsizetype k = i; k < end; ++k) digest(k, localBytes(pieces_[k]), nullptr);
                continue;
            }
            const auto it = verified_.constFind(i);
            if (it == verified_.constEnd()) return;
            const std::shared_ptr<const QByteArray> body = *it;
            verified_.erase(it);
            ++submitted_;
            writer_.submit([s = shared_, body, done = post([this, i] { released(i); }), failure = failedLater()] {
                try {
                    s->out.append(CDC::asBytes(*body));
                    s->wrote(body->size());
                    done();
                } catch (...) {
                    failure(std::current_exception())();
                }
            });
            digest(i, CDC::asBytes(*body), body);
        }
    }

    CDC::Bytes localBytes(const Piece& piece) const {
        return shared_->local->file->bytes().subspan(static_cast<std::size_t>(piece.localOffset),
                                                     static_cast<std::size_t>(piece.length));
    }
    // The whole file's digest takes piece i next; progress moves once per chunk.
    void digest(qsizetype i, CDC::Bytes bytes, std::shared_ptr<const QByteArray> body) {
        digester_.submit([s = shared_, bytes, body, done = post([this, i] {
                                                       ++digested_;
                                                       digestedBytes_ += pieces_[i].length;
                                                       released(i);
                                                       if (progress_) progress_(digestedBytes_);
                                                   })] {
            s->whole.update(bytes);
            done();
        });
    }
    std::function<std::function<void()>(std::exception_ptr)> failedLater() {
        return [this](std::exception_ptr e) { return failed(e); };
    }

    // Both lanes are done with a piece: a fetched one's memory is free again.
    void released(qsizetype i) {
        if (pieces_[i].localOffset >= 0) return;
        if (++lanesDone_[i] == 2) {
            held_ -= pieces_[i].length;
            lanesDone_.remove(i);
        }
    }

    void fetch(host::Http& http, const QUrl& folder, qsizetype i) {
        auto* cancel = new host::Cancel;
        inFlight_.insert(i, cancel);
        held_ += pieces_[i].length;
        [](Assembly* self, host::Http& http, QUrl url, qsizetype i, host::Cancel* cancel) -> QCoro::Task<> {
            const Piece piece = self->pieces_[i];
            // A chunk the file repeats is fetched again each time; the store
            // serves and keeps only its first occurrence, which may be under
            // way at the same moment.
            const bool stores = !self->repeats_.contains(i);
            try {
                // Fetched before (an interrupted update): taken from the store
                // once it passes its test again; what an interrupted fetch of
                // it left is continued with a Range request.
                auto looking = host::onWorker([store = self->store_, h = piece.h, s = piece.length, stores] {
                    if (!stores) return std::make_pair(std::optional<QByteArray>(), QByteArray());
                    std::optional<QByteArray> whole = store.take(h, s);
                    return std::make_pair(whole, whole ? QByteArray() : store.partialOf(h, s));
                });
                auto [stored, head] = co_await looking;
                if (stored) {
                    self->verified_.insert(i, std::make_shared<const QByteArray>(std::move(*stored)));
                } else {
                    host::FetchOptions options;
                    options.maxBytes = piece.length;  // a longer reply is cut at one byte past the chunk
                    options.cancel = cancel;
                    options.from = head.size();
                    // Into the store as it arrives, so that an interruption
                    // loses as little as can be (what is stored is tested again
                    // whenever it is used).
                    StoreWriter writer(self->keeper_, self->storing_, self->store_, piece.h);
                    if (stores) options.onBody = [&writer](qint64 at, QByteArrayView bytes) { writer.add(at, bytes); };
                    std::exception_ptr failure;
                    host::FetchResult fetched;
                    try {
                        fetched = co_await http.fetch(url, options);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    writer.flush();
                    if (failure) std::rethrow_exception(failure);
                    if (fetched.status == 206) {  // the rest of it, from where the store's copy ends
                        fetched.body.prepend(head);
                        fetched.status = 200;
                    }
                    auto reply = std::make_shared<const host::FetchResult>(std::move(fetched));
                    if (reply->status != 200 || reply->oversize || reply->body.size() != piece.length) {
                        if (stores) self->keeper_.submit([store = self->store_, h = piece.h] { store.remove(h); });
                        self->fail(badChunk(), i);
                    } else {
                        // The whole chunk stored; tested here off the main
                        // thread while the next request goes out.
                        if (stores)
                            self->keeper_.submit([h = piece.h, s = piece.length, store = self->store_] {
                                store.complete(h, s);
                            });
                        self->verifiers_.submit([reply, h = piece.h, store = self->store_, keeper = &self->keeper_, stores,
                                                 ok = self->post([self, i, reply] {
                                                     self->verified_.insert(
                                                         i, std::shared_ptr<const QByteArray>(reply, &reply->body));
                                                 }),
                                                 bad = self->post([self, i] { self->fail(badChunk(), i); })] {
                            if (CDC::sha256(CDC::asBytes(reply->body)) == h) return ok();
                            if (stores) keeper->submit([store, h] { store.remove(h); });
                            bad();
                        });
                    }
                }
            } catch (...) {
                if (!cancel->hasFired()) self->fail(errorOf(std::current_exception()), i);
            }
            self->inFlight_.remove(i);
            delete cancel;
            self->wakeup_.wake();
        }(this, http, joinURL(folder, pieces_[i].h), i, cancel);
    }

    // After the last piece: the part file closed, the digest finished.
    void finishLanes() {
        writer_.submit([s = shared_, closed = post([this] { closed_ = true; }),
                        failure = [this](std::exception_ptr e) { return failed(e); }] {
            try {
                s->out.close();
                closed();
            } catch (...) {
                failure(std::current_exception())();
            }
        });
        digester_.submit([s = shared_, done = std::function<void(QString)>([this](QString d) {
                              post([this, d] { digest_ = d; })();
                          })] { done(s->whole.finishHex()); });
    }

    QList<Piece> pieces_;
    QList<qsizetype> remote_;  // indexes of the pieces to fetch, in file order
    QSet<qsizetype> repeats_;  // those whose chunk an earlier one in remote_ fetches too
    std::shared_ptr<Shared> shared_;
    qsizetype nextFetch_ = 0;
    QMap<qsizetype, host::Cancel*> inFlight_;  // the requests under way, by piece
    qint64 held_ = 0;
    QHash<qsizetype, std::shared_ptr<const QByteArray>> verified_;
    QHash<qsizetype, int> lanesDone_;
    qsizetype submitted_ = 0;
    qsizetype digested_ = 0;
    qint64 digestedBytes_ = 0;
    std::function<void(qint64)> progress_;
    bool closed_ = false;
    std::optional<QString> digest_;
    std::optional<Error> failure_;
    qsizetype failAt_ = -1;  // the bad piece, or -1 for a fault of the whole job
    ObjectStore store_;
    host::Wakeup wakeup_;
    // Bytes of arriving chunks queued for the keeper, not yet written.
    std::shared_ptr<std::atomic<qint64>> storing_ = std::make_shared<std::atomic<qint64>>(0);
    // Declared last: destroyed (their threads joined) first.
    // Writes fetched chunks to the store, in arrival order and without delay:
    // what is not stored when the process dies is fetched again.
    host::Workers keeper_{1, host::Workers::Priority::urgent};
    host::Workers verifiers_{cores()};
    host::Workers digester_{1};
    host::Workers writer_{1};
};

}  // namespace

QCoro::Task<> Updater::downloadChunked(ManifestFile file, QList<Chunk> chunks, QString to, qint64 base,
                                       qint64 total) {
    std::function<void(qint64)> progress = [this, base, total](qint64 assembled) {
        setProgress(fraction(base + assembled, total));
    };
    co_await assembleChunked(file, chunks, to, progress, nullptr);
}

QCoro::Task<> Updater::assembleChunked(ManifestFile file, QList<Chunk> chunks, QString to,
                                       std::function<void(qint64)> onBytes, host::Cancel* cancel) {
    // A. The local copy and its index, off the main thread.
    std::optional<ManifestFile> recorded;
    QString localPath;
    if (installed && isContainedPath(file.p)) {
        localPath = joinPath(layout().bundleDir(installed->app), file.p);
        // A copy found damaged is indexed from its bytes: the record no longer describes it.
        for (const ManifestFile& f : installed->files)
            if (f.p == file.p && !distrusted_.contains(f.p)) {
                recorded = f;
                break;
            }
    }
    auto indexing = host::onWorker([localPath, recorded]() -> std::shared_ptr<LocalCopy> {
        if (localPath.isEmpty() || !host::itemExists(localPath)) return nullptr;
        auto local = std::make_shared<LocalCopy>();
        try {
            local->file = std::make_unique<host::MappedFile>(localPath);
        } catch (const Error&) {
            return nullptr;  // unreadable: every chunk is fetched
        }
        if (!recorded || !indexRecord(*local, *recorded)) indexContent(*local);
        return local;
    });
    std::shared_ptr<LocalCopy> local = co_await indexing;
    if (local) retired_.push_back(local);

    const QString part = to + QStringLiteral(".part");
    const QUrl folder = joinURL(serverBase(), QStringLiteral("files"));
    for (;;) {
        // B-C. Plan each chunk's source, then assemble.
        QList<Assembly::Piece> pieces;
        pieces.reserve(chunks.size());
        qint64 sum = 0;
        for (const Chunk& chunk : chunks) {
            // The run refuses lists that do not add up; this keeps the part file
            // within the entry's size whatever the caller passes.
            if (chunk.s < 0 || chunk.s > file.s - sum) throw badChunk();
            sum += chunk.s;
            qint64 offset = -1;
            if (local) {
                const auto found = local->index.constFind(chunk.h);
                // A local piece of another length than the list says is not this chunk.
                if (found != local->index.constEnd() && found->length == chunk.s) offset = found->offset;
            }
            pieces.append(Assembly::Piece{chunk.s, offset, chunk.h});
        }
        auto clearing = host::onWorker([part] { host::removeQuietly(part); });
        co_await clearing;
        QString digest;
        try {
            Assembly assembly(pieces, local, part, cancel, store());
            digest = co_await assembly.run(http_, folder, onBytes);
        } catch (...) {
            // Called off, not failed: nothing of this attempt is kept.
            if (cancel && cancel->hasFired()) host::removeQuietly(part);
            throw;
        }

        // D. The whole-file check, then into place.
        if (digest == file.h) break;
        if (local && local->fromRecord) {
            // The copy on disk is not what the record says: index it from
            // its contents, and assemble again.
            auto reindexing = host::onWorker([local] { indexContent(*local); });
            co_await reindexing;
            continue;
        }
        auto removal = host::onWorker([part] { host::removeQuietly(part); });
        co_await removal;
        throw checksumMismatch();
    }
    local.reset();
    auto placing = host::onWorker([part, to] {
        if (host::itemExists(to)) host::removeItem(to);
        host::moveItem(part, to);
    });
    co_await placing;
}

}  // namespace korvex
