// What one update run knows, made when the run begins and handed to each of
// its steps: the data folder, the installed record and what the run judged
// of it, the paths a check found damaged, what the fetch stage found left on
// disk and the writer behind it, the installed copies read while assembling
// (let go once the install is down), and the signed build it accepts next.
// The steps are functions of it; nothing of one run outlives it.
#pragma once

#include "engine/store.h"
#include "host/clock.h"
#include "host/held_folder.h"
#include "host/write_behind.h"
#include "model/accepted_build.h"
#include "model/forms.h"
#include "model/layout.h"
#include "model/limits.h"
#include "model/manifest.h"

#include <QHash>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace korvex {

// The installed files' paths by their digest: where a moved file is found.
using InstalledByDigest = QMultiHash<QString, QString>;

struct UpdateRun {
    explicit UpdateRun(QString root, Limits limits = {}) : layout{std::move(root)}, limits(limits) {}

    DataLayout layout;
    Limits limits;
    // What the run's pauses and paces are counted on.
    host::Clock* clock = &host::steadyClock();

    // The installed build as the run read it, the digest of the record's
    // bytes, and with signing on the highest build acted on.
    std::optional<Manifest> installed;
    QString recordDigest;
    std::optional<AcceptedBuild> accepted;
    // With signing on: the digest of the server manifest's bytes, and what
    // the install writes beside the record once it is down.
    QString serverDigest;
    std::optional<AcceptedBuild> acceptedNext;

    // Paths found damaged (by this run's check or an earlier one): not
    // current, whatever their size, and their installed copies indexed from
    // their bytes, not the record.
    QSet<QString> distrusted;
    // Intact files a check gave back their executable bit.
    int madeRunnable = 0;

    // Digests with something of theirs in the staging folder or the store,
    // as the fetch stage found them when it began (and every digest fetched
    // since): a file outside it has nothing to look for. Unset outside the stage.
    std::optional<QSet<QString>> leftOnDisk;
    // Where the fetch stage's small files are written, behind their
    // transfers. Unset outside the stage: a file is then written before its
    // fetch ends.
    host::WriteBehind* writeBehind = nullptr;
    // Installed copies read while assembling: kept open until the install
    // has replaced them, then let go off the main thread.
    std::vector<std::shared_ptr<void>> retired;

    // The smaller forms the build's objects come in (compressed, and patches
    // for the installed build), and those that failed this run.
    FormIndex forms;
    std::shared_ptr<QSet<QString>> failedForms = std::make_shared<QSet<QString>>();

    // Where the game is, as this run resolved it (engine/game_place.h): the
    // game folder and each bundle that is a link of its own, held open, and
    // the folder that holds staging/ and objects/, on the same file system as
    // the bundle. Unresolved (a step driven on its own), the data folder's.
    std::shared_ptr<host::HeldFolder> game;
    QHash<QString, std::shared_ptr<host::HeldFolder>> linkedBundles;
    std::shared_ptr<host::HeldFolder> workArea;  // none: the data folder

    QString gameDir() const { return game ? game->path() : layout.gameDir(); }
    QString bundleDir(const QString& app) const;
    // The folder whose entry a new bundle folder is (nothing for a bundle
    // that is a link: its place is the player's).
    QString bundleParent(const QString& app) const { return linkedBundles.contains(app) ? QString() : gameDir(); }
    QString stagingDir() const;
    ObjectStore store() const;
    // The installed bundle, where local copies are read; empty without a record.
    QString installedBundle() const { return installed ? bundleDir(installed->app) : QString(); }

    // The installed files by digest, made once for the record it was made from.
    std::shared_ptr<const InstalledByDigest> installedByDigest();

private:
    QList<ManifestFile> byDigestOf_;
    std::shared_ptr<const InstalledByDigest> byDigest_;
};

}  // namespace korvex
