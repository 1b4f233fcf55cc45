// The update run, first half: read what is installed, fetch and judge the
// server's manifest, and choose the files that are missing or changed.
#include "engine/updater.h"

#include "host/files.h"
#include "model/settings.h"

#include <QCoro/QCoroTimer>
#include <QHash>

namespace korvex {
namespace {

// Locations the manifest names must stay inside their folders; an empty or "."
// component would make the installer treat a folder itself as a file.
bool namesSafeLocations(const Manifest& m) {
    if (!isContainedPath(m.app)) return false;
    for (const ManifestFile& f : m.files)
        if (!isContainedPath(f.p) || !isSafeObjectName(f.h)) return false;
    return true;
}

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
        // A run never passes an error on; the phase and status say what happened.
    }
    lock_.release();
    running_ = false;
    emit runFinished();
}

QCoro::Task<> Updater::runLocked() {
    // 2-3: the installed build.
    installed = loadInstalled();
    if (installed)
        setVersionLine(texts::installedBuild(*installed));

    // 4-7: the server's manifest.
    std::optional<Manifest> server;
    try {
        host::FetchOptions options;
        options.ignoreCache = true;
        options.timeout = std::chrono::seconds(10);
        options.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
        const host::FetchResult reply =
            co_await http_.fetch(joinURL(serverBase(), QStringLiteral("manifest.json")), options);
        if (reply.status == 200) server = decodeManifest(reply.body);
    } catch (const Error&) {
    }
    if (!server || !namesSafeLocations(*server)) {
        unusableServer();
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

    // 10-11: installed index and bundle folder.
    QHash<QString, const ManifestFile*> index;
    if (installed)
        for (const ManifestFile& f : installed->files)
            if (!index.contains(f.p)) index.insert(f.p, &f);
    const QString bundle = layout().bundleDir(m.app);

    // 12-13: files to fetch.
    QList<ManifestFile> F;
    qint64 T = 0;
    for (const ManifestFile& f : m.files) {
        const qint64 size = host::itemSize(joinPath(bundle, f.p)).value_or(-1);
        const ManifestFile* old = index.value(f.p, nullptr);
        const bool current = old && old->h == f.h && size == f.s;
        if (!current) {
            F.append(f);
            T += f.s;
        }
    }

    // 14: nothing to fetch.
    if (F.isEmpty()) {
        setPhase(Phase::ready);
        setStatus(texts::ready);
        setVersionLine(texts::currentBuild(m));
        co_return;
    }

    // 15-16: download and install.
    setPhase(Phase::downloading);
    setStatus(installed ? QStringLiteral("Скачиваем обновление ") + m.version + QStringLiteral(" (сборка ") +
                              QString::number(m.build) + QStringLiteral(")…")
                        : texts::downloadingGame);
    co_await installStage(m, F, T);
}

void Updater::unusableServer() {
    const bool gamePresent = installed && appExists(*installed);
    setPhase(gamePresent ? Phase::offline : Phase::failed);
    setStatus(gamePresent ? texts::offline : texts::unreachable);
}

}  // namespace korvex
