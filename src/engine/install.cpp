#include "engine/install.h"

#include "engine/game_place.h"

#include "host/beneath.h"
#include "host/placing.h"
#include "model/install_plan.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/limits.h"
#include "model/sizes.h"
#include "model/layout.h"

#include <memory>
#include <utility>
#include <vector>

#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvex {
namespace {


// Installing: the staged files into the bundle folder by their plan,
// executables marked, what the build no longer lists removed, and the record
// written last.
void installFiles(const Manifest& m, const QList<ManifestFile>& toFetch, const QString& bundle, const QString& bundleParent,
                  const QString& staging, const QString& record, std::vector<std::shared_ptr<void>> retired,
                  const std::optional<std::pair<QString, QByteArray>>& accepted, const QSet<QString>& hadFolders) {
    const bool fresh = !host::itemExists(bundle);  // then nothing in it is left from before
    host::createFolder(bundle);
    QStringList written;
    QSet<QString> changed;  // folders whose entries changed (relative)
    {
        // The record's text, made last, is the largest thing here: the plan
        // goes as soon as it is carried out.
        const InstallPlan plan = planInstall(toFetch);
        changed = host::placeFiles(plan, bundle, staging, Limits::placingThreads);
        written = plan.written;
    }
    if (!fresh) {
        QSet<QString> keep;
        for (const ManifestFile& f : m.files) keep.insert(f.p);
        host::removeUnlisted(bundle, keep, hadFolders, changed);
    }

    // The record goes down only after the files it describes, and whole:
    // a torn record would make the next run discard the entire install. The
    // replaced copies are let go meanwhile: the flush mostly waits on the disk.
    host::Workers releasing(1);
    releasing.submit([retired = std::move(retired)]() mutable { retired.clear(); });
    host::flushFilesAndFolders(bundle, written, QStringList(changed.cbegin(), changed.cend()));
    if (!bundleParent.isEmpty() && fresh) host::flushFilesAndFolders(bundleParent, {}, {QString()});  // the bundle itself is new
    written = {};
    changed = {};
    host::writeFileAtomically(record, encodeManifest(m));
    // The build's number and manifest digest go with the record, after it.
    if (accepted) host::writeFileAtomically(accepted->first, accepted->second);
}

// What the stage needs on disk at its peak: a staged copy of every file not
// staged yet (a chunked one is assembled in place, in its part file), and a
// copy in the game folder of each entry that shares its file with a later one
// (the last one is moved), plus the margin. Nothing when that is past any
// number a disk can hold.
std::optional<qint64> diskNeeded(const QList<ManifestFile>& toFetch, const QString& staging) {
    QHash<QString, qsizetype> lastUse;
    for (qsizetype i = 0; i < toFetch.size(); ++i) lastUse.insert(toFetch[i].h, i);
    qint64 need = Limits::diskMargin;
    QSet<QString> counted;
    for (qsizetype i = 0; i < toFetch.size(); ++i) {
        const ManifestFile& f = toFetch[i];
        if (lastUse.value(f.h) != i && !addSize(need, f.s)) return std::nullopt;  // a copy into the game folder
        if (counted.contains(f.h)) continue;
        counted.insert(f.h);
        if (host::regularFileSize(joinPath(staging, f.h)) != f.s && !addSize(need, f.s)) return std::nullopt;
    }
    return need;
}

}  // namespace

QCoro::Task<StageRoom> prepareStage(const UpdateRun& run, QList<ManifestFile> toFetch) {
    // What an interrupted run left and this update still names is kept (it
    // is tested again before use), everything else goes. Then the room the
    // stage needs at its peak, against what the disk has.
    // The work area is on the bundle's disk: one left on another (the game
    // moved since) goes.
    // A folder there of another user's is not ours to empty: it is left.
    QStringList elsewhere{run.layout.stagingDir(), run.layout.objectsDir()};
    if (!run.workArea) elsewhere = QStringList{joinPath(run.gameDir(), gameWorkArea)};
    auto preparing = host::onWorker([toFetch, staging = run.stagingDir(), objects = run.store(), root = run.layout.root, elsewhere] {
        for (const QString& path : elsewhere) host::removeIfOursQuietly(path);
        QSet<QString> files, chunks;
        for (const ManifestFile& f : toFetch) {
            files.insert(f.h);
            if (f.c)
                for (const Chunk& c : *f.c) chunks.insert(c.h);
        }
        // A real folder of our own: a link in its place is removed, never
        // followed (what it points to is not ours to sort out).
        try {
            host::ensureOwnFolder(staging);
        } catch (const Error&) {
        }
        // An interrupted assembly's part file and its log are kept with the file they build.
        // Names read from the folder itself: anything not named, or not a
        // regular file of ours alone (a link, a FIFO, a folder, a second
        // name of another file), goes with what is in it. What stays, by
        // digest, with what the store keeps: a file with nothing of it here
        // starts from nothing.
        StageRoom room;
        for (const QString& name : [&] { try { return host::listFolder(staging); } catch (const Error&) { return QStringList(); } }()) {
            const QString path = joinPath(staging, name);
            const QString h = StagedNames::stagedOf(name);
            if (!files.contains(h) || !host::soleFileSize(path)) host::removeQuietly(path);
            else room.left.insert(h);
        }
        room.left.unite(objects.prune(files + chunks));
        room.need = diskNeeded(toFetch, staging);
        room.free = host::freeSpace(root);
        return room;
    });
    co_return co_await preparing;
}

QCoro::Task<> installBuild(UpdateRun& run, Manifest m, QList<ManifestFile> toFetch) {
    // The retired copies travel in a box the worker empties, so that no copy
    // of them is left to be dropped on the main thread.
    auto box = std::make_shared<std::vector<std::shared_ptr<void>>>(run.retired.take());
    std::optional<std::pair<QString, QByteArray>> accepted;
    if (run.acceptedNext) accepted.emplace(run.layout.acceptedPath(), encodeAccepted(*run.acceptedNext));
    // The folders the installed build had in this bundle: one the new build
    // no longer has goes once empty.
    QSet<QString> hadFolders;
    if (run.installed && run.installed->app == m.app)
        for (const ManifestFile& f : run.installed->files)
            for (QString folder = folderOfPath(f.p); !folder.isEmpty() && !hadFolders.contains(folder); folder = folderOfPath(folder))
                hadFolders.insert(folder);
    auto installing = host::onWorker([m, toFetch, bundle = run.bundleDir(m.app), parent = run.bundleParent(m.app),
                                      staging = run.stagingDir(), record = run.layout.installedPath(), box, accepted, hadFolders] {
        installFiles(m, toFetch, bundle, parent, staging, record, std::exchange(*box, {}), accepted, hadFolders);
    });
    co_await installing;
}

QCoro::Task<> clearStage(const UpdateRun& run) {
    auto clearing = host::onWorker([staging = run.stagingDir(), objects = run.store(), area = run.workArea] {
        host::removeQuietly(staging);
        host::removeQuietly(objects.folder());
        if (area) area->removeWorkArea();
    });
    co_await clearing;
}

QCoro::Task<> releaseRetired(UpdateRun& run) {
    if (run.retired.empty()) co_return;
    auto box = std::make_shared<std::vector<std::shared_ptr<void>>>(run.retired.take());
    auto releasing = host::onWorker([box] { box->clear(); });
    co_await releasing;
}

}  // namespace korvex
