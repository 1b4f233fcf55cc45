// The road of one update run, step by step: read what is installed, fetch and
// judge the server's manifest, replace the launcher when a newer one is
// offered, choose the files that are missing or changed, fetch them, install
// them and record the build. Each step is a function of the run; what the
// player reads (phase, status, the version line) is decided here.
#include "engine/updater.h"

#include "cdc/digest.h"
#include "cdc/signature.h"
#include "engine/bundle.h"
#include "engine/fetch_stage.h"
#include "engine/forms_fetch.h"
#include "engine/game_move.h"
#include "engine/game_place.h"
#include "engine/install.h"
#include "engine/records.h"
#include "engine/self_update.h"
#include "engine/server_manifest.h"
#include "engine/texts.h"
#include "engine/verify.h"
#include "host/beneath.h"
#include "host/files.h"
#include "host/main_thread.h"
#include "host/process.h"
#include "host/workers.h"
#include "model/accepted_build.h"
#include "model/choose.h"
#include "model/settings.h"
#include "model/update_cost.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace korvex {
namespace {

// The files to fetch and their byte total, chosen off the main thread; a
// large build means many attribute reads, taken on every core.
QCoro::Task<std::optional<Chosen>> chooseToFetch(const UpdateRun& run, Manifest m) {
    auto choosing = host::onWorker([m, installed = run.installed, bundle = run.bundleDir(m.app), damaged = run.distrusted] {
        std::vector<qint64> sizes(static_cast<std::size_t>(m.files.size()), -1);
        if (installed) {
            QStringList paths;
            paths.reserve(m.files.size());
            for (const ManifestFile& f : m.files) paths.append(isContainedPath(f.p) ? f.p : QString());
            sizes = host::sizesBelow(bundle, paths);
        }
        return chooseFiles(m, installed, [&](const ManifestFile& entry) { return sizes[static_cast<std::size_t>(&entry - m.files.constData())]; },
                           damaged);
    });
    co_return co_await choosing;
}

}  // namespace

QCoro::Task<> Updater::run(RunAsked asked) {
    UpdateRun run(root(), limits_, asked);
    run.clock = clock_;
    try {
        // The data folder is made before the lock, which lives in it.
        try {
            host::createFolder(run.layout.root);
        } catch (const Error&) {
        }
        // One run at a time on a data folder, across processes too: wait for the
        // holder to finish instead of failing.
        for (;;) {
            bool locked = false;
            try {
                locked = lock_.tryAcquire(run.layout.lockPath());
            } catch (const Error&) {
                break;  // no lock file possible: the steps below fail in their own way
            }
            if (locked || ending_) break;
            // Another launcher holds it: said, so that the wait is not a silent one.
            if (detail() != texts::waitingForOther) setDetail(texts::waitingForOther);
            co_await clock_->sleep(std::chrono::milliseconds(200));
        }
        // A move cut short is finished or undone before anything looks at the game.
        if (!ending_) co_await finishInterruptedMove(run.layout);
        if (!ending_) {
            if (run.asked.moveInto) co_await moveStep(run);
            else co_await runLocked(run);
        }
    } catch (...) {
        // A run never passes an error on: whatever escaped its steps still ends
        // it in a final phase with a text, as the step's own errors would.
        endAfterFault(run, errorOf(std::current_exception()));
    }
    try {
        co_await releaseRetired(run);
    } catch (...) {
    }
    lock_.release();
    running_ = false;
    begun_ = false;
    emit runFinished();
}

QCoro::Task<> Updater::moveStep(UpdateRun& run) {
    static_cast<Records&>(run) = co_await readRecords(run.layout);
    installed_ = run.installed;
    setPhase(Phase::downloading);
    setStatus(texts::moving);
    setNetworkBytes(0);
    setProgressBytes(0);
    setProgress(0);
    setDetail(QString());
    moving_ = true;
    // Each block's figures, heard on the worker, told here.
    auto told = [this](auto line) {
        return [this, line, alive = QPointer<QObject>(this)](qint64 done, qint64 total) {
            host::onMainThread(alive, [this, line, done, total] {
                if (progressBytes_ != total) setProgressBytes(total);
                setProgress(fraction(done, total));
                setDetail(line(done, total));
            });
        };
    };
    MoveHeard heard{told(&texts::moveCopied), told(&texts::moveChecked)};
    auto moving = moveGame(run.layout, *run.asked.moveInto, run.installed ? run.installed->app : QString(), heard, stopMove_);
    const auto [refusal, to] = co_await moving;
    moving_ = false;
    moveFailed_ = refusal.has_value();
    setProgress(0);
    setProgressBytes(0);
    // The game is where it is now, playable as before the move.
    const bool present = run.installed && appExists(run.layout, *run.installed);
    const QString said = refusal ? texts::moveRefused(*refusal) : texts::moved(to);
    setPhase(present ? Phase::ready : Phase::failed);
    setStatus(present ? texts::ready : said);
    setDetail(present ? said : QString());
}

