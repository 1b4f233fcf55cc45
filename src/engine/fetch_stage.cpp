// The install stage's fetching: the chosen files are brought into the staging
// folder with several in flight at once, each with its own attempts, while one
// detail line and the progress bar tell the same story about them all.
//
// Two budgets: whole files go up to Limits::filesInFlight at once, and beside
// them one chunked file is assembled with its own chunk requests; so whole
// files never wait behind a chunked one, whether it waits its turn or retries.
// A small file is done once checked and handed to the stage's writer
// (host/write_behind.h); the stage ends when the writer has put them all
// down, and a write that fails ends it as a file that gives up does. Later
// entries of a digest share the first one's staged copy.
//
// What the player sees: the bytes done are those of the finished files and,
// of the files under way, what has arrived (a failed attempt keeps it: whole
// files and chunks are continued from where they stopped). Each file weighs
// its size, or, when the run planned what each takes over the network, that
// (a chunked file what its plan takes once made, a file moved within the
// build nothing), so that a delta update's figures follow its transfers.
// The bar and the line "Файл i из N · X МБ из Y МБ" show that one count (i
// the files finished plus one), at most ten times a second; they do not go
// back at a retry. From a failed attempt until the file succeeds (its pause
// and its next attempt), the line is the retry text of the file furthest
// along; a file that gives up leaves its own text.
#include "engine/fetch_stage.h"

#include "engine/download.h"
#include "engine/retry_rule.h"
#include "engine/texts.h"
#include "host/files.h"
#include "host/workers.h"
#include "net/failure.h"
#include "model/rate.h"

#include <QHash>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace korvex {
namespace {

// The detail line and the bar change at most this often.
constexpr qint64 paceMs = 100;

class Stage {
public:
    Stage(UpdateRun& run, ObjectFetcher& source, ProgressView& view, const QList<ManifestFile>& toFetch, qint64 totalBytes,
          std::optional<QSet<QString>> leftOnDisk, const std::optional<PlannedFetch>& planned)
        : run_(run), source_(source), view_(view), files_(toFetch), totalBytes_(totalBytes), writes_(run.limits.writesWaiting),
          leftOnDisk_(std::move(leftOnDisk)), byNetwork_(planned.has_value()) {
        for (qsizetype i = 0; i < files_.size(); ++i) (isChunked(files_[i]) ? chunkedQueue_ : wholeQueue_).push_back(i);
        // Only the first entry of a digest is fetched; the others share its copy.
        QSet<QString> seen;
        qint64 weights = 0;
        for (const ManifestFile& f : files_) {
            const bool first = !seen.contains(f.h);
            seen.insert(f.h);
            if (f.c && first)
                for (const Chunk& c : *f.c) chunkUses_[c.h] += 1;
            // (A chunked file the plan does not know weighs what its own plan takes, once made.)
            weight_.append(!planned ? f.s : first ? planned->value(f.h, isChunked(f) ? 0 : f.s) : 0);
            weights += weight_.back();
        }
        if (byNetwork_) {
            totalBytes_ = weights;
            view_.setProgressBytes(totalBytes_);
        }
    }

