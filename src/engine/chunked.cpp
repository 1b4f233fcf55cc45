// Assembles a large file from its content-defined chunks: those the installed
// copy already holds are copied from it, the rest fetched one by one and tested.
#include "engine/progress.h"
#include "engine/updater.h"

#include "cdc/chunker.h"
#include "host/files.h"
#include "model/settings.h"

#include <QHash>

#include <algorithm>
#include <memory>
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
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w, workers);
    work(0, workers);
    for (std::thread& t : threads) t.join();
    return digests;
}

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
    CDC::Sha256 whole;

    // C. Chunk by chunk.
    const QUrl folder = joinURL(serverBase(), QStringLiteral("files"));
    qint64 assembled = 0;
    for (const Chunk& chunk : chunks) {
        const auto found = local ? index.constFind(chunk.h) : index.constEnd();
        if (found != index.constEnd()) {
            const CDC::Bytes piece = local->bytes().subspan(static_cast<std::size_t>(found->offset),
                                                            static_cast<std::size_t>(found->length));
            out.append(piece);
            whole.update(piece);
        } else {
            const host::FetchResult reply = co_await http_.fetch(joinURL(folder, chunk.h));
            if (reply.status != 200 || reply.body.size() != chunk.s || CDC::sha256(CDC::asBytes(reply.body)) != chunk.h)
                throw badChunk();
            out.append(CDC::asBytes(reply.body));
            whole.update(CDC::asBytes(reply.body));
        }
        assembled += chunk.s;
        setProgress(fraction(base + assembled, total));
    }

    // D. The whole-file check, then into place.
    out.close();
    local.reset();
    if (whole.finishHex() != file.h) {
        host::removeQuietly(part);
        throw checksumMismatch();
    }
    if (host::itemExists(to)) host::removeItem(to);
    host::moveItem(part, to);
}

}  // namespace korvex
