// The update run, first half: read what is installed, fetch and judge the
// server's manifest, and choose the files that are missing or changed.
#include "engine/updater.h"

#include "cdc/signature.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/accepted_build.h"
#include "model/manifest_check.h"
#include "model/settings.h"
#include "model/sizes.h"

#include <QCoro/QCoroTimer>
#include <QHash>

namespace korvex {
namespace {

// Steps 10-13: an entry is current when the installed record has the same
// digest for its path (the first entry of a path decides) and the regular
// file there has its size (and, after a check, was not found damaged).
// Nothing when the sizes chosen do not add up within range.
std::optional<std::pair<QList<ManifestFile>, qint64>> chooseFiles(const Manifest& m, const std::optional<Manifest>& installed,
                                                   const QString& bundle, const QSet<QString>& damaged) {
    QHash<QString, const ManifestFile*> index;
    if (installed)
        for (const ManifestFile& f : installed->files)
            if (!index.contains(f.p)) index.insert(f.p, &f);
    QList<ManifestFile> F;
    qint64 T = 0;
    for (const ManifestFile& f : m.files) {
        const qint64 size = host::regularFileSize(joinPath(bundle, f.p)).value_or(-1);
        const ManifestFile* old = index.value(f.p, nullptr);
        const bool current = old && old->h == f.h && size == f.s && !damaged.contains(f.p);
        if (!current) {
            F.append(f);
            if (!addSize(T, f.s)) return std::nullopt;
        }
    }
    return std::make_pair(F, T);
}

// The manifest is held in memory whole and decoded there: a real build's is a
// few MiB (100,000 files with chunk lists stay under 20 MiB), so anything
// larger than this is not a manifest.
constexpr qint64 manifestMaxBytes = 64 << 20;
// The manifest request ends within this, however its bytes trickle in.
constexpr std::chrono::seconds manifestDeadline{10};

}  // namespace

QCoro::Task<> Updater::run() {
    try {
        // Step 1 comes before the lock, which lives in the data folder.
        try {
            host::createFolder(root());
        } catch (const Error&) {
        }
        // One run at a time on a data folder, across processes too: wait for the
        // holder to finish instead of failing.
        bool locked = false;
        for (;;) {
            try {
                locked = lock_.tryAcquire(layout().lockPath());
            } catch (const Error&) {
                break;  // no lock file possible: the steps below fail in their own way
            }
            if (locked) break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        }
        co_await runLocked();
    } catch (...) {
        // A run never passes an error on: whatever escaped its steps still ends
        // it in a final phase with a text, as the step's own errors would.
        endAfterFault(errorOf(std::current_exception()));
    }
    try {
        co_await releaseRetired();
    } catch (...) {
    }
    lock_.release();
    running_ = false;
    emit runFinished();
}

QCoro::Task<> Updater::runLocked() {
    // 2-3: the installed build (and a temporary copy of the record left by a
    // write that was cut short), read off the main thread.
    auto reading = host::onWorker([record = installedURL(), acceptedPath = layout().acceptedPath()] {
        host::clearInterruptedWrite(record);
        std::optional<AcceptedBuild> accepted;
        try {
            accepted = decodeAccepted(host::readWholeFile(acceptedPath));
        } catch (const Error&) {
        }
        return std::make_pair(readManifestFile(record), accepted);
    });
    std::optional<AcceptedBuild> accepted;
    std::tie(installed, accepted) = co_await reading;
    serverDigest_.clear();
    acceptedNext_.reset();
    if (installed)
        setVersionLine(texts::installedBuild(*installed));

    // On request, every installed file checked by its digest first.
    distrusted_.clear();
    if (std::exchange(verifyNext_, false) && installed) {
        distrusted_ = co_await verifyInstalled();
        setPhase(Phase::checking);
        setStatus(texts::checking);
    }

    // With a public key set, a manifest counts only with its signature.
    std::optional<Ed25519::PublicKey> key;
    if (!publicKey().isEmpty()) {
        key = Ed25519::parsePublicKey(publicKey());
        if (!key) {
            unusableServer();
            setDetail(texts::badPublicKey);
            co_return;
        }
    }

    // 4-7: the server's manifest.
    std::optional<Manifest> server;
    std::optional<QString> refusal;  // why a signed server is not trusted
    try {
        host::FetchOptions options;
        options.ignoreCache = true;
        options.timeout = manifestDeadline;
        options.deadline = manifestDeadline;
        options.maxBytes = manifestMaxBytes;
        options.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
        const host::FetchResult reply =
            co_await http_.fetch(joinURL(serverBase(), QStringLiteral("manifest.json")), options);
        if (reply.status == 200 && !reply.oversize) {
            // signatures/<digest of the exact bytes received>: the same rules
            // as the manifest's, and tested before a byte of it is decoded.
            if (key) {
                refusal = texts::badSignature;  // until the signature is there and good
                host::FetchOptions signature = options;
                signature.maxBytes = Ed25519::signatureSize;
                serverDigest_ = CDC::sha256(CDC::asBytes(reply.body));
                const host::FetchResult signed_ = co_await http_.fetch(
                    joinURL(joinURL(serverBase(), QStringLiteral("signatures")), serverDigest_), signature);
                if (signed_.status == 200 && !signed_.oversize && Ed25519::verify(*key, reply.body, signed_.body))
                    refusal.reset();
            }
            // Decoded, and every location inside its folder and fitting the file
            // system, every size sane: judged before anything is fetched or written.
            if (!refusal) {
                auto judging = host::onWorker([body = reply.body, folders = CheckFolders{gameDir(), stagingDir()}] {
                    std::optional<Manifest> m = decodeManifest(body);
                    if (m && checkManifest(*m, folders)) m.reset();
                    return m;
                });
                server = co_await judging;
            }
        }
    } catch (...) {
        server.reset();  // a transport error, or no memory for the body: unusable all the same
    }
    // A replayed manifest, however well signed, must not roll the game back:
    // not under an older build number, nor under the same one.
    if (key && server && isRollback(*server, serverDigest_, installed, accepted)) {
        server.reset();
        refusal = texts::olderBuild;
    }
    if (!server) {
        unusableServer();
        if (refusal) setDetail(*refusal);
        co_return;
    }
    const Manifest& m = *server;

    // 8: launcher too old.
    if (m.min_launcher && *m.min_launcher > launcherVersion) {
        setPhase(Phase::failed);
        setStatus(texts::launcherTooOld);
        co_return;
    }

    // 9: a newer launcher first.
    if (m.launcher && m.launcher->v > launcherVersion) {
        if (co_await selfUpdate(*m.launcher)) co_return;
    }

    // 10-13: the files to fetch and their byte total, chosen off the main
    // thread (a large build means many attribute reads).
    auto choosing = host::onWorker([m, installed = installed, bundle = layout().bundleDir(m.app), damaged = distrusted_] {
        return chooseFiles(m, installed, bundle, damaged);
    });
    const auto chosen = co_await choosing;
    if (!chosen) {
        unusableServer();
        co_return;
    }
    const auto& [F, T] = *chosen;

    // 14: nothing to fetch.
    if (F.isEmpty()) {
        // Nothing to install, but the build was acted on: it is the floor now.
        if (key)
            if (const auto advanced = advancedTo(m, serverDigest_, accepted)) {
                auto keeping = host::onWorker([path = layout().acceptedPath(), bytes = encodeAccepted(*advanced)] {
                    try {
                        host::writeFileAtomically(path, bytes);
                    } catch (const Error&) {
                    }
                });
                co_await keeping;
            }
        setPhase(Phase::ready);
        setStatus(texts::ready);
        setVersionLine(texts::currentBuild(m));
        co_return;
    }

    // 15-16: download and install.
    setProgressBytes(T);
    setPhase(Phase::downloading);
    if (key) acceptedNext_ = advancedTo(m, serverDigest_, accepted);
    setStatus(installed ? QStringLiteral("Скачиваем обновление ") + m.version + QStringLiteral(" (сборка ") +
                              QString::number(m.build) + QStringLiteral(")…")
                        : texts::downloadingGame);
    co_await installStage(m, F, T);
}

void Updater::endAfterFault(const Error& error) {
    if (phase() == Phase::checking) unusableServer();
    else if (phase() == Phase::downloading) {
        setPhase(Phase::failed);
        setStatus(texts::installFailed + error.description);
    }
}

void Updater::unusableServer() {
    const bool gamePresent = installed && appExists(*installed);
    setPhase(gamePresent ? Phase::offline : Phase::failed);
    setStatus(gamePresent ? texts::offline : texts::unreachable);
}

}  // namespace korvex
