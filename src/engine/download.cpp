// Brings one file of the new build into the staging folder, verified by its
// digest: a valid staged copy is kept, a chunked entry is assembled, any other
// is fetched whole.
#include "engine/progress.h"
#include "engine/updater.h"

#include "host/mapped_file.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/settings.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace korvex {
Progress progressRelay(Updater* updater, qint64 base, qint64 total) {
    return Progress([weak = QPointer<Updater>(updater), base, total](qint64 n) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, base, total, n] {
                if (!weak) return;
                weak->setProgress(fraction(base + n, total));
            },
            Qt::QueuedConnection);
    });
}

namespace {

// A file moved or renamed between builds is already on disk: copy it from its
// installed place instead of fetching it. True when the destination now holds
// a verified copy.
bool stageFromInstalled(const ManifestFile& file, const InstalledByDigest& installedByDigest, const QString& bundle,
                        const QString& destination) {
    for (auto it = installedByDigest.constFind(file.h); it != installedByDigest.constEnd() && it.key() == file.h; ++it) {
        const QString& old = *it;
        if (old == file.p || !isContainedPath(old)) continue;
        const QString source = joinPath(bundle, old);
        if (host::regularFileSize(source) != file.s) continue;
        try {
            host::removeEntryQuietly(destination);
            host::copyFile(source, destination);
            if (host::sha256OfFile(destination) == file.h) return true;
        } catch (const Error&) {
        }
        host::removeEntryQuietly(destination);
    }
    return false;
}

// What is on disk for a whole file before any request: a staged copy, a
// copy of a moved file, or the bytes that arrived before (digested again:
// nothing kept is trusted blindly).
struct OnDisk {
    bool staged = false;
    qint64 have = 0;
    std::shared_ptr<CDC::Sha256> digest;
};

OnDisk readPartial(const QString& partial, qint64 size, const QString& folder) {
    OnDisk found;
    host::ensureOwnFolder(folder);
    host::clearUnlessRegular(partial);
    found.have = host::regularFileSize(partial).value_or(0);
    if (found.have > size) found.have = 0;
    found.digest = std::make_shared<CDC::Sha256>();
    if (found.have > 0) {
        try {
            found.digest->update(host::MappedFile(partial).bytes().first(static_cast<std::size_t>(found.have)));
        } catch (const Error&) {
            found.have = 0;
            found.digest = std::make_shared<CDC::Sha256>();
        }
    }
    return found;
}

// Files up to this size come whole into memory (see fetchIntoStaging).
constexpr qint64 smallWholeFile = 1 << 20;
// Bodies up to this size are digested on the main thread: a trip to a worker
// and back costs more.
constexpr qint64 digestInLine = 64 << 10;

bool hasDigest(const QByteArray& body, const QString& h) {
    return CDC::sha256(CDC::Bytes(reinterpret_cast<const std::uint8_t*>(body.constData()),
                                  static_cast<std::size_t>(body.size()))) == h;
}

// A small file whole into memory, checked, then written straight into the
// staging folder: no partial file, no rename. Written behind the transfer
// where the stage gives a writer (the file is then done when queued), else
// before this returns. A failure keeps nothing; a second try costs little.
QCoro::Task<> fetchIntoStaging(host::Http& http, QUrl location, ManifestFile file, QString destination,
                               std::function<void(qint64)> onBytes, host::Cancel* cancel, host::WriteBehind* writes) {
    host::FetchOptions options;
    options.maxBytes = file.s;
    options.cancel = cancel;
    options.onBody = [&onBytes](qint64 at, QByteArrayView piece) {
        if (onBytes) onBytes(at + piece.size());
    };
    host::FetchResult reply = co_await http.fetch(location, options);
    if (reply.status != 200) throw host::badServerResponse(location, reply.status);
    if (reply.oversize) throw host::replyTooLarge(location, file.s);
    QByteArray body = std::move(reply.body);
    bool valid = false;
    if (body.size() <= digestInLine) {
        valid = hasDigest(body, file.h);
    } else {
        auto checking = host::onWorker([body, h = file.h] { return hasDigest(body, h); });
        valid = co_await checking;
    }
    if (!valid) throw checksumMismatch();
    if (writes) {
        co_await writes->put(destination, std::move(body));
        co_return;
    }
    auto writing = host::onWorker([body = std::move(body), destination] { host::writeCheckedFile(destination, body); });
    co_await writing;
}

}  // namespace

