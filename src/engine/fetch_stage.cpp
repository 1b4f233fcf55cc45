// The install stage's fetching: the chosen files are brought into the staging
// folder with several in flight at once, each with its own attempts, while the
// detail line and the progress follow them all.
#include "engine/progress.h"
#include "engine/updater.h"

#include "host/workers.h"

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace korvex {
namespace {

class Stage {
public:
    Stage(Updater& u, const QList<ManifestFile>& toFetch, qint64 totalBytes) : u_(u), files_(toFetch), totalBytes_(totalBytes) {
        // Chunked files first: their local copying is the longest work, and it
        // overlaps the round trips of the small files that follow.
        for (qsizetype i = 0; i < files_.size(); ++i)
            if (isChunked(files_[i])) order_.append(i);
        for (qsizetype i = 0; i < files_.size(); ++i)
            if (!isChunked(files_[i])) order_.append(i);
        for (const ManifestFile& f : files_)
            if (f.c)
                for (const Chunk& c : *f.c) chunkUses_[c.h] += 1;
    }

    // Runs every file to its end; false when one of them gave up.
    QCoro::Task<bool> run() {
        showLine();
        for (;;) {
            // Start files in turn while there is room; an entry whose staged
            // copy is being made, or a second chunked file, waits its turn.
            while (!gaveUp_ && running_ < u_.limits().filesInFlight && next_ < order_.size()) {
                const qsizetype i = order_[next_];
                const ManifestFile& f = files_[i];
                const bool chunked = isChunked(f);
                if (busy_.contains(f.h) || (chunked && chunkedBusy_)) break;
                busy_.insert(f.h);
                chunkedBusy_ = chunkedBusy_ || chunked;
                running_ += 1;
                fetchOne(this, i, f);
                next_ += 1;
            }
            if (running_ == 0 && (gaveUp_ || next_ == files_.size())) break;
            co_await wakeup_.next();
        }
        co_return !gaveUp_;
    }

private:
    // One file with up to four attempts; the first to give up stops the rest.
    static QCoro::Task<> fetchOne(Stage* self, qsizetype i, ManifestFile f) {
        for (int attempt = 0;; ++attempt) {
            std::optional<Error> failure;
            try {
                std::function<void(qint64)> onBytes = [self, i, s = f.s](qint64 n) {
                    self->partial_.insert(i, std::clamp<qint64>(n, 0, s));
                    self->showProgress();
                };
                co_await self->u_.fetchFile(f, onBytes, &self->cancel_);
            } catch (...) {
                failure = errorOf(std::current_exception());  // any failure is a failed attempt
            }
            self->partial_.remove(i);
            if (!failure) {
                self->finished_ += 1;
                self->done_ += f.s;
                self->showProgress();
                self->showLine();
                co_await self->dropChunks(f);
                break;
            }
            if (self->cancel_.hasFired()) break;  // another file gave up: this one stops too
            self->u_.setDetail(texts::retryLine(attempt + 1, failure->description));
            co_await QCoro::sleepFor(self->u_.retryPause());
            if (self->cancel_.hasFired()) break;
            if (attempt == 3) {
                self->gaveUp_ = true;
                self->cancel_.fire();
                break;
            }
        }
        self->running_ -= 1;
        self->busy_.remove(f.h);
        if (isChunked(f)) self->chunkedBusy_ = false;
        self->wakeup_.wake();
    }

    // A staged chunked file needs its stored chunks no more; those that no
    // other file still to be staged names leave the store.
    QCoro::Task<> dropChunks(const ManifestFile& f) {
        if (!f.c) co_return;
        QStringList unused;
        for (const Chunk& c : *f.c)
            if (--chunkUses_[c.h] == 0) unused.append(c.h);
        if (unused.isEmpty()) co_return;
        auto dropping = host::onWorker([store = u_.store(), unused] {
            for (const QString& h : unused) store.remove(h);
        });
        co_await dropping;
    }

    qint64 bytesSoFar() const {
        qint64 sum = done_;
        for (const qint64 n : partial_) sum += n;
        return sum;
    }
    // "Файл i из N · X МБ из Y МБ": i the files finished plus one, X the bytes of all transfers.
    void showLine() {
        const qsizetype N = files_.size();
        u_.setDetail(texts::fileLine(std::min(finished_ + 1, N), N, bytesSoFar(), totalBytes_));
    }
    void showProgress() {
        const double now = fraction(bytesSoFar(), totalBytes_);
        if (now > shown_) {
            shown_ = now;
            u_.setProgress(now);
        }
    }

    Updater& u_;
    const QList<ManifestFile>& files_;
    const qint64 totalBytes_;
    QList<qsizetype> order_;  // the entries of toFetch in the order they are started
    qsizetype next_ = 0;      // the next of them to start
    int running_ = 0;
    qsizetype finished_ = 0;
    qint64 done_ = 0;                   // bytes of the finished files
    QHash<qsizetype, qint64> partial_;  // bytes so far of the files under way
    double shown_ = 0;                  // the progress shown, which only grows
    QSet<QString> busy_;                // digests under way: one transfer per staged copy
    bool chunkedBusy_ = false;
    QHash<QString, int> chunkUses_;  // files still to be staged that name each chunk
    bool gaveUp_ = false;
    host::Cancel cancel_;
    host::Wakeup wakeup_;
};

}  // namespace

QCoro::Task<bool> Updater::fetchAll(QList<ManifestFile> toFetch, qint64 totalBytes) {
    Stage stage(*this, toFetch, totalBytes);
    co_return co_await stage.run();
}

}  // namespace korvex