QCoro::Task<bool> Updater::beforeTheManifest(UpdateRun& run, bool badKey) {
    // The installed build (and a temporary copy of the record left by a
    // write that was cut short), read off the main thread.
    static_cast<Records&>(run) = co_await readRecords(run.layout);
    installed_ = run.installed;
    setNetworkBytes(0);
    setDetail(QString());
    const bool verifying = run.asked.verify && run.installed;
    // A check keeps the line it started with: the same build stays named the same way.
    if (run.installed && !(verifying && versionLine() == texts::currentBuild(*run.installed)))
        setVersionLine(texts::installedBuild(*run.installed));

    // Where the game is, resolved once for the run: a folder the player moved
    // to another disk is followed through the link they left, or refused
    // before anything is fetched.
    if (refuseGamePlace(placeGame(run, run.installed ? QStringList{run.installed->app} : QStringList{}))) co_return false;
    if (verifying) co_await verifyFirst(run);
    if (badKey) {
        unusableServer(run, texts::badPublicKey);
        co_return false;
    }
    co_return true;
}

QCoro::Task<> Updater::runLocked(UpdateRun& run) {
    // With a public key set, a manifest counts only with its signature.
    std::optional<Ed25519::PublicKey> key;
    const bool badKey = !publicKey().isEmpty() && !(key = Ed25519::parsePublicKey(publicKey()));
    // The first base's manifest is on its way while the records are read:
    // its bytes need nothing of the run until they are judged.
    net::Cancel early;
    std::optional<QCoro::Task<FetchedManifest>> fetching;
    auto choosing = channelAndKeys(run, key);
    const std::optional<KeysDocument> keys = co_await choosing;
    // With signing on, the freshness document's game, channel and the time of the run.
    const FreshnessAsk ask{gameName, channel_, wallClock_ ? wallClock_() : QDateTime::currentSecsSinceEpoch(), limits_.keysWalk};
    if (!badKey && !bases_.isEmpty()) fetching.emplace(fetchManifest(http_, bases_.first(), keys, manifestDeadline_, &early, ask));
    bool goOn = false;
    std::exception_ptr failed;  // the fetch is waited for whatever happens: it uses this
    try {
        auto before = beforeTheManifest(run, badKey);
        goOn = co_await before;
    } catch (...) {
        failed = std::current_exception();
    }
    if (!goOn) early.fire();
    std::optional<FetchedManifest> first;
    if (fetching) first = co_await *fetching;
    if (failed) std::rethrow_exception(failed);
    if (!goOn) co_return;

    // The server's manifest, if it is to be trusted. How each base serves is
    // the run's: its source is made for it.
    ObjectSource source(http_, bases_);
    auto trusting = trustedManifest(http_, run, bases_, keys, manifestDeadline_, std::move(first), ask);
    const ServerManifest served = co_await trusting;
    run.trustedKeys = served.keys;
    auto keeping = keepTrust(run, served);
    co_await keeping;
    run.serverDigest = served.digest;
    source.heard(served.base, served.httpVersion);
    if (!served.manifest) {
        co_await noTrustedManifest(run, served);
        co_return;
    }
    const Manifest& m = *served.manifest;

    // A launcher too old for the build.
    if (m.min_launcher && *m.min_launcher > launcherVersion) {
        // Only the new build needs a newer launcher: the installed one plays.
        setPhase(gamePresent(run) ? Phase::offline : Phase::failed);
        setStatus(texts::launcherTooOld);
        co_return;
    }

    // A newer launcher first.
    if (m.launcher && m.launcher->v > launcherVersion) {
        if (co_await selfUpdate(source, *m.launcher)) co_return;
    }

    if (refuseGamePlace(placeGame(run, {m.app}, m.app))) co_return;
    const std::optional<Chosen> chosen = co_await chooseToFetch(run, m);
    if (!chosen) {
        unusableServer(run);
        co_return;
    }
    const auto& [toFetch, totalBytes] = *chosen;
    if (toFetch.isEmpty()) {
        co_await nothingToFetch(run, m, key.has_value());
        co_return;
    }

    // Download and install; a repair of the build that is installed says so.
    setProgressBytes(0);  // the fetch tells what it takes, once planned
    setProgress(0);
    setPhase(Phase::downloading);
    if (key) run.acceptedNext = advancedTo(m, run.serverDigest, run.accepted, run.manifestKeys(), run.builtInManifestKeys(), run.channel);
    const bool sameBuild = run.installed && run.installed->build == m.build && run.installed->version == m.version;
    setStatus(downloadStatus(run, m, sameBuild));
    co_await installStage(run, source, m, toFetch, totalBytes, sameBuild);
}

