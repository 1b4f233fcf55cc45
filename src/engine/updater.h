// The launcher's one piece of state the window shows, and its operations:
// start (an update run), retry, verify and play. A run is made of steps
// (engine/run.cpp draws the road), each a function of what the run knows
// (UpdateRun), where objects come from (ObjectSource) and what the player
// sees (the Updater as ProgressView). Lives on the main thread; observers
// redraw after `changed` (it fires before the new value is stored, so read
// the properties later, for instance queued).
#pragma once

#include "engine/game_place.h"
#include "engine/object_source.h"
#include "engine/phase.h"
#include "engine/progress.h"
#include "engine/server_manifest.h"
#include "engine/update_run.h"
#include "host/clock.h"
#include "host/error.h"
#include "host/folder_lock.h"
#include "host/workers.h"
#include "model/limits.h"
#include "model/player_settings.h"
#include "model/settings.h"
#include "model/manifest.h"
#include "net/http.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace korvex {

class Updater : public QObject, public ProgressView {
    Q_OBJECT
public:
    explicit Updater(QObject* parent = nullptr);
    ~Updater() override;

    // Published properties.
    Phase phase() const { return phase_; }
    QString status() const { return status_; }
    double progress() const { return progress_; }
    QString detail() const;
    // The detail line as a log should have it: with addresses and the
    // system's words where the player's line has plain words.
    QString logDetail() const;
    // The bytes that a progress of 1 stands for while the phase is
    // downloading (the files being fetched, or checked): 0 when unknown.
    qint64 progressBytes() const { return progressBytes_; }
    // The bytes the fetch is to take over the network (0: unknown).
    qint64 networkBytes() const { return networkBytes_; }
    void setNetworkBytes(qint64 value) override { networkBytes_ = value; }
    QString versionLine() const { return versionLine_; }
    void setPhase(Phase value);
    void setStatus(const QString& value);
    void setProgress(double value) override;
    void setDetail(const QString& value, const QString& forLog = {}) override;
    void setProgressBytes(qint64 value) override;
    void setVersionLine(const QString& value);
    QObject* lifetime() override { return this; }

    // The installed build, as the last run found or made it.
    const std::optional<Manifest>& installed() const { return installed_; }

    // Begins one update run on the main thread and returns at once. Ignored
    // while a run of this Updater is active. An Updater that goes while its
    // run is under way ends that run's requests and waits for it to end.
    void start(RunAsked asked = {});
    // The window's retry after a failure: back to checking, with its text,
    // at once, then a new run.
    void retry();
    // The same, but every installed file is first checked by its digest, and
    // those that fail are fetched again by the run.
    void startVerify();
    bool isRunning() const { return running_; }
    // Moves the game folder into a new folder in `into` (engine/game_move.h),
    // with its progress, and does nothing else; ignored while a run is active.
    void startMove(const QString& into);
    bool isMoving() const { return moving_; }
    // Whether the last move asked for did not arrive (the detail says why).
    bool moveFailed() const { return moveFailed_; }
    // Holds a download where it stands (the detail line says "Пауза"), and
    // goes on from there: nothing tested is fetched again. Only while
    // downloading.
    void pause();
    void resume();
    bool isPaused() const { return http_.paused(); }
    // Where the system says the connection costs by the byte, a window's
    // download waits before its first byte, the detail line saying how much
    // it will fetch, until the player says "Скачать" (or the connection is no
    // longer metered). A headless run, which a script asked for, never waits.
    void setMeteredCheck(std::function<bool()> metered) { metered_ = std::move(metered); }
    // The channel followed: its files on the server (model/layout.h), and with
    // signing on, what the freshness document must name. `setChannel` holds
    // for this Updater (KORVEX_CHANNEL); otherwise the player's choice kept in
    // the data folder decides, and `chooseChannel` changes and keeps it, then
    // looks for that channel's build at once (unless a run is under way: the
    // next one follows it). A build lower than the installed one, from another
    // channel, is installed as an update and said as a switch.
    void setChannel(const QString& channel) {
        channel_ = channel;
        channelFixed_ = true;
    }
    void chooseChannel(const QString& channel);
    QString channel() const { return channel_; }
    // Seconds since 1970 (UTC) when a run begins: the freshness document's
    // expiry is judged against it (a test's clock; by default the system's).
    void setWallClock(std::function<qint64()> now) { wallClock_ = std::move(now); }
    bool isWaitingForWord() const { return waitingForWord_; }
    void downloadAnyway();

    // Starts the installed game; quits the launcher once it has started.
    void play();