    // Runs every file to its end; false when one of them gave up.
    QCoro::Task<bool> run() {
        show();
        for (;;) {
            if (const auto failed = writes_.failure()) writeFailed(*failed);
            startWhatFits();
            if (wholeRunning_ == 0 && !chunkedRunning_ && (stopping_ || (wholeQueue_.empty() && chunkedQueue_.empty())))
                break;
            co_await wakeup_.next();
        }
        // The files written behind their transfers are all down before the
        // stage counts as done.
        if (const auto failed = co_await writes_.finish()) writeFailed(*failed);
        later_.reset();
        if (!stopping_) {
            show();
        } else if (const auto it = retrying_.constFind(gaveUpFile_); it != retrying_.constEnd()) {
            view_.setDetail(it->why, it->whyForLog);
        }
        co_return !stopping_;
    }

private:
    // An entry whose staged copy is being made waits until it is there (its
    // own check then finds it); otherwise each budget takes what it can.
    void startWhatFits() {
        auto take = [this](std::deque<qsizetype>& queue) -> std::optional<qsizetype> {
            while (!queue.empty()) {
                const qsizetype i = queue.front();
                queue.pop_front();
                if (!busy_.contains(files_[i].h)) return i;
                deferred_[files_[i].h].append(i);
            }
            return std::nullopt;
        };
        // Over HTTP/2 many more go at once, within what memory may hold.
        const int most = source_.speaksHttp2() ? run_.limits.filesInFlightHttp2 : run_.limits.filesInFlight;
        while (!stopping_ && wholeRunning_ < most && !wholeQueue_.empty() &&
               (wholeRunning_ == 0 || inMemory_ + inMemory(files_[wholeQueue_.front()]) <= run_.limits.wholeBytesInMemory))
            if (const auto i = take(wholeQueue_)) start(*i);
            else break;
        while (!stopping_ && !chunkedRunning_)
            if (const auto i = take(chunkedQueue_)) start(*i);
            else break;
    }
    void start(qsizetype i) {
        const ManifestFile& f = files_[i];
        busy_.insert(f.h);
        if (isChunked(f)) chunkedRunning_ = true;
        else wholeRunning_ += 1;
        inMemory_ += inMemory(f);
        fetchOne(this, i, f);
    }
    void ended(qsizetype i, bool staged) {
        const ManifestFile& f = files_[i];
        if (isChunked(f)) chunkedRunning_ = false;
        else wholeRunning_ -= 1;
        inMemory_ -= inMemory(f);
        busy_.remove(f.h);
        // Entries of the same digest share the staged copy just made; after
        // a failure they go next, at the front of their queues.
        const QList<qsizetype> waiting = deferred_.take(f.h);
        for (auto it = waiting.crbegin(); it != waiting.crend(); ++it) {
            if (staged) finished(*it);
            else (isChunked(files_[*it]) ? chunkedQueue_ : wholeQueue_).push_front(*it);
        }
        wakeup_.wake();
    }
    // What a file in flight may hold in memory: all of a small whole file.
    static qint64 inMemory(const ManifestFile& f) { return !isChunked(f) && f.s <= Limits::smallWholeFile ? f.s : 0; }
    void finished(qsizetype i) {
        finished_ += 1;
        done_ += weight_[i];
        changed();
    }
    // A file's bytes `n` as what they count for.
    qint64 weighed(qsizetype i, qint64 n) const {
        const qint64 s = files_[i].s;
        if (weight_[i] == s) return std::clamp<qint64>(n, 0, s);
        return static_cast<qint64>(static_cast<double>(std::clamp<qint64>(n, 0, s)) / static_cast<double>(std::max<qint64>(s, 1)) *
                                   static_cast<double>(weight_[i]));
    }
    // A chunked file's plan is made: it weighs what the plan fetches.
    void planned(qsizetype i, qint64 bytes) {
        if (!byNetwork_ || weight_[i] == bytes) return;
        totalBytes_ += bytes - weight_[i];
        weight_[i] = bytes;
        if (const auto it = credit_.find(i); it != credit_.end()) *it = std::min(*it, bytes);
        view_.setProgressBytes(totalBytes_);
        changed();
    }
    // A staged copy that could not be written stops the stage, as a file
    // that gave up does; that file's line stays.
    void writeFailed(const host::WriteBehind::WriteFailed& failed) {
        if (gaveUpFile_ >= 0) return;
        const QString h = failed.path.section(QLatin1Char('/'), -1);
        const auto it = std::find_if(files_.cbegin(), files_.cend(), [&](const ManifestFile& f) { return f.h == h; });
        const QString p = it != files_.cend() ? it->p : failed.path;
        stopping_ = true;
        gaveUpFile_ = it != files_.cend() ? it - files_.cbegin() : files_.size();
        const QString why = p + QStringLiteral(": ") + texts::playerReason(failed.error);
        const QString whyForLog = p + QStringLiteral(": ") + texts::describe(failed.error);
        retrying_.insert(gaveUpFile_, Retry{0, why, whyForLog, why, whyForLog});
        cancel_.fire();
        show();
    }