QString Updater::downloadStatus(const UpdateRun& run, const Manifest& m, bool sameBuild) const {
    // A build from another channel than the installed one came from is a switch.
    const QString installedFrom = settings_.installedFrom.isEmpty() ? defaultChannel : settings_.installedFrom;
    return !run.installed                            ? texts::downloadingGame
           : sameBuild && !run.distrusted.isEmpty() ? texts::repairing
           : installedFrom != channel_              ? texts::switchingChannel(channel_, m)
                                                     : texts::downloadingUpdate(m);
}

QCoro::Task<std::optional<KeysDocument>> Updater::channelAndKeys(UpdateRun& run, std::optional<Ed25519::PublicKey> key) {
    // The player's choices: the channel followed, and the one the installed build came from.
    auto reading = readPlayerSettings(run.layout);
    settings_ = co_await reading;
    if (!channelFixed_ && !settings_.channel.isEmpty()) channel_ = settings_.channel;
    run.channel = channel_ == defaultChannel ? QString() : channel_;
    if (!key) co_return std::nullopt;
    // With signing on, the keys to start from: the newest document a run
    // took, else the key the launcher was built with, alone.
    run.builtInKeys = builtInKeys(gameName, *key);
    auto keysReading = readKeptKeys(run.layout, Ed25519::hex(*key).toLower());
    const std::optional<KeysDocument> kept = co_await keysReading;
    co_return kept && kept->game == gameName && kept->version > 0 ? kept : run.builtInKeys;
}

QCoro::Task<> Updater::keepInstalledFrom() {
    if (settings_.installedFrom == channel_) co_return;
    settings_.installedFrom = channel_;
    auto keeping = keepPlayerSettings(DataLayout{root()}, settings_);
    co_await keeping;
}

QCoro::Task<> Updater::keepTrust(UpdateRun& run, const ServerManifest& served) {
    // A newer keys document is what the next runs start from (it followed
    // the trusted ones, whatever became of the manifest).
    // (Each task named before it is awaited: GCC 12 destroys a temporary
    // argument of a co_await twice.)
    if (served.newerKeys) {
        const QString from = run.builtInKeys ? run.builtInKeys->documents.keys.value(0) : QString();
        auto keeping = keepKeys(run.layout, *served.newerKeys, from);
        co_await keeping;
    }
    // No older freshness document is taken after this one (under these keys).
    if (!served.manifest || !served.freshness || !served.keys || !run.builtInKeys) co_return;
    const QString keys = fingerprint(served.keys->freshness), builtIn = fingerprint(run.builtInKeys->freshness);
    const QString seenUnder = run.freshnessSeenKeys.isEmpty() ? builtIn : run.freshnessSeenKeys;
    if (seenUnder != keys || run.freshnessSeenChannel != run.channel || served.freshness->version > run.freshnessSeen.value_or(-1)) {
        const FreshnessSeen seen{served.freshness->version, keys == builtIn ? QString() : keys, run.channel};
        auto keeping = keepFreshnessSeen(run.layout, seen);
        co_await keeping;
    }
}

QCoro::Task<> Updater::untilAllowedToFetch(qint64 bytes) {
    fetchAllowed_ = false;
    if (headless_ || !metered_ || !metered_()) co_return;
    waitingForWord_ = true;
    setDetail(texts::meteredWaiting(bytes));
    // The player's word ends the wait at once; the connection is looked at
    // again each second.
    host::Wakeup heard;
    wordHeard_ = &heard;
    while (!ending_ && !fetchAllowed_ && metered_()) {
        const auto tick = clock_->after(1000, [&heard] { heard.wake(); });
        co_await heard.next();
    }
    wordHeard_ = nullptr;
    waitingForWord_ = false;
    setDetail(QString());
}