QCoro::Task<> Updater::download(ManifestFile file, qint64 base, qint64 total) {
    const Progress progress = progressRelay(this, base, total);
    co_await fetchFile(file, progress.onBytes, nullptr);
}

QCoro::Task<> Updater::fetchFile(ManifestFile file, std::function<void(qint64)> onBytes, host::Cancel* cancel) {
    // A valid staged copy, one made from a moved file, or what arrived
    // before: all found in one trip off the main thread. A small whole file
    // of which nothing was left, and that no installed file shares, skips
    // the trip: for many small files it was a good part of their time.
    const QString destination = joinPath(stagingDir(), file.h);
    const ObjectStore objects = store();
    const QString partial = objects.partialPath(file.h);
    const std::shared_ptr<const InstalledByDigest> byDigest = installedByDigest();
    const bool fromNothing = !isChunked(file) && file.s <= smallWholeFile && leftOnDisk_ &&
                             !leftOnDisk_->contains(file.h) && !(byDigest && byDigest->contains(file.h));
    if (leftOnDisk_) leftOnDisk_->insert(file.h);  // a later call looks for what this one leaves
    OnDisk found;
    if (!fromNothing) {
        auto checking = host::onWorker([file, destination, partial, folder = objects.folder(), byDigest,
                                        bundle = installed ? layout().bundleDir(installed->app) : QString()] {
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
            if (!found.staged && !isChunked(file)) found = readPartial(partial, file.s, folder);
            return found;
        });
        found = co_await checking;
        if (found.staged) co_return;
    }

    // The chunked way.
    if (isChunked(file)) {
        co_await assembleChunked(file, *file.c, destination, onBytes, cancel);
        co_return;
    }

    // The whole file. A body longer than the entry is cut at one byte past
    // it: it cannot be the file. It is received into the store and, after an
    // interruption (this attempt's or an earlier run's), continued from
    // there with a Range request: no byte arrives twice.
    // Each base in turn until one serves it, continuing what the others sent.
    // A small file with nothing before it comes into memory instead.
    const bool inMemory = found.have == 0 && file.s <= smallWholeFile;
    OnDisk have = found;
    host::DownloadResult reply;
    for (QList<int> tried;;) {
        const int base = mirrors_.pick(tried);
        tried.append(base);
        const QUrl location = mirrors_.at(base, QStringLiteral("files"), file.h);
        Mirrors::Request request(mirrors_, base);
        std::exception_ptr failure;
        try {
            if (inMemory) {
                co_await fetchIntoStaging(http_, location, file, destination, onBytes, cancel, writeBehind_);
                request.served();
                co_return;
            }
            if (have.have == file.s && file.s > 0) {
                // It all arrived before: nothing to ask for.
                reply = {};
                reply.status = 200;
                reply.file = partial;
                reply.sha256 = have.digest->finishHex();
                if (onBytes) onBytes(have.have);
            } else {
                reply = co_await http_.resume(location, partial, have.have, have.digest, onBytes, file.s, cancel);
                if (reply.status != 200 || reply.oversize) host::removeEntryQuietly(partial);  // a refusal is not worth continuing
            }
            if (reply.status != 200) throw host::badServerResponse(location, reply.status);
            if (reply.oversize) throw host::replyTooLarge(location, file.s);
            if (reply.sha256 != file.h) {
                host::removeEntryQuietly(reply.file);
                throw checksumMismatch();
            }
            request.served();
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        const Error error = errorOf(failure);
        if ((cancel && cancel->hasFired()) || !Mirrors::worthAnother(error) || mirrors_.pick(tried) < 0) {
            if (error.domain == QLatin1String(launcherDomain)) host::removeEntryQuietly(destination);  // an old copy that failed its check goes too
            std::rethrow_exception(failure);
        }
        if (inMemory) continue;
        auto rereading = host::onWorker([partial, size = file.s, folder = objects.folder()] { return readPartial(partial, size, folder); });
        have = co_await rereading;
    }

    // Verified by the digest taken as the body was written (above), then into place.
    auto placing = host::onWorker([received = reply.file, destination] {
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
