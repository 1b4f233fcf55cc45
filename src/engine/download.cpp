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
bool stageFromInstalled(const ManifestFile& file, const std::optional<Manifest>& installed, const QString& bundle,
                        const QString& destination) {
    if (!installed) return false;
    for (const ManifestFile& old : installed->files) {
        if (old.h != file.h || old.p == file.p || !isContainedPath(old.p)) continue;
        const QString source = joinPath(bundle, old.p);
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

}  // namespace

QCoro::Task<> Updater::download(ManifestFile file, qint64 base, qint64 total) {
    const Progress progress = progressRelay(this, base, total);
    co_await fetchFile(file, progress.onBytes, nullptr);
}

QCoro::Task<> Updater::fetchFile(ManifestFile file, std::function<void(qint64)> onBytes, host::Cancel* cancel) {
    // A valid staged copy, or one made from a moved file; digested off the main thread.
    const QString destination = joinPath(stagingDir(), file.h);
    auto checking = host::onWorker([file, destination, installed = installed,
                                    bundle = installed ? layout().bundleDir(installed->app) : QString()] {
        if (host::itemExists(destination)) {
            try {
                if (host::sha256OfFile(destination) == file.h) return true;
            } catch (const Error&) {
            }
        }
        return stageFromInstalled(file, installed, bundle, destination);
    });
    if (co_await checking) co_return;

    // The chunked way.
    if (isChunked(file)) {
        co_await assembleChunked(file, *file.c, destination, onBytes, cancel);
        co_return;
    }

    // The whole file. A body longer than the entry is cut at one byte past
    // it: it cannot be the file. It is received into the store and, after an
    // interruption (this attempt's or an earlier run's), continued from
    // there with a Range request: no byte arrives twice.
    const QUrl location = joinURL(joinURL(serverBase(), QStringLiteral("files")), file.h);
    const ObjectStore objects = store();
    const QString partial = objects.partialPath(file.h);
    auto reading = host::onWorker([partial, s = file.s, folder = objects.folder()] {
        // What arrived before, digested again: nothing kept is trusted blindly.
        host::ensureOwnFolder(folder);
        host::clearUnlessRegular(partial);
        qint64 have = host::regularFileSize(partial).value_or(0);
        if (have > s) have = 0;
        auto digest = std::make_shared<CDC::Sha256>();
        if (have > 0) {
            try {
                digest->update(host::MappedFile(partial).bytes().first(static_cast<std::size_t>(have)));
            } catch (const Error&) {
                have = 0;
                digest = std::make_shared<CDC::Sha256>();
            }
        }
        return std::make_pair(have, digest);
    });
    const auto [have, digest] = co_await reading;
    host::DownloadResult reply;
    if (have == file.s && file.s > 0) {
        // It all arrived before: nothing to ask for.
        reply.status = 200;
        reply.file = partial;
        reply.sha256 = digest->finishHex();
        if (onBytes) onBytes(have);
    } else {
        reply = co_await http_.resume(location, partial, have, digest, onBytes, file.s, cancel);
        if (reply.status != 200 || reply.oversize) host::removeEntryQuietly(partial);  // a refusal is not worth continuing
    }
    if (reply.status != 200) throw host::badServerResponse(location, reply.status);
    if (reply.oversize) throw host::replyTooLarge(location, file.s);

    // Verified by the digest taken as the body was written, then into place.
    if (reply.sha256 != file.h) {
        host::removeEntryQuietly(reply.file);
        host::removeEntryQuietly(destination);  // an old copy that failed its check goes too
        throw checksumMismatch();
    }
    auto placing = host::onWorker([received = reply.file, destination] {
        try {
            if (host::itemExists(destination)) host::removeEntry(destination);
            host::moveItem(received, destination);
        } catch (const Error&) {
            host::removeEntryQuietly(received);
            throw;
        }
    });
    co_await placing;
}

}  // namespace korvex
