// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched and tested. The main
// thread only schedules: the index, the copies, the writes and every digest
// run on worker threads. Fetched bytes go to their place in the part file as
// they arrive, once, and a log beside it says how far each chunk got, so an
// interrupted assembly goes on where it stopped; the whole file is digested
// in file order, a fetched chunk read back from the part file when its turn
// comes, so that requests run ahead of the digest without holding memory.
#include "engine/progress.h"
#include "engine/updater.h"

#include "cdc/chunker.h"
#include "host/mapped_file.h"
#include "host/part_file.h"
#include "host/files.h"
#include "host/piece_log.h"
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
// Chunks asked for and not yet whole in the part file add up to at most this
// much: eight of the largest fit. It also bounds the arrived bytes that wait
// in memory for the disk, should the disk fall behind the network.
constexpr qint64 maxFetchedBytesHeld = 32 << 20;
// The part file is handed to the disk in steps of this much as it grows, so
// the flush before the record is written finds little left to do.
constexpr qint64 writebackStep = 32 << 20;
// Local pieces copied in one go at most: large copies cost less per byte,
// and the writeback steps still come often enough.
constexpr qint64 maxLocalRun = 32 << 20;
// A fetched chunk is read back from the part file for the digest in steps of this much.
constexpr qint64 readBackStep = 256 << 10;

// The part file of one pass, with its log, and what an interrupted pass left.
struct PartState {
    std::shared_ptr<host::PieceLog> log;
    std::unique_ptr<host::MappedFile> before;  // the part file as found, when it is resumed
    std::shared_ptr<host::PartFile> out;
    // Counts what any lane wrote; each step of it is then due to be handed to
    // the disk (by the writer lane, whose priority suits the work).
    std::atomic<qint64> unflushed = 0;
    std::atomic<bool> writebackDue = false;
    void wrote(qint64 n) {
        if (unflushed.fetch_add(n) + n >= writebackStep) {
            unflushed = 0;
            writebackDue = true;
        }
    }
};

// Arrived bytes that wait for the keeper, shared by the chunks of one file:
// past `most`, the replies are held back until the keeper has caught up.
struct ArrivalQueue {
    static constexpr qint64 most = 8 << 20;
    std::atomic<qint64> bytes = 0;
    host::Gate gate;  // main thread
};

// Writes a chunk's bytes to its place in the part file as they arrive, in
// batches, on the keeper lane, and digests them there on the way: one thread,
// so the batches of a chunk go in order, the log never counts a byte before
// it is written, and the chunk is tested without ever being held whole.
class ArrivalWriter {
public:
    static constexpr qsizetype batch = 256 << 10;
    struct Target {
        std::shared_ptr<PartState> part;
        qsizetype piece;
        qint64 offset;  // of the chunk in the file
        std::function<std::function<void()>(std::exception_ptr)> failed;  // a write error ends the job
        std::function<void()> caughtUp;  // the queue went back under its limit
    };
    ArrivalWriter(host::Workers& keeper, std::shared_ptr<ArrivalQueue> queue, Target target)
        : keeper_(keeper), queue_(std::move(queue)), target_(std::move(target)) {}
    // Bytes from `at` in the chunk; a body that starts over from 0 (a server
    // that ignored a Range request) starts the digest over too.
    void add(qint64 at, QByteArrayView bytes) {
        if (!pending_.isEmpty() && at != at_ + pending_.size()) flush();
        if (pending_.isEmpty()) at_ = at;
        pending_.append(bytes.data(), bytes.size());
        if (pending_.size() >= batch) flush();
    }
    // The chunk's first bytes, already in the part file: digested only.
    void kept(CDC::Bytes head) {
        keeper_.submit([part = target_.part, test = test_, head] {
            test->sha.emplace();
            test->sha->update(head);
            test->next = static_cast<qint64>(head.size());
        });
    }
    void flush() {
        if (pending_.isEmpty()) return;
        const qint64 size = pending_.size();
        if (queue_->bytes.fetch_add(size) + size > ArrivalQueue::most) queue_->gate.shut();
        keeper_.submit([t = target_, queue = queue_, test = test_, at = at_, bytes = std::move(pending_)] {
            try {
                t.part->out->writeAt(t.offset + at, CDC::asBytes(bytes));
                t.part->log->set(t.piece, at + bytes.size());
                t.part->wrote(bytes.size());
            } catch (...) {
                t.failed(std::current_exception())();
            }
            if (at == 0) {
                test->sha.emplace();
                test->broken = false;
            } else if (at != test->next) {
                test->broken = true;
            }
            test->sha->update(CDC::asBytes(bytes));
            test->next = at + bytes.size();
            const qint64 before = queue->bytes.fetch_sub(bytes.size());
            if (before > ArrivalQueue::most && before - bytes.size() <= ArrivalQueue::most) t.caughtUp();
        });
        pending_ = QByteArray();
    }
    // Once every byte handed in is written: `done` gets their digest, or an
    // empty text when they did not follow each other from the start.
    void finish(std::function<void(QString)> done) {
        flush();
        keeper_.submit([test = test_, done = std::move(done)] { done(test->broken ? QString() : test->sha->finishHex()); });
    }

private:
    struct Test {
        std::optional<CDC::Sha256> sha{std::in_place};
        qint64 next = 0;
        bool broken = false;
    };
    host::Workers& keeper_;
    const std::shared_ptr<ArrivalQueue> queue_;
    const Target target_;
    const std::shared_ptr<Test> test_ = std::make_shared<Test>();
    qint64 at_ = 0;
    QByteArray pending_;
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
    host::forEachOnCores(cuts.size(), [&](std::size_t i) {
        digests[i] = CDC::sha256(data.subspan(static_cast<std::size_t>(cuts[i].offset), static_cast<std::size_t>(cuts[i].length)));
    });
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

// One pass over the chunk list: local pieces copied into the part file on one
// lane, fetched ones written there and tested as they arrive on another, the
// whole file digested in file order on a third. The main thread hands out
// work and awaits events.
class Assembly : public QObject {
public:
    struct Piece {
        qint64 length;
        qint64 offset;       // in the file
        qint64 localOffset;  // in the installed copy; -1: not there
        QString h;
        bool inPlace = false;  // left in the part file by an interrupted pass, and sound
        qint64 head = 0;       // bytes of it an interrupted pass left in the part file
        bool fetched() const { return localOffset < 0 && !inPlace; }
    };

