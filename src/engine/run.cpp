// The update run, first half: read what is installed, fetch and judge the
// server's manifest, and choose the files that are missing or changed.
#include "engine/updater.h"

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
    emit runFinished();
}

QCoro::Task<> Updater::runLocked() {
    // The installed build (and a temporary copy of the record left by a
    // write that was cut short), read off the main thread.
    auto reading = host::onWorker([record = installedPath(), acceptedPath = layout().acceptedPath()] {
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

    // The server's manifest, if it is to be trusted.
    ServerManifest served = co_await fetchServerManifest(key, accepted);
    serverDigest_ = served.digest;
    std::optional<Manifest>& server = served.manifest;
    const std::optional<QString>& refusal = served.refusal;
    if (!server) {
        unusableServer();
        if (refusal) setDetail(*refusal);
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

    // The files to fetch and their byte total, chosen off the main
    // thread (a large build means many attribute reads).
    auto choosing = host::onWorker([m, installed = installed, bundle = layout().bundleDir(m.app), damaged = distrusted_] {
        return chooseFiles(m, installed, [&](const QString& p) { return host::regularFileSize(joinPath(bundle, p)).value_or(-1); },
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
        setPhase(Phase::ready);
        setStatus(texts::ready);
        setVersionLine(texts::currentBuild(m));
        co_return;
    }

    // Download and install.
    setProgressBytes(totalBytes);
    setPhase(Phase::downloading);
    if (key) acceptedNext_ = advancedTo(m, serverDigest_, accepted);
    setStatus(installed ? texts::downloadingUpdate(m) : texts::downloadingGame);
    co_await installStage(m, toFetch, totalBytes);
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
