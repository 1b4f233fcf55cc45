// The update run, first half: read what is installed, fetch and judge the
// server's manifest, and choose the files that are missing or changed.
#include "engine/updater.h"

#include "cdc/digest.h"
#include "cdc/signature.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/accepted_build.h"
#include "model/choose.h"
#include "model/manifest_check.h"
#include "model/settings.h"
#include "model/sizes.h"

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace korvex {
QCoro::Task<> Updater::run() {
    try {
        // The data folder is made before the lock, which lives in it.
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
    retryStarted_.invalidate();
    emit runFinished();
}

QCoro::Task<> Updater::runLocked() {
    // The installed build (and a temporary copy of the record left by a
    // write that was cut short), read off the main thread, with the digest of
    // its bytes: a server manifest of the same bytes is not decoded again.
    auto reading = host::onWorker([record = installedPath(), acceptedPath = layout().acceptedPath()] {
        host::clearInterruptedWrite(record);
        std::optional<AcceptedBuild> accepted;
        try {
            accepted = decodeAccepted(host::readWholeFile(acceptedPath));
        } catch (const Error&) {
        }
        std::optional<Manifest> installed;
        QString digest;
        try {
            const QByteArray bytes = host::readWholeFile(record);
            installed = decodeManifest(bytes);
            if (installed) digest = CDC::sha256(CDC::asBytes(bytes));
        } catch (...) {
        }
        return std::make_tuple(installed, digest, accepted);
    });
    std::optional<AcceptedBuild> accepted;
    std::tie(installed, recordDigest_, accepted) = co_await reading;
    serverDigest_.clear();
    acceptedNext_.reset();
    setDetail(QString());
    const bool verifying = std::exchange(verifyNext_, false) && installed;
    // A check keeps the line it started with: the same build stays named the same way.
    if (installed && !(verifying && versionLine() == texts::currentBuild(*installed)))
        setVersionLine(texts::installedBuild(*installed));

    // Files an earlier check found damaged are fetched again; on request,
    // every installed file is checked by its digest first.
    distrusted_ = co_await readDamaged();
    if (verifying) {
        damaged_ = co_await verifyInstalled();
        distrusted_ += damaged_;
        co_await keepDamaged(distrusted_);
        setPhase(Phase::checking);
        setStatus(texts::checking);
        setDetail(damaged_.isEmpty() ? texts::allFilesGood : texts::damagedFound(damaged_.size()));
    }

    // With a public key set, a manifest counts only with its signature.
    std::optional<Ed25519::PublicKey> key;
    if (!publicKey().isEmpty()) {
        key = Ed25519::parsePublicKey(publicKey());
        if (!key) {
            unusableServer(texts::badPublicKey);
            co_return;
        }
    }

    // The server's manifest, if it is to be trusted: from the first base
    // that gives one. A refusal is said when no base gives one.
    mirrors_.setBases(mirrors_.bases());  // a run starts with no failures counted
    ServerManifest served;
    std::optional<ServerManifest> firstRefused;
    for (const QUrl& base : mirrors_.bases()) {
        auto fetching = fetchServerManifest(key, base);
        served = co_await fetching;
        refuseRollback(served, key.has_value(), accepted);
        if (served.manifest) break;
        if (served.refusal && !firstRefused) firstRefused = served;
    }
    if (!served.manifest && firstRefused) served = *firstRefused;
    serverDigest_ = served.digest;
    std::optional<Manifest>& server = served.manifest;
    if (!server) {
        // A retry that ends at once still shows that it tried.
        if (retryStarted_.isValid() && retryStarted_.elapsed() < retryShownAtLeast_.count())
            co_await QCoro::sleepFor(std::chrono::milliseconds(retryShownAtLeast_.count() - retryStarted_.elapsed()));
        unusableServer(served.refusal);
        if (served.problem) setDetail(*served.problem);
        co_return;
    }
    const Manifest& m = *server;

    // A launcher too old for the build.
    if (m.min_launcher && *m.min_launcher > launcherVersion) {
        setPhase(Phase::failed);
        setStatus(texts::launcherTooOld);
        co_return;
    }

    // A newer launcher first.
    if (m.launcher && m.launcher->v > launcherVersion) {
        if (co_await selfUpdate(*m.launcher)) co_return;
    }

    // The files to fetch and their byte total, chosen off the main thread;
    // a large build means many attribute reads, taken on every core.
    auto choosing = host::onWorker([m, installed = installed, bundle = layout().bundleDir(m.app), damaged = distrusted_] {
        std::vector<qint64> sizes(static_cast<std::size_t>(m.files.size()), -1);
        if (installed)
            host::forEachOnCores(sizes.size(), [&](std::size_t i) {
                const QString& p = m.files[static_cast<qsizetype>(i)].p;
                if (isContainedPath(p)) sizes[i] = host::regularFileSize(joinPath(bundle, p)).value_or(-1);
            });
        return chooseFiles(m, installed, [&](const ManifestFile& entry) { return sizes[static_cast<std::size_t>(&entry - m.files.constData())]; },
                           damaged);
    });
    const auto chosen = co_await choosing;
    if (!chosen) {
        unusableServer();
        co_return;
    }
    const auto& [toFetch, totalBytes] = *chosen;

    // Nothing to fetch.
    if (toFetch.isEmpty()) {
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
        if (!distrusted_.isEmpty()) co_await keepDamaged({});  // no listed file is damaged any more
        setPhase(Phase::ready);
        setStatus(texts::ready);
        setVersionLine(texts::currentBuild(m));
        co_return;
    }

    // Download and install; a repair of the build that is installed says so.
    setProgressBytes(totalBytes);
    setProgress(0);
    setPhase(Phase::downloading);
    if (key) acceptedNext_ = advancedTo(m, serverDigest_, accepted);
    const bool repair = installed && installed->build == m.build && installed->version == m.version && !distrusted_.isEmpty();
    setStatus(!installed ? texts::downloadingGame : repair ? texts::repairing : texts::downloadingUpdate(m));
    co_await installStage(m, toFetch, totalBytes);
}

void Updater::endAfterFault(const Error& error) {
    if (phase() == Phase::checking) unusableServer();
    else if (phase() == Phase::downloading) {
        setPhase(Phase::failed);
        setStatus(texts::installFailed + error.description);
    }
}

void Updater::unusableServer(const std::optional<QString>& refusal) {
    const bool gamePresent = installed && appExists(*installed);
    setPhase(gamePresent ? Phase::offline : Phase::failed);
    // A server that answered but is not trusted says why where the player
    // reads it; the usual text follows on the detail line.
    setStatus(refusal ? *refusal : gamePresent ? texts::offline : texts::unreachable);
    if (refusal) setDetail(gamePresent ? texts::offline : texts::unreachable);
    // Files a check found damaged are played as they are, and repaired next time.
    else if (gamePresent && !distrusted_.isEmpty()) setDetail(texts::damagedOffline(distrusted_.size()));
}

QCoro::Task<QSet<QString>> Updater::readDamaged() {
    auto reading = host::onWorker([path = layout().damagedPath()] {
        QSet<QString> paths;
        try {
            if (host::kindOf(path) == host::ItemKind::none) return paths;
            for (const QJsonValue& v : QJsonDocument::fromJson(host::readWholeFile(path)).array())
                if (v.isString() && isContainedPath(v.toString())) paths.insert(v.toString());
        } catch (const Error&) {
        }
        return paths;
    });
    co_return co_await reading;
}

QCoro::Task<> Updater::keepDamaged(QSet<QString> paths) {
    auto keeping = host::onWorker([path = layout().damagedPath(), paths] {
        try {
            if (paths.isEmpty()) {
                host::removeEntryQuietly(path);
                return;
            }
            QJsonArray list;
            for (const QString& p : paths) list.append(p);
            host::writeFileAtomically(path, QJsonDocument(list).toJson(QJsonDocument::Compact));
        } catch (const Error&) {
        }
    });
    co_await keeping;
}

}  // namespace korvex
