#include "engine/install.h"

#include "engine/game_place.h"

#include "host/beneath.h"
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


// Installing: the staged files into the bundle folder, executables
// marked, what the build no longer lists removed, and the record written last.
// Below the bundle everything is reached from its descriptor, never through
// a link: a link where a folder of the build goes is replaced by a folder of
// its own, one where a file goes by the file.
void installFiles(const Manifest& m, const QList<ManifestFile>& toFetch, const QString& bundle, const QString& bundleParent,
                  const QString& staging, const QString& record, std::vector<std::shared_ptr<void>> retired,
                  const std::optional<std::pair<QString, QByteArray>>& accepted) {
    const bool fresh = !host::itemExists(bundle);  // then nothing in it is left from before
    host::createFolder(bundle);
    const host::Beneath below(bundle);
    // The last entry of a digest takes the staged file itself; earlier ones
    // take copies. Staged files are never reused by a later run.
    QHash<QString, qsizetype> lastUse;
    for (qsizetype i = 0; i < toFetch.size(); ++i) lastUse.insert(toFetch[i].h, i);
    // Each folder once, held open for the files that go in it (relative paths, "" the bundle's own).
    QHash<QString, std::shared_ptr<host::FileDescriptor>> folders;
    QStringList written;    // what the flush below waits for: only what this install changed (paths in the bundle)
    QSet<QString> changed;  // folders whose entries changed (relative)
    auto folderOf = [](const QString& p) { return p.contains(QLatin1Char('/')) ? p.left(p.lastIndexOf(QLatin1Char('/'))) : QString(); };
    auto nameOf = [](const QString& p) { return QFile::encodeName(p.mid(p.lastIndexOf(QLatin1Char('/')) + 1)); };
    // Only a regular file ever goes into the game folder.
    auto place = [&](const ManifestFile& f, bool move) {
        const QString source = joinPath(staging, f.h);
        if (!host::soleFileSize(source)) throw notRegularFile(source);
        const int folder = folders.value(folderOf(f.p))->get();
        const QString shown = below.pathOf(f.p);
        if (move) {
            // The mode goes with the file: the staged file is the one that is linked.
            if (f.x && *f.x) host::setPermissions(source, 0755);
            host::linkOrMoveInto(source, folder, nameOf(f.p), shown);  // the staged name goes with the staging folder
        } else {
            host::copyFileInto(source, folder, nameOf(f.p), shown, f.x && *f.x ? std::optional<unsigned>(0755) : std::nullopt);
        }
    };
    // The folders first, and the copies, each before the move of its file;
    // then the moves, on several threads: each mostly waits on the file
    // system, and paths are distinct, so no two touch the same entry. Each
    // thread takes the moves into one folder at a time: a folder's lock is
    // then rarely wanted by two.
    QList<qsizetype> moves;
    QList<qsizetype> runs;  // where each run of moves into one folder begins in `moves`
    QString lastFolder;
    for (qsizetype i = 0; i < toFetch.size(); ++i) {
        const ManifestFile& f = toFetch[i];
        const QString folder = folderOf(f.p);
        if (!folders.contains(folder)) {
            // A folder made here is an entry in its parent, up to the bundle's own.
            QStringList made;
            folders.insert(folder, std::make_shared<host::FileDescriptor>(below.makeFolders(folder, &made)));
            for (const QString& level : std::as_const(made)) changed.insert(folderOf(level));
        }
        changed.insert(folder);
        if (lastUse.value(f.h) == i) {
            if (runs.isEmpty() || folder != lastFolder) runs.append(moves.size());
            lastFolder = folder;
            moves.append(i);
        } else {
            place(f, false);
        }
        written.append(f.p);
    }
    runs.append(moves.size());
    host::forEachOnThreads(static_cast<std::size_t>(runs.size() - 1), Limits::placingThreads, [&](std::size_t r) {
        for (qsizetype k = runs[static_cast<qsizetype>(r)]; k < runs[static_cast<qsizetype>(r) + 1]; ++k)
            place(toFetch[moves[k]], true);
    });
    // The record's text, made last, is the largest thing here: what the
    // moves needed goes as soon as they are done.
    lastUse = {};
    folders = {};
    moves = {};
    runs = {};

    if (!fresh) {
        QSet<QString> keep;
        for (const ManifestFile& f : m.files) keep.insert(f.p);
        below.walkFiles([&](int folder, const QString& relative, const QByteArray& name) {
            if (keep.contains(relative) || ::unlinkat(folder, name.constData(), 0) != 0) return;
            changed.insert(folderOf(relative));
        });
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
    auto installing = host::onWorker([m, toFetch, bundle = run.bundleDir(m.app), parent = run.bundleParent(m.app),
                                      staging = run.stagingDir(), record = run.layout.installedPath(), box, accepted] {
        installFiles(m, toFetch, bundle, parent, staging, record, std::exchange(*box, {}), accepted);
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