    Assembly(QList<Piece> pieces, std::shared_ptr<LocalCopy> local, std::shared_ptr<PartState> part,
             host::Cancel* cancel, ObjectStore store)
        : pieces_(std::move(pieces)), shared_(std::make_shared<Shared>(std::move(local), std::move(part))),
          store_(std::move(store)) {
        QSet<QString> seen;
        for (qsizetype i = 0; i < pieces_.size(); ++i) {
            if (!pieces_[i].fetched()) continue;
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
    // fault in file order once every piece before it is in the part file,
    // which then holds exactly those.
    QCoro::Task<QString> run(host::Http& http, QUrl folder, std::function<void(qint64)> progress) {
        progress_ = std::move(progress);
        for (;;) {
            submitReady();
            if (shared_->part->writebackDue.exchange(false))
                writer_.submit([part = shared_->part] { part->out->startWriteback(); });
            if (stopping() || (!failure_ && digested_ == pieces_.size())) break;
            while (!failure_ && inFlight_.size() < chunkRequestsInFlight && nextFetch_ < remote_.size() &&
                   (held_ == 0 || held_ + pieces_[remote_[nextFetch_]].length <= maxFetchedBytesHeld))
                fetch(http, folder, remote_[nextFetch_++]);
            co_await wakeup_.next();
        }
        if (!failure_) co_await settle(keeper_);
        if (!failure_) {
            finishLanes();
            while (!failure_ && (!closed_ || !digest_)) co_await wakeup_.next();
        }
        if (failure_) {
            // Nothing more is asked for or digested; what is queued for the
            // part file still goes there, and then it is cut back to the
            // pieces before the fault.
            for (host::Cancel* c : std::as_const(inFlight_)) c->fire();
            digester_.drop();
            while (!inFlight_.isEmpty()) co_await wakeup_.next();
            co_await settle(keeper_);
            co_await settle(digester_);  // no read-back still under way when the part file is cut
            if (failAt_ >= 0)
                writer_.submit([s = shared_, at = failAt_, offset = pieces_[failAt_].offset] {
                    try {
                        s->part->out->truncate(offset);
                    } catch (...) {
                    }
                    s->part->log->clearFrom(at);
                });
            co_await settle(writer_);
            throw *failure_;
        }
        co_return *digest_;
    }

private:
    // What the worker threads touch; kept alive by their tasks.
    struct Shared {
        Shared(std::shared_ptr<LocalCopy> l, std::shared_ptr<PartState> p) : local(std::move(l)), part(std::move(p)) {}
        std::shared_ptr<LocalCopy> local;
        std::shared_ptr<PartState> part;
        CDC::Sha256 whole;
        std::vector<std::uint8_t> readBack;  // the digest lane's
    };
    // A fetched chunk that passed its test: in memory, or (no body) already
    // whole in the part file.
    struct Verified {
        std::shared_ptr<const QByteArray> body;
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
    // Until a lane has done everything handed to it so far.
    QCoro::Task<> settle(host::Workers& lane) {
        auto done = std::make_shared<bool>(false);
        lane.submit(post([done] { *done = true; }));
        while (!*done) co_await wakeup_.next();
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
    std::function<std::function<void()>(std::exception_ptr)> failedLater() {
        return [this](std::exception_ptr e) { return failed(e); };
    }

    // Hands every piece whose bytes are at hand, in file order, to the lanes.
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
                writer_.submit([s = shared_, at = piece.offset, from = piece.localOffset, length,
                                failure = failedLater()] {
                    try {
                        s->part->out->copyAt(at, *s->local->file, from, length);
                        s->part->wrote(length);
                    } catch (...) {
                        failure(std::current_exception())();
                    }
                });
                for (qsizetype k = i; k < end; ++k) digest(k, bytesOf(*shared_->local->file, pieces_[k].localOffset, pieces_[k].length), nullptr);
                continue;
            }
            if (piece.inPlace) {
                ++submitted_;
                digest(i, bytesOf(*shared_->part->before, piece.offset, piece.length), nullptr);
                continue;
            }
            const auto it = verified_.constFind(i);
            if (it == verified_.constEnd()) return;
            const std::shared_ptr<const QByteArray> body = it->body;
            verified_.erase(it);
            ++submitted_;
            if (!body) {
                digestWritten(i);
                continue;
            }
            users_.insert(i, 2);
            writer_.submit([s = shared_, body, i, at = piece.offset, done = post([this, i] { released(i); }),
                            failure = failedLater()] {
                try {
                    s->part->out->writeAt(at, CDC::asBytes(*body));
                    s->part->log->set(i, body->size());
                    s->part->wrote(body->size());
                    done();
                } catch (...) {
                    failure(std::current_exception())();
                }
            });
            digest(i, CDC::asBytes(*body), body);
        }
    }

    static CDC::Bytes bytesOf(const host::MappedFile& file, qint64 offset, qint64 length) {
        return file.bytes().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    // The whole file's digest takes piece i next; progress moves once per chunk.
    void digest(qsizetype i, CDC::Bytes bytes, std::shared_ptr<const QByteArray> body) {
        digester_.submit([s = shared_, bytes, body, done = digested(i)] {
            s->whole.update(bytes);
            done();
        });
    }
    // The same for a fetched piece that waits in the part file: read back.
    void digestWritten(qsizetype i) {
        digester_.submit([s = shared_, at = pieces_[i].offset, length = pieces_[i].length, done = digested(i),
                          failure = failedLater()] {
            try {
                s->readBack.resize(static_cast<std::size_t>(std::min(length, readBackStep)));
                for (qint64 read = 0; read < length;) {
                    const auto step = std::span(s->readBack).first(static_cast<std::size_t>(std::min(length - read, readBackStep)));
                    s->part->out->readAt(at + read, step);
                    s->whole.update(step);
                    read += static_cast<qint64>(step.size());
                }
                done();
            } catch (...) {
                failure(std::current_exception())();
            }
        });
    }
    std::function<void()> digested(qsizetype i) {
        return post([this, i] {
            ++digested_;
            digestedBytes_ += pieces_[i].length;
            released(i);
            if (progress_) progress_(digestedBytes_);
        });
    }

    // The keeper has caught up with the arrivals: the replies go on, unless
    // more came in meanwhile.
    void caughtUp() {
        if (queue_->bytes <= ArrivalQueue::most) queue_->gate.open();
    }

    // A fetched chunk is whole in the part file and passed its test: it waits
    // there for the digest, and the next request need not.
    void landed(qsizetype i) {
        verified_.insert(i, Verified{});
        held_ -= pieces_[i].length;
    }

    // Every lane is done with a fetched piece held in memory: it is free again.
    void released(qsizetype i) {
        const auto it = users_.find(i);
        if (it == users_.end() || --*it > 0) return;
        held_ -= pieces_[i].length;
        users_.erase(it);
    }

    void fetch(host::Http& http, const QUrl& folder, qsizetype i) {
        auto* cancel = new host::Cancel;
        inFlight_.insert(i, cancel);
        held_ += pieces_[i].length;
        [](Assembly* self, host::Http& http, QUrl url, qsizetype i, host::Cancel* cancel) -> QCoro::Task<> {
            const Piece piece = self->pieces_[i];
            // A chunk the file repeats is fetched again each time; the store
            // serves only its first occurrence, which may be under way at the
            // same moment.
            const bool stores = !self->repeats_.contains(i);
            try {
                // What an interrupted pass left of it in the part file is
                // continued with a Range request; so is a partial download in
                // the store, and a whole object there is used once it passes
                // its test again.
                auto looking = host::onWorker([store = self->store_, piece, stores] {
                    struct Found {
                        std::optional<QByteArray> whole;
                        QByteArray head;
                    } found;
                    if (piece.head == 0 && stores) {
                        found.whole = store.take(piece.h, piece.length);
                        if (!found.whole) found.head = store.partialOf(piece.h, piece.length);
                    }
                    return found;
                });
                auto found = co_await looking;
                if (found.whole) {
                    self->verified_.insert(i, Verified{std::make_shared<const QByteArray>(std::move(*found.whole))});
                } else {
                    host::FetchOptions options;
                    options.maxBytes = piece.length;  // a longer reply is cut at one byte past the chunk
                    options.cancel = cancel;
                    options.keepBody = false;
                    options.gate = &self->queue_->gate;
                    ArrivalWriter writer(self->keeper_, self->queue_,
                                         {self->shared_->part, i, piece.offset, self->failedLater(),
                                          self->post([self] { self->caughtUp(); })});
                    if (piece.head > 0) {
                        options.from = piece.head;
                        writer.kept(bytesOf(*self->shared_->part->before, piece.offset, piece.head));
                    } else if (!found.head.isEmpty()) {
                        options.from = found.head.size();
                        writer.add(0, found.head);
                    }
                    options.onBody = [&writer](qint64 at, QByteArrayView bytes) { writer.add(at, bytes); };
                    std::exception_ptr failure;
                    host::FetchResult fetched;
                    try {
                        fetched = co_await http.fetch(url, options);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    writer.flush();
                    if (failure) std::rethrow_exception(failure);
                    // A partial download in the store has served once it is continued.
                    if (!found.head.isEmpty()) self->keeper_.submit([store = self->store_, h = piece.h] { store.remove(h); });
                    const bool rest = fetched.status == 206 && fetched.from > 0;  // from where the kept bytes end
                    if (!(fetched.status == 200 || rest) || fetched.oversize ||
                        (rest ? fetched.from : 0) + fetched.size != piece.length) {
                        self->fail(badChunk(), i);
                    } else {
                        // Tested on the keeper once its last byte is written.
                        writer.finish([done = self->post([self, i] { self->landed(i); }),
                                       bad = self->post([self, i] { self->fail(badChunk(), i); }),
                                       h = piece.h](QString digest) { digest == h ? done() : bad(); });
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

    // After the last piece: the digest finished, then the part file closed
    // (the digest may read from it up to the end).
    void finishLanes() {
        digester_.submit([s = shared_, done = std::function<void(QString)>([this](QString d) {
                              post([this, d] {
                                  digest_ = d;
                                  closePart();
                              })();
                          })] { done(s->whole.finishHex()); });
    }
    void closePart() {
        writer_.submit([s = shared_, closed = post([this] { closed_ = true; }), failure = failedLater()] {
            try {
                s->part->out->close();
                closed();
            } catch (...) {
                failure(std::current_exception())();
            }
        });
    }

    QList<Piece> pieces_;
    QList<qsizetype> remote_;  // indexes of the pieces to fetch, in file order
    QSet<qsizetype> repeats_;  // those whose chunk an earlier one in remote_ fetches too
    std::shared_ptr<Shared> shared_;
    qsizetype nextFetch_ = 0;
    QMap<qsizetype, host::Cancel*> inFlight_;  // the requests under way, by piece
    qint64 held_ = 0;
    QHash<qsizetype, Verified> verified_;
    QHash<qsizetype, int> users_;  // lanes still to finish with a fetched piece's bytes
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
    const std::shared_ptr<ArrivalQueue> queue_ = std::make_shared<ArrivalQueue>();
    // Declared last: destroyed (their threads joined) first.
    // Writes arriving bytes to the part file without delay (what is not
    // written when the process dies is fetched again), and tests each chunk.
    host::Workers keeper_{1, host::Workers::Priority::urgent};
    host::Workers digester_{1};
    host::Workers writer_{1};
};

// Names one chunk list of one file: a log written for another does not apply.
QByteArray listKey(const ManifestFile& file, const QList<Chunk>& chunks) {
    QByteArray text = file.h.toLatin1();
    for (const Chunk& c : chunks) text += '\n' + c.h.toLatin1() + ' ' + QByteArray::number(c.s);
    return CDC::sha256(CDC::asBytes(text)).toLatin1();
}

// Opens the part file and its log; what an interrupted pass left is kept
// where the log and the bytes agree: whole pieces that pass their test, and
// the first bytes of pieces cut short. Off the main thread.
std::shared_ptr<PartState> openPart(const QString& part, const QString& logPath, const QByteArray& key,
                                    QList<Assembly::Piece>& pieces) {
    auto state = std::make_shared<PartState>();
    state->log = std::make_shared<host::PieceLog>(logPath, key, pieces.size());
    const bool resumes = !state->log->startedOver() && host::regularFileSize(part);
    state->out = std::make_shared<host::PartFile>(part, resumes ? host::PartFile::Open::keep : host::PartFile::Open::empty);
    if (!resumes) return state;
    try {
        state->before = std::make_unique<host::MappedFile>(part);
        if (!state->out->isFileOf(*state->before)) state->before.reset();
    } catch (const Error&) {
    }
    if (!state->before) {
        state->out->truncate(0);
        state->log->clearFrom(0);
        return state;
    }
    // Every byte of the file is written or found in place, and none beyond it.
    qint64 total = 0;
    for (const Assembly::Piece& piece : pieces) total += piece.length;
    auto size = static_cast<qint64>(state->before->bytes().size());
    if (size > total) {
        state->out->truncate(total);
        size = total;
    }
    std::vector<CDC::Cut> whole;
    std::vector<qsizetype> which;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        Assembly::Piece& piece = pieces[i];
        const qint64 have = state->log->found()[static_cast<std::size_t>(i)];
        if (have <= 0 || piece.localOffset >= 0) continue;
        if (have > piece.length || piece.offset + have > size) {
            state->log->set(i, 0);
        } else if (have == piece.length) {
            whole.push_back(CDC::Cut{piece.offset, piece.length});
            which.push_back(i);
        } else {
            piece.head = have;
        }
    }
    const std::vector<QString> digests = digestCuts(state->before->bytes(), whole);
    for (std::size_t k = 0; k < which.size(); ++k) {
        if (digests[k] == pieces[which[k]].h) pieces[which[k]].inPlace = true;
        else state->log->set(which[k], 0);
    }
    return state;
}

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
    const QString log = part + QStringLiteral(".pieces");
    const QByteArray key = listKey(file, chunks);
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
            qint64 offset = -1;
            if (local) {
                const auto found = local->index.constFind(chunk.h);
                // A local piece of another length than the list says is not this chunk.
                if (found != local->index.constEnd() && found->length == chunk.s) offset = found->offset;
            }
            pieces.append(Assembly::Piece{chunk.s, sum, offset, chunk.h});
            sum += chunk.s;
        }
        auto opening = host::onWorker([part, log, key, pieces]() mutable {
            auto state = openPart(part, log, key, pieces);
            return std::make_pair(state, pieces);
        });
        auto [state, planned] = co_await opening;
        retired_.push_back(state);  // its mapping is let go of off the main thread
        QString digest;
        {
            Assembly assembly(planned, local, state, cancel, store());
            digest = co_await assembly.run(http_, folder, onBytes);
        }

        // D. The whole-file check, then into place.
        if (digest == file.h) break;
        auto removal = host::onWorker([part, log] {
            host::removeEntryQuietly(part);
            host::removeEntryQuietly(log);
        });
        co_await removal;
        if (local && local->fromRecord) {
            // The copy on disk is not what the record says: index it from
            // its contents, and assemble again.
            auto reindexing = host::onWorker([local] { indexContent(*local); });
            co_await reindexing;
            continue;
        }
        throw checksumMismatch();
    }
    local.reset();
    auto placing = host::onWorker([part, log, to] {
        if (host::itemExists(to)) host::removeEntry(to);
        host::moveItem(part, to);
        host::removeEntryQuietly(log);
    });
    co_await placing;
}

}  // namespace korvex