    // One file with its attempts (Limits::attempts, retryPause apart); the
    // first to give up stops the rest.
    static QCoro::Task<> fetchOne(Stage* self, qsizetype i, ManifestFile f) {
        bool staged = false;
        self->credit_.insert(i, 0);  // while it is there, the file's byte counts are heard
        for (int attempt = 1;; ++attempt) {
            std::optional<Error> failure;
            try {
                // Heard from the network thread, told on this one.
                std::function<void(qint64)> onBytes = latestOnMainThread([self, i](qint64 n) {
                    if (!self->credit_.contains(i)) return;  // the file is done with: a late count
                    qint64& credit = self->credit_[i];
                    credit = std::max(credit, self->weighed(i, n));
                    self->changed();
                }, &self->alive_);
                ChunkedHeard chunked;
                chunked.planned = [self, i](qint64 bytes) { self->planned(i, bytes); };
                // A chunk's retry shows as the file's, for as long as its pause lasts.
                chunked.retry = [self, i, why = f.p + QStringLiteral(": ")](int tried, const Error& e) {
                    if (tried == 0) {
                        if (self->gaveUpFile_ != i) self->retrying_.remove(i);
                    } else {
                        const QString reason = why + texts::playerReason(e), reasonForLog = why + texts::describe(e);
                        self->retrying_.insert(i, Retry{tried, texts::retryLine(tried, reason), texts::retryLine(tried, reasonForLog),
                                                        reason, reasonForLog});
                    }
                    self->show();
                };
                co_await fetchFile(self->run_, self->source_, f, onBytes, &self->cancel_, chunked, &self->lent_);
            } catch (...) {
                failure = errorOf(std::current_exception());  // any failure is a failed attempt
            }
            if (!failure) {
                self->retrying_.remove(i);
                self->credit_.remove(i);
                self->finished(i);
                co_await self->dropChunks(f);
                staged = true;
                break;
            }
            if (self->cancel_.hasFired()) break;  // another file gave up: this one stops too
            // What arrived stays counted (the next try continues it).
            self->credit_[i] = std::max(self->credit_[i], self->kept(i));
            if (net::isHeldByPause(*failure)) {
                // The player paused: no attempt spent, no retry said; the next
                // request waits for the resume and continues what arrived.
                --attempt;
                continue;
            }
            const QString why = f.p + QStringLiteral(": ");
            const int attempts = self->run_.limits.attempts;
            if (!worthAnotherTry(isChunked(f) ? Tried::chunkedFile : Tried::file, *failure)) attempt = std::max(attempt, attempts);
            const QString reason = why + texts::playerReason(*failure), reasonForLog = why + texts::describe(*failure);
            self->retrying_.insert(i, Retry{attempt, texts::retryLine(attempt, reason), texts::retryLine(attempt, reasonForLog),
                                            reason, reasonForLog});
            if (attempt >= attempts && self->gaveUpFile_ < 0) {
                // This file's text stays: it is the one that gave up.
                self->stopping_ = true;
                self->gaveUpFile_ = i;
            }
            self->show();
            co_await self->run_.clock->sleep(self->run_.limits.retryPause);
            if (self->gaveUpFile_ == i) {
                self->cancel_.fire();
                break;
            }
            if (self->cancel_.hasFired()) break;
        }
        if (self->gaveUpFile_ != i) self->retrying_.remove(i);
        self->credit_.remove(i);
        self->ended(i, staged);
    }

    // What a failed attempt of the file leaves to be continued: a whole
    // file's partial download; a chunked file keeps its tested chunks.
    qint64 kept(qsizetype i) {
        const ManifestFile& f = files_[i];
        if (isChunked(f)) return credit_.value(i, 0);
        return weighed(i, host::regularFileSize(run_.store().partialPath(f.h)).value_or(0));
    }

    // A staged chunked file needs its stored chunks no more; those that no
    // other file still to be staged names leave the store.
    QCoro::Task<> dropChunks(const ManifestFile& f) {
        if (!f.c) co_return;
        QStringList unused;
        for (const Chunk& c : *f.c)
            if (--chunkUses_[c.h] == 0) unused.append(c.h);
        if (unused.isEmpty()) co_return;
        auto dropping = host::onWorker([store = run_.store(), unused] {
            for (const QString& h : unused) store.remove(h);
        });
        co_await dropping;
    }

