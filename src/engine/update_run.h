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
#include "model/accepted_build.h"
#include "model/forms.h"
#include "model/layout.h"
#include "model/limits.h"
#include "model/keys.h"
#include "model/manifest.h"

#include <QHash>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvex {

// The installed files' paths by their digest: where a moved file is found.
using InstalledByDigest = QMultiHash<QString, QString>;

// What a run was asked for, handed to it when it starts.
struct RunAsked {
    bool verify = false;  // every installed file checked by its digest first
    // The window's retry: when it put "Проверяем обновления…" up, on the
    // run's clock; a retry that ends at once still shows it a moment.
    std::optional<qint64> retryShownFromMs;
    // The game folder moved into this folder, and nothing else done
    // (engine/game_move.h).
    std::optional<QString> moveInto;
};

// What the data folder holds between runs (engine/records.h).
struct Records {
    // The installed build, the digest of the record's bytes, and with
    // signing on the highest build acted on.
    std::optional<Manifest> installed;
    QString recordDigest;
    std::optional<AcceptedBuild> accepted;
    // Paths found damaged (by this run's check or an earlier one): not
    // current, whatever their size, and their installed copies indexed from
    // their bytes, not the record.
    QSet<QString> distrusted;
    // With signing on, the highest version of the freshness document taken,
    // and the freshness keys it was taken under (empty: the built-in key).
    std::optional<qint64> freshnessSeen;
    QString freshnessSeenKeys;
    QString freshnessSeenChannel;
    // With signing on, the newest keys document taken before (model/keys.h).
    std::optional<KeysDocument> keptKeys;
};

// Installed copies and part files read while assembling: kept open until the
// install has replaced them, then let go of off the main thread.
class Retired {
public:
    template <typename T>
    void keep(std::shared_ptr<T> held) {
        if (held) held_.push_back(std::move(held));
    }
    std::vector<std::shared_ptr<void>> take() { return std::exchange(held_, {}); }
    bool empty() const { return held_.empty(); }

private:
    std::vector<std::shared_ptr<void>> held_;
};

struct UpdateRun : Records {
    explicit UpdateRun(QString root, Limits limits = {}, RunAsked asked = {})
        : layout{std::move(root)}, limits(limits), asked(asked) {}

    DataLayout layout;
    Limits limits;
    RunAsked asked;
    // What the run's pauses and paces are counted on.
    host::Clock* clock = &host::steadyClock();

    // With signing on: the digest of the server manifest's bytes, and what
    // the install writes beside the record once it is down.
    QString serverDigest;
    std::optional<AcceptedBuild> acceptedNext;
    // With signing on: the keys the launcher was built with (version 0), and
    // those the server's manifest was trusted under. What was acted on under
    // other manifest keys than these sets no floor.
    std::optional<KeysDocument> builtInKeys;
    std::optional<KeysDocument> trustedKeys;
    QString manifestKeys() const { return trustedKeys ? fingerprint(trustedKeys->manifest) : QString(); }
    // The channel followed, as records name it (empty: the default one).
    QString channel;
    QString builtInManifestKeys() const { return builtInKeys ? fingerprint(builtInKeys->manifest) : QString(); }

    // Intact files a check gave back their executable bit.
    int madeRunnable = 0;

    Retired retired;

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