QCoro::Task<> Updater::untilTheGameEnds(QString bundle) {
    bool said = false;
    while (!ending_) {
        auto looking = host::onWorker([bundle] { return host::runsFrom(bundle); });
        if (!co_await looking) break;
        if (!said) setDetail(texts::waitingForGame);
        said = true;
        co_await clock_->sleep(std::chrono::seconds(1));
    }
}

QCoro::Task<> Updater::noTrustedManifest(const UpdateRun& run, const ServerManifest& served) {
    // A retry that ends at once still shows that it tried.
    if (const auto shown = run.asked.retryShownFromMs) {
        const qint64 left = *shown + retryShownAtLeast_.count() - clock_->nowMs();
        if (left > 0) co_await clock_->sleep(std::chrono::milliseconds(left));
    }
    unusableServer(run, served.refusal);
    if (served.problem) setDetail(*served.problem);
}

QCoro::Task<> Updater::verifyFirst(UpdateRun& run) {
    setPhase(Phase::downloading);
    setStatus(texts::verifying);
    const CheckResult checked = co_await verifyInstalled(run, *this, [this](const QString& path, bool missing) {
        emit damagedFile(path, missing);
    });
    run.distrusted += checked.damaged;
    run.madeRunnable = checked.madeRunnable;
    co_await keepDamaged(run.layout, run.distrusted);
    setPhase(Phase::checking);
    setStatus(texts::checking);
    const auto missing = static_cast<qsizetype>(checked.missing);
    setDetail(!checked.damaged.isEmpty() ? texts::damagedFound(checked.damaged.size() - missing, missing)
              : checked.madeRunnable    ? texts::restored(checked.madeRunnable)
                                        : texts::allFilesGood);
}

QCoro::Task<> Updater::nothingToFetch(UpdateRun& run, const Manifest& m, bool signing) {
    // Nothing recorded (a build without files, or files that were all
    // in place): the build is installed without a fetch, so that what
    // Play starts, and what the next run compares with, is this build.
    if (!run.installed) {
        if (signing) run.acceptedNext = advancedTo(m, run.serverDigest, run.accepted, run.manifestKeys(), run.builtInManifestKeys(), run.channel);
        try {
            co_await installBuild(run, m, {});
        } catch (...) {
            setPhase(Phase::failed);
            setStatus(texts::installFailed + texts::describe(errorOf(std::current_exception())));
            co_return;
        }
        run.installed = m;
        installed_ = m;
        co_await keepInstalledFrom();
    } else if (signing) {
        // Nothing to install, but the build was acted on: it is the floor now.
        if (const auto advanced = advancedTo(m, run.serverDigest, run.accepted, run.manifestKeys(), run.builtInManifestKeys(), run.channel))
            co_await keepAccepted(run.layout, *advanced);
    }
    if (!run.distrusted.isEmpty()) co_await keepDamaged(run.layout, {});  // no listed file is damaged any more
    setPhase(Phase::ready);
    setStatus(texts::ready);
    setVersionLine(texts::currentBuild(m));
    if (run.madeRunnable) setDetail(texts::restored(run.madeRunnable));
}

QCoro::Task<> Updater::installStage(UpdateRun& run, ObjectSource& source, Manifest m, QList<ManifestFile> toFetch,
                                    qint64 totalBytes, bool sameBuild) {
    // Staging: what an interrupted run left is swept, and the room the stage
    // needs at its peak is held against what the disk has.
    const StageRoom room = co_await prepareStage(run, toFetch);
    if (!room.need || (room.free && *room.free < *room.need)) {
        setPhase(gamePresent(run) ? Phase::offline : Phase::failed);
        setStatus(texts::noSpace(room.need.value_or(std::numeric_limits<qint64>::max()), room.free.value_or(0)));
        co_return;
    }

    // The build's smaller forms, and the patches for the installed build when
    // the server has them (none costs nothing: the objects still serve).
    std::optional<PatchDocument> patches = co_await fetchPatches(source, m, run);
    // What the fetch takes over the network, by the same rule it fetches by.
    const std::optional<std::pair<PatchDocument, qint64>> counted =
        patches ? std::optional<std::pair<PatchDocument, qint64>>(std::make_pair(*patches, qint64(0))) : std::nullopt;
    // (A repair's damaged copies are not what the record says: its chunked
    // files weigh what their plans take, once made.)
    UpdateCost cost = updateCost(run.installed, m, counted);
    setNetworkBytes(run.distrusted.isEmpty() ? cost.fetched : 0);
    run.forms = FormIndex(m, std::move(patches));
    co_await untilAllowedToFetch(run.distrusted.isEmpty() ? cost.fetched : totalBytes);
    if (ending_) co_return;

    // Fetching, several files at once; the figures count what comes over the network.
    const bool fetched = co_await fetchAll(run, source, *this, toFetch, totalBytes, room.left, std::move(cost.fetchedFor));
    if (!fetched) {
        setPhase(gamePresent(run) ? Phase::offline : Phase::failed);
        setStatus(texts::interrupted);
        co_return;
    }

    // Installing, off the main thread, once no process runs from the bundle:
    // the files under a running game are not changed.
    co_await untilTheGameEnds(run.bundleDir(m.app));
    try {
        co_await installBuild(run, m, toFetch);
    } catch (...) {
        setPhase(Phase::failed);
        setStatus(texts::installFailed + texts::describe(errorOf(std::current_exception())));
        setDetail(QString());  // the fetch's figures are done with: the status says what failed
        co_return;
    }
    co_await clearStage(run);
    co_await keepDamaged(run.layout, {});  // whatever a check found damaged is replaced now
    run.installed = m;
    installed_ = m;
    co_await keepInstalledFrom();

    setPhase(Phase::ready);
    setStatus(texts::ready);
    setVersionLine(texts::currentBuild(m));
    setProgress(1);
    // A repair says what it put right.
    setDetail(sameBuild ? texts::restored(static_cast<int>(toFetch.size()) + run.madeRunnable) : QString());
}

