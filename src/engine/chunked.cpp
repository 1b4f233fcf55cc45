// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched one by one and tested.
#include "engine/progress.h"
#include "engine/updater.h"

#include "cdc/chunker.h"
#include "host/files.h"
#include "model/settings.h"

#include <QHash>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex {
namespace {

// Digests of the given cuts, in their order. Large copies are spread over a few
// worker threads while the caller waits; the result is the same as in line.
std::vector<QString> digestCuts(CDC::Bytes data, const std::vector<CDC::Cut>& cuts) {
    std::vector<QString> digests(cuts.size());
    auto work = [&](std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < cuts.size(); i += step)
            digests[i] = CDC::sha256(data.subspan(static_cast<std::size_t>(cuts[i].offset),
                                                  static_cast<std::size_t>(cuts[i].length)));
    };
    const std::size_t workers =
        std::min<std::size_t>({cuts.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
    if (workers <= 1) {
        work(0, 1);
        return digests;
    }
    std::vector<std::thread> threads;
    std::vector<std::size_t> inLine;  // shares whose thread could not start
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w, workers);
        } catch (const std::system_error&) {
            inLine.push_back(w);
        }
    }
    work(0, workers);
    for (const std::size_t w : inLine) work(w, workers);
    for (std::thread& t : threads) t.join();
    return digests;
}

// The whole file's digest, computed on a worker thread while the main thread
// writes the same pieces: the two take about as long, and run side by side.
class BackgroundDigest {
public:
    BackgroundDigest() {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: every piece is digested in line instead.
        }
    }
    ~BackgroundDigest() {
        stop();
    }
    // A piece that stays valid until finish() (a mapping).
    void addBorrowed(CDC::Bytes piece) { push(Piece{piece, {}}); }
    // A piece the digest keeps alive itself.
    void addOwned(const QByteArray& bytes) { push(Piece{CDC::asBytes(bytes), bytes}); }
    QString finish() {
        stop();
        return sha_.finishHex();
    }

private:
    struct Piece {
        CDC::Bytes bytes;
        QByteArray owner;
    };
    void push(Piece piece) {
        if (!worker_.joinable()) {
            sha_.update(piece.bytes);
            return;
        }
        std::unique_lock lock(mutex_);
        // Bound what fetched pieces can hold in memory should the digest fall behind.
        room_.wait(lock, [&] { return queuedOwned_ < (16 << 20); });
        queuedOwned_ += piece.owner.size();
        queue_.push_back(std::move(piece));
        ready_.notify_one();
    }
    void work() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            sha_.update(piece.bytes);
            std::lock_guard lock(mutex_);
            queuedOwned_ -= piece.owner.size();
            room_.notify_one();
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            ready_.notify_one();
        }
        if (worker_.joinable()) worker_.join();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Piece> queue_;
    qsizetype queuedOwned_ = 0;
    bool closed_ = false;
    CDC::Sha256 sha_;
    std::thread worker_;
};

}  // namespace

QCoro::Task<> Updater::downloadChunked(ManifestFile file, QList<Chunk> chunks, QString to, qint64 base,
                                       qint64 total) {
    // A. Index the local copy, first occurrence of a digest winning.
    std::unique_ptr<host::MappedFile> local;
    QHash<QString, CDC::Cut> index;
    if (installed) {
        const QString path = joinPath(layout().bundleDir(installed->app), file.p);
        if (isContainedPath(file.p) && host::itemExists(path)) {
            try {
                local = std::make_unique<host::MappedFile>(path);
            } catch (const Error&) {
            }
        }
    }
    if (local) {
        const std::vector<CDC::Cut> cuts = CDC::chunks(local->bytes());
        const std::vector<QString> digests = digestCuts(local->bytes(), cuts);
        for (std::size_t i = 0; i < cuts.size(); ++i)
            if (!index.contains(digests[i])) index.insert(digests[i], cuts[i]);
    }

    // B. The part file, assembled afresh.
    const QString part = to + QStringLiteral(".part");
    host::removeQuietly(part);
    host::AppendFile out(part);
    // The whole file is digested as it is assembled instead of read back after.
    BackgroundDigest whole;

    // C. Chunk by chunk.
    const QUrl folder = joinURL(serverBase(), QStringLiteral("files"));
    qint64 assembled = 0;
    qint64 written = 0;
    for (const Chunk& chunk : chunks) {
        auto found = local ? index.constFind(chunk.h) : index.constEnd();
        // A local piece of another length than the list says is not this chunk.
        if (found != index.constEnd() && found->length != chunk.s) found = index.constEnd();
        // The run refuses lists that do not add up; this keeps the part file
        // within the entry's size whatever the caller passes.
        if (written + chunk.s > file.s) throw badChunk();
        written += chunk.s;
        if (found != index.constEnd()) {
            const CDC::Bytes piece = local->bytes().subspan(static_cast<std::size_t>(found->offset),
                                                            static_cast<std::size_t>(found->length));
            whole.addBorrowed(piece);
            out.append(piece);
        } else {
            host::FetchOptions options;
            options.maxBytes = chunk.s;  // a longer reply is cut at one byte past the chunk
            const host::FetchResult reply = co_await http_.fetch(joinURL(folder, chunk.h), options);
            if (reply.status != 200 || reply.oversize || reply.body.size() != chunk.s ||
                CDC::sha256(CDC::asBytes(reply.body)) != chunk.h)
                throw badChunk();
            whole.addOwned(reply.body);
            out.append(CDC::asBytes(reply.body));
        }
        assembled += chunk.s;
        setProgress(fraction(base + assembled, total));
    }

    // D. The whole-file check, then into place.
    out.close();
    const QString digest = whole.finish();
    local.reset();
    if (digest != file.h) {
        host::removeQuietly(part);
        throw checksumMismatch();
    }
    if (host::itemExists(to)) host::removeItem(to);
    host::moveItem(part, to);
}

}  // namespace korvex