    qint64 bytesDone() const {
        qint64 sum = done_;
        for (const qint64 n : credit_) sum += n;
        return std::min(sum, totalBytes_);
    }
    // Something moved: shown at the pace.
    void changed() {
        if (later_) return;  // already due
        if (const qint64 wait = pacer_.due(run_.clock->nowMs())) later_ = run_.clock->after(wait, [this] { show(); });
        else show();
    }
    // The bar and the line from the one count; a retry text while a file is
    // being retried (the furthest along of them), or the text of the file
    // that gave up.
    void show() {
        pacer_.due(run_.clock->nowMs(), true);
        later_.reset();
        const qint64 done = bytesDone();
        view_.setProgress(fraction(done, totalBytes_));
        const Retry* retry = nullptr;
        if (const auto it = retrying_.constFind(gaveUpFile_); it != retrying_.constEnd()) retry = &*it;
        else
            for (const Retry& r : retrying_)
                if (!retry || r.attempt > retry->attempt) retry = &r;
        if (retry) {
            showLine(retry->text, retry->forLog);
            return;
        }
        const qsizetype n = files_.size();
        showLine(texts::fileLine(std::min(finished_ + 1, n), n, done, totalBytes_), {});
    }

    void showLine(const QString& text, const QString& forLog) {
        if (shown_ && *shown_ == text) return;
        shown_ = text;
        view_.setDetail(text, forLog);
    }

    struct Retry {
        int attempt;
        QString text;    // in the player's words
        QString forLog;  // with the address and the system's words
        // What is left once the stage gives up: the file and why, no longer
        // a retry (which would read as still trying).
        QString why;
        QString whyForLog;
    };

    UpdateRun& run_;
    ObjectFetcher& source_;
    ProgressView& view_;
    std::optional<QString> shown_;  // the detail line as this stage last set it
    const QList<ManifestFile>& files_;
    qint64 totalBytes_;
    host::WriteBehind writes_;
    std::optional<QSet<QString>> leftOnDisk_;
    StageContext lent_{writes_, leftOnDisk_ ? &*leftOnDisk_ : nullptr};
    const bool byNetwork_;  // files weigh what they take over the network
    QList<qint64> weight_;  // what each file counts for, by index
    std::deque<qsizetype> wholeQueue_, chunkedQueue_;  // not started, in the build's order
    QHash<QString, QList<qsizetype>> deferred_;         // waiting for their digest's staged copy
    int wholeRunning_ = 0;
    qint64 inMemory_ = 0;  // bytes the whole files in flight may hold in memory
    bool chunkedRunning_ = false;
    QSet<QString> busy_;  // digests under way: one transfer per staged copy
    qsizetype finished_ = 0;
    qint64 done_ = 0;                  // bytes of the finished files
    QHash<qsizetype, qint64> credit_;  // bytes of files under way that count as done
    // Files that failed an attempt and have not succeeded since, with their
    // retry text: it stands through the pause and the next attempt.
    QHash<qsizetype, Retry> retrying_;
    qsizetype gaveUpFile_ = -1;
    QHash<QString, int> chunkUses_;  // digests still to be staged that name each chunk
    bool stopping_ = false;
    Pacer pacer_{paceMs};
    std::shared_ptr<void> later_;  // a show that waits for the pace
    QObject alive_;                // what hand-overs from other threads check first
    net::Cancel cancel_;
    host::Wakeup wakeup_;
};

}  // namespace

QCoro::Task<bool> fetchAll(UpdateRun& run, ObjectFetcher& source, ProgressView& view, QList<ManifestFile> toFetch,
                           qint64 totalBytes, std::optional<QSet<QString>> leftOnDisk, std::optional<PlannedFetch> planned) {
    Stage stage(run, source, view, toFetch, totalBytes, std::move(leftOnDisk), planned);
    co_return co_await stage.run();
}

}  // namespace korvex