QCoro::Task<bool> Updater::selfUpdate(ObjectSource& source, LauncherInfo info) {
    // A launcher outside a bundle is not ours to replace.
    const std::optional<QString> current = currentBundle();
    if (!current) co_return false;
    // Its package's bytes on the detail line as they arrive. (Named, not a
    // temporary of the co_await: GCC 12 destroys those twice.)
    auto replacing = replaceLauncher(source, limits_, info, *current, [this] { setStatus(texts::updatingLauncher); },
                                     latestOnMainThread([this, total = info.s](qint64 n) {
                                         setProgress(fraction(n, total));
                                         setDetail(texts::launcherAmount(n, total));
                                     }, this));
    const std::optional<QString> refused = co_await replacing;
    // Each failure says why (for a log); the run goes on with the game, and
    // the package's figures go with it.
    if (refused) {
        if (texts::isProgressLine(detail())) setDetail(QString());
        setProgress(0);
        emit selfUpdateFailed(*refused);
        co_return false;
    }
    handOver_(*current);
    co_return true;
}

bool Updater::refuseGamePlace(const std::optional<PlaceRefusal>& refusal) {
    if (!refusal) return false;
    setPhase(Phase::failed);
    setStatus(texts::gameFolderUnusable(refusal->path));
    setDetail(texts::gameFolderProblem(refusal->problem, refusal->target));
    return true;
}

bool Updater::gamePresent(const UpdateRun& run) const { return run.installed && appExists(run.layout, *run.installed); }

void Updater::endAfterFault(const UpdateRun& run, const Error& error) {
    if (phase() == Phase::checking) unusableServer(run);
    else if (phase() == Phase::downloading) {
        setPhase(Phase::failed);
        setStatus(texts::installFailed + texts::describe(error));
    }
}

void Updater::unusableServer(const UpdateRun& run, const std::optional<QString>& refusal) {
    const bool present = gamePresent(run);
    setPhase(present ? Phase::offline : Phase::failed);
    // A server that answered but is not trusted says why where the player
    // reads it, and the detail line what that leaves (the server answered).
    setStatus(refusal ? *refusal : present ? texts::offline : texts::unreachable);
    if (refusal) setDetail(present ? texts::refusedPlayable : texts::refusedNothingInstalled);
    // Files a check found damaged are played as they are, and repaired next time.
    else if (present && !run.distrusted.isEmpty()) setDetail(texts::damagedOffline(run.distrusted.size()));
}

// The bundle the running executable belongs to: only <Name>.app/usr/bin/
// korvex-launcher with <Name>.app/AppRun beside it. Any other place (a build
// folder, a system package, a folder that merely ends in ".app") is not a
// bundle of ours to replace.
std::optional<QString> Updater::currentBundle() const {
    return launcherBundleOf(executablePath_.isEmpty() ? QCoreApplication::applicationFilePath() : executablePath_);
}

void Updater::startNewLauncher(const QString& bundle) {
    host::startBundle(bundle, {});
    host::onMainThread(this, [this] { quit(); });
}

}  // namespace korvex
