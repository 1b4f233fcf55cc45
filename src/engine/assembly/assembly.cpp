#include "engine/assembly/assembly.h"

#include "engine/retry_rule.h"
#include "host/descriptor.h"
#include "host/main_thread.h"
#include "model/settings.h"
#include "net/failure.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace korvex {
namespace {

CDC::Bytes bytesOf(const host::MappedFile& file, qint64 offset, qint64 length) {
    return file.bytes().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace

Assembly::Assembly(QList<Piece> pieces, std::shared_ptr<LocalCopy> local, std::shared_ptr<PartState> part,
                   net::Cancel* cancel, ObjectStore store, const Limits& limits)
    : limits_(limits), pieces_(std::move(pieces)),
      shared_(std::make_shared<Shared>(std::move(local), std::move(part))), store_(std::move(store)),
      arrivals_(std::make_shared<ArrivalQueue>(limits.arrivalBytesWaiting)) {
    QSet<QString> seen;
    for (qsizetype i = 0; i < pieces_.size(); ++i) {
        fileBytes_ += pieces_[i].length;
        if (!pieces_[i].fetched()) continue;
        fetchedBytes_ += pieces_[i].length;
        remote_.append(i);
        if (seen.contains(pieces_[i].h)) repeats_.insert(i);
        seen.insert(pieces_[i].h);
    }
    // The caller's cancel ends the whole job: every request, and the wait.
    if (cancel) {
        if (cancel->hasFired()) fail(net::cancelled(QUrl()));
        connect(cancel, &net::Cancel::fired, this, [this] {
            fail(net::cancelled(QUrl()));
            wakeup_.wake();
        });
    }
}

QCoro::Task<QString> Assembly::run(ObjectFetcher& source, std::function<void(qint64)> progress) {
    progress_ = std::move(progress);
    source_ = &source;
    for (;;) {
        submitReady();
        if (shared_->part->writebackDue.exchange(false))
            partLane_.submit([part = shared_->part] { part->out->startWriteback(); });
        if (!failure_ && !flushing_ && submitted_ == pieces_.size()) flushWhole();
        if (stopping() || (!failure_ && digested_ == pieces_.size())) break;
        // Over HTTP/2 the requests are streams of one connection: more of them,
        // and more bytes, keep a long round trip busy.
        const bool streams = source.speaksHttp2();
        const auto requests = static_cast<qsizetype>(streams ? limits_.chunkRequestsInFlightHttp2 : limits_.chunkRequestsInFlight);
        const qint64 asked = streams ? limits_.chunkBytesAskedHttp2 : limits_.chunkBytesAsked;
        while (!failure_ && inFlight_.size() < requests && nextFetch_ < remote_.size() &&
               (bytesOutstanding_ == 0 || bytesOutstanding_ + pieces_[remote_[nextFetch_]].length <= asked))
            startFetch(remote_[nextFetch_++]);
        co_await wakeup_.next();
    }
    if (!failure_) co_await settle(arrivalLane_);
    if (!failure_) {
        finishLanes();
        while (!failure_ && (!closed_ || !digest_)) co_await wakeup_.next();
    }
    if (failure_) {
        // Nothing more is asked for or digested; what is queued for the
        // part file still goes there, and then it is cut back to the
        // pieces before the fault.
        for (net::Cancel* c : std::as_const(inFlight_)) c->fire();
        digestLane_.drop();
        while (!inFlight_.isEmpty()) co_await wakeup_.next();
        co_await settle(arrivalLane_);
        co_await settle(digestLane_);  // no read-back still under way when the part file is cut
        if (failAt_ >= 0)
            partLane_.submit([s = shared_, at = failAt_, offset = pieces_[failAt_].offset] {
                try {
                    s->part->out->truncate(offset);
                } catch (...) {
                }
                s->part->log->clearFrom(at);
            });
        co_await settle(partLane_);
        throw *failure_;
    }
    co_return *digest_;
}

namespace {

// The server's or the network's fault, or bytes that failed their test:
// asking again may mend it. The disk's faults are not mended so.

}  // namespace

std::function<void()> Assembly::post(std::function<void()> event) {
    return [self = QPointer<Assembly>(this), event = std::move(event)] {
        host::onMainThread(self.data(), [self, event] {
            if (!self) return;
            event();
            self->wakeup_.wake();
        });
    };
}

QCoro::Task<> Assembly::settle(host::Workers& lane) {
    auto done = std::make_shared<bool>(false);
    lane.submit(post([done] { *done = true; }));
    while (!*done) co_await wakeup_.next();
}

void Assembly::fail(Error error, qsizetype at) {
    if (failure_ && (failAt_ < 0 || (at >= 0 && at >= failAt_))) return;
    failure_ = std::move(error);
    failAt_ = at;
    for (auto it = inFlight_.cbegin(); it != inFlight_.cend(); ++it)
        if (at < 0 || it.key() > at) it.value()->fire();
}

std::function<void()> Assembly::failed(std::exception_ptr e) {
    return post([this, error = errorOf(e)] { fail(error); });
}
std::function<std::function<void()>(std::exception_ptr)> Assembly::failedLater() {
    return [this](std::exception_ptr e) { return failed(e); };
}

void Assembly::submitReady() {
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
                   length + pieces_[end].length <= limits_.localRun) {
                length += pieces_[end].length;
                ++end;
            }
            submitted_ = end;
            partLane_.submit([s = shared_, at = piece.offset, from = piece.localOffset, length, failure = failedLater()] {
                try {
                    s->part->out->copyAt(at, *s->local->file, from, length);
                    s->part->wrote(length);
                } catch (...) {
                    failure(std::current_exception())();
                }
            });
            digestRead(i, end, DigestSource::local, piece.localOffset, length);
            continue;
        }
        if (piece.inPlace) {
            ++submitted_;
            digestRead(i, i + 1, DigestSource::part, piece.offset, piece.length);
            continue;
        }
        const auto it = verified_.constFind(i);
        if (it == verified_.constEnd()) return;
        const std::shared_ptr<const QByteArray> body = it->body;
        verified_.erase(it);
        ++submitted_;
        if (!body) {
            digestRead(i, i + 1, DigestSource::part, piece.offset, piece.length);
            continue;
        }
        lanesStillReading_.insert(i, 2);
        partLane_.submit([s = shared_, body, i, at = piece.offset, done = post([this, i] { released(i); }),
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

void Assembly::digest(qsizetype i, CDC::Bytes bytes, std::shared_ptr<const QByteArray> body) {
    digestLane_.submit([s = shared_, bytes, body, done = digested(i)] {
        s->whole.update(bytes);
        done();
    });
}

// Read through the descriptor into one buffer, not through a mapping: the
// digest then never waits on page faults (costly under some hypervisors),
// and a file cut short since it was opened fails the read instead of
// faulting the process.
void Assembly::digestRead(qsizetype first, qsizetype end, DigestSource from, qint64 at, qint64 length) {
    std::vector<std::function<void()>> done;
    for (qsizetype k = first; k < end; ++k) done.push_back(digested(k));
    digestLane_.submit([s = shared_, from, at, length, stepSize = limits_.readBackStep, done = std::move(done),
                        failure = failedLater()] {
        try {
            s->readBack.resize(static_cast<std::size_t>(std::min(length, stepSize)));
            for (qint64 read = 0; read < length;) {
                const auto step = std::span(s->readBack).first(static_cast<std::size_t>(std::min(length - read, stepSize)));
                if (from == DigestSource::local)
                    host::readAt(s->local->file->descriptor(), at + read, step, s->local->file->path());
                else
                    s->part->out->readAt(at + read, step);
                s->whole.update(step);
                read += static_cast<qint64>(step.size());
            }
            for (const auto& d : done) d();
        } catch (...) {
            failure(std::current_exception())();
        }
    });
}

std::function<void()> Assembly::digested(qsizetype i) {
    return post([this, i] {
        ++digested_;
        released(i);
    });
}

// Only what comes over the network moves the figures: the copies from the
// installed copy and what an earlier pass left take no time worth showing.
void Assembly::counted(qint64 bytes) {
    countedBytes_ += bytes;
    if (progress_ && fetchedBytes_ > 0)
        progress_(static_cast<qint64>(static_cast<double>(countedBytes_) / static_cast<double>(fetchedBytes_) *
                                      static_cast<double>(fileBytes_)));
}

// The pause before a chunk is asked again; a cancel ends it at once.
QCoro::Task<> Assembly::pause(net::Cancel* cancel) {
    if (cancel && cancel->hasFired()) co_return;
    host::Wakeup wakeup;
    bool over = false;
    const auto end = [&] {
        over = true;
        wakeup.wake();
    };
    const auto timer = retries_.clock->after(retries_.pause.count(), end);
    QMetaObject::Connection cancelled;
    if (cancel) cancelled = QObject::connect(cancel, &net::Cancel::fired, cancel, end);
    while (!over) co_await wakeup.next();
    QObject::disconnect(cancelled);
}

void Assembly::landed(qsizetype i) {
    verified_.insert(i, Verified{});
    bytesOutstanding_ -= pieces_[i].length;
}

void Assembly::released(qsizetype i) {
    const auto it = lanesStillReading_.find(i);
    if (it == lanesStillReading_.end() || --*it > 0) return;
    bytesOutstanding_ -= pieces_[i].length;
    lanesStillReading_.erase(it);
}

void Assembly::finishLanes() {
    digestLane_.submit([s = shared_, done = std::function<void(QString)>([this](QString d) {
                          post([this, d] {
                              digest_ = d;
                              closePart();
                          })();
                      })] { done(s->whole.finishHex()); });
}

// Every piece is in the part file or queued before this: the disk's share of
// the work (writeback, the device's cache) overlaps the rest of the digest.
void Assembly::flushWhole() {
    flushing_ = true;
    partLane_.submit([s = shared_, failure = failedLater()] {
        try {
            s->part->out->flushData();
        } catch (...) {
            failure(std::current_exception())();
        }
    });
}

void Assembly::closePart() {
    partLane_.submit([s = shared_, closed = post([this] { closed_ = true; }), failure = failedLater()] {
        try {
            s->part->out->close();
            closed();
        } catch (...) {
            failure(std::current_exception())();
        }
    });
}

// A fetched chunk's bytes go to their place in the part file as they arrive,
// through the arrival writer, which tests them there: the whole chunk is
// never held. What is in place from the chunk's start is continued by the
// next request (a Range request): what an interrupted pass left in the part
// file, what an older launcher kept in the store, what an earlier base sent.
class Assembly::ChunkSink : public ObjectFetcher::Sink {
public:
    ChunkSink(Assembly& a, qsizetype i, QByteArray storedHead) : a_(a), i_(i), storedHead_(std::move(storedHead)) {}

    QCoro::Task<qint64> prepare() override {
        if (writer_) {
            writer_->flush();  // what the last base sent goes in before the next one's
            co_return inPlace_;
        }
        const Piece& piece = a_.pieces_[i_];
        writer_.emplace(a_.arrivalLane_, a_.arrivals_, a_.limits_.arrivalBatch,
                        ArrivalWriter::Target{a_.shared_->part, i_, piece.offset, a_.failedLater()});
        if (piece.head > 0) {
            writer_->kept(bytesOf(*a_.shared_->part->before, piece.offset, piece.head));
            inPlace_ = piece.head;
        } else if (!storedHead_.isEmpty()) {
            writer_->add(0, storedHead_);
            inPlace_ = storedHead_.size();
        }
        co_return inPlace_;
    }
    void add(qint64 at, QByteArrayView bytes) override {
        writer_->add(at, bytes);
        if (at == 0 || at == inPlace_) inPlace_ = at + bytes.size();
    }
    QCoro::Task<QString> finish() override {
        // A partial download in the store has served once it is continued.
        dropStored();
        // Tested on the arrival lane once its last byte is written.
        auto verdict = std::make_shared<Verdict>();
        writer_->finish([verdict](QString digest) {
            host::onMainThread(nullptr, [verdict, digest] {
                verdict->digest = digest;
                verdict->wakeup.wake();
            });
        });
        while (!verdict->digest) co_await verdict->wakeup.next();
        co_return *verdict->digest;
    }
    QCoro::Task<> restart() override {
        // What was kept may be the fault: the chunk comes from its start.
        a_.pieces_[i_].head = 0;
        dropStored();
        if (writer_) writer_->flush();
        inPlace_ = 0;
        co_return;
    }
    net::Gate* gate() override { return a_.arrivals_->gate(); }
    bool holdsPart() const override { return a_.pieces_[i_].head > 0 || !storedHead_.isEmpty() || inPlace_ > 0; }

private:
    struct Verdict {
        std::optional<QString> digest;
        host::Wakeup wakeup;
    };
    void dropStored() {
        if (storedHead_.isEmpty()) return;
        a_.arrivalLane_.submit([store = a_.store_, h = a_.pieces_[i_].h] { store.remove(h); });
        storedHead_.clear();
    }
    Assembly& a_;
    const qsizetype i_;
    QByteArray storedHead_;
    std::optional<ArrivalWriter> writer_;
    qint64 inPlace_ = 0;  // bytes of the chunk handed to the writer, following each other from its start
};

// A chunk not in the installed copy: asked for, written and tested as it arrives.
void Assembly::startFetch(qsizetype i) {
    auto* cancel = new net::Cancel;
    inFlight_.insert(i, cancel);
    bytesOutstanding_ += pieces_[i].length;
    fetchPiece(i, cancel);
}

QCoro::Task<> Assembly::fetchPiece(qsizetype i, net::Cancel* cancel) {
    const Piece piece = pieces_[i];
    try {
        auto looking = host::onWorker([store = store_, piece, first = !repeats_.contains(i)] {
            return takeStored(store, piece, first);
        });
        StoredChunk stored = co_await looking;
        if (stored.whole) {
            verified_.insert(i, Verified{std::make_shared<const QByteArray>(std::move(*stored.whole))});
            counted(piece.length);
        } else {
            // A chunk that fails is asked again as a chunk, continued from
            // what arrived; the file fails only once one chunk used its tries.
            ChunkSink sink(*this, i, stored.head);
            std::optional<Error> lastFailure;
            for (int attempt = 1;; ++attempt) {
                std::exception_ptr failed;
                try {
                    if (forms_) co_await forms_->get(piece.h, piece.length, sink, cancel, ObjectFetcher::Kind::chunk);
                    else co_await source_->get(piece.h, piece.length, sink, cancel, ObjectFetcher::Kind::chunk);
                } catch (...) {
                    failed = std::current_exception();
                }
                if (!failed) break;
                lastFailure = errorOf(failed);
                if (cancel->hasFired() || attempt >= retries_.tries || !worthAnotherTry(Tried::chunk, *lastFailure)) std::rethrow_exception(failed);
                if (retries_.onRetry) retries_.onRetry(attempt, *lastFailure);
                co_await pause(cancel);
                if (cancel->hasFired()) std::rethrow_exception(failed);
            }
            // The retry's text stood through the pause and the try that mended it.
            if (lastFailure && retries_.onRetry) retries_.onRetry(0, *lastFailure);
            landed(i);
            counted(piece.length);
        }
    } catch (...) {
        if (!cancel->hasFired()) fail(errorOf(std::current_exception()), i);
    }
    inFlight_.remove(i);
    delete cancel;
    wakeup_.wake();
}

StoredChunk takeStored(const ObjectStore& store, const Piece& piece, bool firstOccurrence) {
    // A chunk the file repeats is fetched again each time: the store serves
    // only its first occurrence, which may be under way at the same moment.
    // A piece an interrupted pass left the head of in the part file goes on
    // from there instead.
    StoredChunk found;
    if (piece.head == 0 && firstOccurrence) {
        found.whole = store.take(piece.h, piece.length);
        if (!found.whole) found.head = store.partialOf(piece.h, piece.length);
    }
    return found;
}

}  // namespace korvex
