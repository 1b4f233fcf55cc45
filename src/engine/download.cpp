#include "engine/download.h"

#include "engine/chunked.h"
#include "engine/file_sink.h"
#include "engine/forms_fetch.h"
#include "host/beneath.h"
#include "host/descriptor.h"
#include "host/files.h"
#include "host/main_thread.h"
#include "host/mapped_file.h"
#include "host/workers.h"
#include "model/limits.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

Progress progressRelay(ProgressView& view, qint64 base, qint64 total) {
    return Progress([&view, alive = QPointer<QObject>(view.lifetime()), base, total](qint64 n) {
        host::onMainThread(alive, [&view, base, total, n] { view.setProgress(fraction(base + n, total)); });
    });
}

std::function<void(qint64)> latestOnMainThread(std::function<void(qint64)> onBytes, QObject* context) {
    struct Relay {
        std::function<void(qint64)> onBytes;
        QPointer<QObject> context;
        std::atomic<qint64> latest{0};
        std::atomic<bool> queued{false};
    };
    auto relay = std::make_shared<Relay>();
    relay->onBytes = std::move(onBytes);
    relay->context = context;
    return [relay](qint64 n) {
        relay->latest = n;
        if (relay->queued.exchange(true)) return;
        host::onMainThread(relay->context, [relay] {
            relay->queued = false;
            relay->onBytes(relay->latest);
        });
    };
}