    // Knobs for embedding and tests.
    net::Http& http() { return http_; }
    void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
    // Run on a terminal, not in a window: what it suggests is typed, not clicked.
    void setHeadless(bool headless) { headless_ = headless; }
    // The running executable, from which the launcher's own bundle is found.
    void setExecutablePath(const QString& path) { executablePath_ = path; }
    void setRetryPause(std::chrono::milliseconds pause) { limits_.retryPause = pause; }
    // What runs count their pauses and paces on (a test's ManualClock).
    void setClock(host::Clock& clock) { clock_ = &clock; }
    host::Clock& clock() { return *clock_; }
    // The manifest request ends within this, however its bytes trickle in.
    void setManifestDeadline(std::chrono::milliseconds deadline) { manifestDeadline_ = deadline; }
    // A retry against a server it cannot use shows "Проверяем обновления…"
    // at least this long, so that the player sees it try.
    void setRetryShownAtLeast(std::chrono::milliseconds interval) { retryShownAtLeast_ = interval; }
    // The bounds on work in flight and memory (see engine/assembly/limits.h).
    void setLimits(const Limits& limits) { limits_ = limits; }
    // What starts the new launcher once the self-update has put it in place.
    // By default it is started as a new process without arguments and this
    // one quits; a headless run replaces itself with it instead.
    void setHandOver(std::function<void(const QString& bundle)> handOver) { handOver_ = std::move(handOver); }
    // Replaces the process-wide update bases for this Updater only.
    void setServerBase(const QUrl& base) { setServerBases({base}); }
    void setServerBases(const QList<QUrl>& bases) { bases_ = bases; }
    // Replaces the process-wide update public key for this Updater only.
    void setPublicKey(const QString& key) { publicKey_ = key; }
    QString publicKey() const;

signals:
    void changed();
    // Fired when a run has ended (whatever its outcome).
    void runFinished();
    // A checked file that is damaged, or missing altogether.
    void damagedFile(const QString& path, bool missing);
    // The self-update gave up, and why; the run goes on with the game.
    void selfUpdateFailed(const QString& why);

private:
    template <typename T>
    void publish(T& member, const T& value);
    QString root();
    QCoro::Task<> run(RunAsked asked);
    QCoro::Task<> runLocked(UpdateRun& run);
    // The records read, the game's place resolved and (on request) every
    // file checked; false when the run ends there.
    QCoro::Task<bool> beforeTheManifest(UpdateRun& run, bool badKey);
    // Waits, saying so, while a process runs from the bundle (the game).
    QCoro::Task<> untilTheGameEnds(QString bundle);
    QCoro::Task<> moveStep(UpdateRun& run);
    QCoro::Task<> untilAllowedToFetch(qint64 bytes);
    // With signing on, what a trusted manifest leaves for the next runs: a
    // newer keys document, the freshness version taken.
    QCoro::Task<> keepTrust(UpdateRun& run, const ServerManifest& served);
    // The channel the build just installed came from, kept for the next runs.
    QCoro::Task<> keepInstalledFrom();
    // The channel this run follows, and with signing on (`key`), the keys it
    // starts from.
    QCoro::Task<std::optional<KeysDocument>> channelAndKeys(UpdateRun& run, std::optional<Ed25519::PublicKey> key);
    // What a download says it is: the game, a repair, a switch of channel, an update.
    QString downloadStatus(const UpdateRun& run, const Manifest& m, bool sameBuild) const;
    // No manifest to act on: the run ends offline or failed, saying why.
    QCoro::Task<> noTrustedManifest(const UpdateRun& run, const ServerManifest& served);
    // Every installed file checked by its digest; what fails is fetched by the run.
    QCoro::Task<> verifyFirst(UpdateRun& run);
    // The build is what is installed: recorded when it was not, and ready.
    QCoro::Task<> nothingToFetch(UpdateRun& run, const Manifest& m, bool signing);
    QCoro::Task<> installStage(UpdateRun& run, ObjectSource& source, Manifest m, QList<ManifestFile> toFetch,
                               qint64 totalBytes, bool sameBuild);
    // True when a newer launcher is in place and has been handed over to.
    QCoro::Task<bool> selfUpdate(ObjectSource& source, LauncherInfo info);
    // The server cannot be used: offline with a game, failed without; with
    // a refusal, the status says why the server is not trusted.
    void unusableServer(const UpdateRun& run, const std::optional<QString>& refusal = std::nullopt);
    bool gamePresent(const UpdateRun& run) const;
    // The game's folder cannot be worked in: failed, naming it and why. False when it can.
    bool refuseGamePlace(const std::optional<PlaceRefusal>& refusal);
    void endAfterFault(const UpdateRun& run, const Error& error);
    void quit();
    void startNewLauncher(const QString& bundle);
    std::optional<QString> currentBundle() const;

    Phase phase_ = Phase::checking;
    QString status_;
    double progress_ = 0;
    qint64 progressBytes_ = 0;
    qint64 networkBytes_ = 0;
    QString detail_;
    QString logDetail_;
    QString versionLine_;
    std::optional<QString> root_;
    std::optional<Manifest> installed_;

    net::Http http_;
    QList<QUrl> bases_;
    host::Clock* clock_ = &host::steadyClock();
    host::FolderLock lock_;
    bool running_ = false;
    bool moving_ = false;
    std::function<bool()> metered_;
    QString channel_ = defaultChannel;
    bool channelFixed_ = false;
    PlayerSettings settings_;  // as the run began
    std::function<qint64()> wallClock_;
    bool waitingForWord_ = false;
    bool fetchAllowed_ = false;  // "Скачать" said for this run
    host::Wakeup* wordHeard_ = nullptr;  // the wait for it, while it waits
    bool moveFailed_ = false;
    std::shared_ptr<std::atomic<bool>> stopMove_ = std::make_shared<std::atomic<bool>>(false);
    bool headless_ = false;
    bool begun_ = false;   // the run started is under way (not only asked for)
    bool ending_ = false;  // going: the run ends as soon as it can
    std::function<void()> quit_;
    std::function<void(const QString&)> handOver_;
    QString executablePath_;
    std::chrono::milliseconds manifestDeadline_{10000};
    std::chrono::milliseconds retryShownAtLeast_{400};
    Limits limits_;
    std::optional<QString> publicKey_;
};

// A manifest read from a file; nothing when it cannot be read or decoded.
std::optional<Manifest> readManifestFile(const QString& path);
// Whether the game of manifest `m` is there to be played: an item at its bundle.
bool appExists(const DataLayout& layout, const Manifest& m);

}  // namespace korvex