namespace {

// A file moved or renamed between builds is already on disk: copy it from its
// installed place instead of fetching it. True when the destination now holds
// a verified copy.
bool stageFromInstalled(const ManifestFile& file, const InstalledByDigest& installedByDigest, const QString& bundle,
                        const QString& destination) {
    std::optional<host::Beneath> below;
    for (auto it = installedByDigest.constFind(file.h); it != installedByDigest.constEnd() && it.key() == file.h; ++it) {
        const QString& old = *it;
        if (old == file.p || !isContainedPath(old)) continue;
        if (!below) below.emplace(bundle);
        // Reached without links, as every file of the bundle is.
        const host::FileDescriptor source(below->tryOpen(old, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!source.isOpen() || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.s) continue;
        try {
            host::removeEntryQuietly(destination);
            host::copyOpenFile(source.get(), below->pathOf(old), destination);
            if (host::sha256OfFile(destination) == file.h) return true;
        } catch (const Error&) {
        }
        host::removeEntryQuietly(destination);
    }
    return false;
}

// What is on disk for a file before any request: a staged copy, a copy of
// a moved file, or what an earlier fetch left.
struct OnDisk {
    bool staged = false;
    Partial partial;
};

// A small file comes whole into memory; a failure keeps nothing, a second
// try costs little.
class MemorySink : public ObjectFetcher::Sink {
public:
    MemorySink(qint64 size, std::function<void(qint64)> onBytes) : size_(size), onBytes_(std::move(onBytes)) {}
    QByteArray take() { return std::move(body_); }

    QCoro::Task<qint64> prepare() override {
        body_.clear();
        co_return 0;
    }
    void add(qint64 at, QByteArrayView bytes) override {
        if (body_.isEmpty()) body_.reserve(size_);
        body_.resize(at);
        body_.append(bytes);
        if (onBytes_) onBytes_(body_.size());
    }
    void formArrived(qint64 share) override {
        if (onBytes_) onBytes_(share);
    }
    QCoro::Task<QString> finish() override {
        if (body_.size() <= Limits::digestInLine) co_return CDC::sha256(CDC::asBytes(body_));
        auto digesting = host::onWorker([body = body_] { return CDC::sha256(CDC::asBytes(body)); });
        co_return co_await digesting;
    }
    QCoro::Task<> restart() override {
        body_.clear();
        co_return;
    }

private:
    qint64 size_;
    std::function<void(qint64)> onBytes_;
    QByteArray body_;
};

// What of the file is on disk already, on a worker: a valid staged copy, one
// made from a moved file, or what arrived before.
OnDisk lookOnDisk(const ManifestFile& file, const QString& destination, const QString& partial, const QString& folder,
                  const InstalledByDigest* byDigest, const QString& bundle) {
    OnDisk found;
    if (host::soleFileSize(destination)) {
        try {
            found.staged = host::sha256OfFile(destination) == file.h;
        } catch (const Error&) {
        }
    } else {
        host::removeEntryQuietly(destination);  // not ours alone: it is made anew
    }
    if (!found.staged && byDigest) found.staged = stageFromInstalled(file, *byDigest, bundle, destination);
    if (!found.staged && !isChunked(file)) found.partial = readPartial(partial, file.s, folder);
    return found;
}

}  // namespace

QCoro::Task<> download(UpdateRun& run, ObjectFetcher& source, ProgressView& view, ManifestFile file, qint64 base,
                       qint64 total) {
    const Progress progress = progressRelay(view, base, total);
    co_await fetchFile(run, source, file, progress.onBytes, nullptr);
}

QCoro::Task<> fetchFile(UpdateRun& run, ObjectFetcher& source, ManifestFile file, std::function<void(qint64)> onBytes,
                        net::Cancel* cancel, ChunkedHeard chunked, StageContext* stage) {
    // A valid staged copy, one made from a moved file, or what arrived
    // before: all found in one trip off the main thread. A small whole file
    // of which nothing was left, and that no installed file shares, skips
    // the trip: for many small files it was a good part of their time.
    const QString destination = joinPath(run.stagingDir(), file.h);
    const ObjectStore objects = run.store();
    const QString partial = objects.partialPath(file.h);
    const std::shared_ptr<const InstalledByDigest> byDigest = run.installedByDigest();
    QSet<QString>* const left = stage ? stage->leftOnDisk : nullptr;
    const bool fromNothing = !isChunked(file) && file.s <= Limits::smallWholeFile && left && !left->contains(file.h) &&
                             !(byDigest && byDigest->contains(file.h));
    if (left) left->insert(file.h);  // a later call looks for what this one leaves
    OnDisk found;
    if (!fromNothing) {
        auto checking = host::onWorker([file, destination, partial, folder = objects.folder(), byDigest,
                                        bundle = run.installedBundle()] {
            return lookOnDisk(file, destination, partial, folder, byDigest.get(), bundle);
        });
        found = co_await checking;
        if (found.staged) co_return;
    }

    // The chunked way.
    if (isChunked(file)) {
        co_await assembleChunked(run, source, file, *file.c, destination, onBytes, cancel, std::move(chunked));
        co_return;
    }

    try {
        // A small file with nothing before it comes into memory, is checked,
        // then written straight into the staging folder: behind the transfer
        // where the stage gives a writer (the file is then done when queued),
        // else before this returns.
        // In a smaller form when it has one (most small files have none: no
        // reader is made for them).
        std::optional<FormFetcher> forms;
        if (run.forms.hasForms(file.h))
            forms.emplace(source, run.forms, ReferenceReader(nullptr, run.installedBundle(), byDigest), run.failedForms, run.limits, *run.clock);
        if (found.partial.have == 0 && file.s <= Limits::smallWholeFile) {
            MemorySink sink(file.s, onBytes);
            if (forms) co_await forms->get(file.h, file.s, sink, cancel, ObjectFetcher::Kind::file);
            else co_await source.get(file.h, file.s, sink, cancel, ObjectFetcher::Kind::file);
            QByteArray body = sink.take();
            if (stage) {
                co_await stage->writes.put(destination, std::move(body));
                co_return;
            }
            auto writing = host::onWorker([body = std::move(body), destination] { host::writeCheckedFile(destination, body); });
            co_await writing;
            co_return;
        }

        // A larger one into the store, continued from what arrived before.
        FileSink sink(partial, file.s, objects.folder(), found.partial, run.limits, onBytes);
        if (forms) co_await forms->get(file.h, file.s, sink, cancel, ObjectFetcher::Kind::file);
        else co_await source.get(file.h, file.s, sink, cancel, ObjectFetcher::Kind::file);
    } catch (const Error& e) {
        // An old staged copy that failed its check goes too.
        if (e.kind == ErrorKind::launcher) host::removeEntryQuietly(destination);
        throw;
    }

    // Verified by the digest taken as the body was written, then into place.
    auto placing = host::onWorker([received = partial, destination] {
        try {
            if (host::itemExists(destination)) host::removeEntry(destination);
            host::startWriteback(received);
            host::moveItem(received, destination);
        } catch (const Error&) {
            host::removeEntryQuietly(received);
            throw;
        }
    });
    co_await placing;
}

}  // namespace korvex
