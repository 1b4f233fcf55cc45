// The launcher's one piece of mutable state: what the window shows, and the
// update run, downloads, self-update and game start that change it. Lives on the
// main thread; observers redraw after `changed` (it fires before the new value
// is stored, so read the properties later, for instance queued).
#pragma once

#include "engine/assembly/limits.h"
#include "cdc/signature.h"
#include "engine/mirrors.h"
#include "engine/phase.h"
#include "engine/texts.h"
#include "engine/store.h"
#include "host/error.h"
#include "host/folder_lock.h"
#include "host/files.h"
#include "host/http.h"
#include "host/write_behind.h"
#include "model/accepted_build.h"
#include "model/layout.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QElapsedTimer>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>
#include <optional>

namespace korvex {

// The installed files' paths by their digest: where a moved file is found.
using InstalledByDigest = QMultiHash<QString, QString>;

// The server's manifest as a run judged it: the manifest when it is usable
// and trusted; else, with signing on, why it is not trusted.
struct ServerManifest {
    std::optional<Manifest> manifest;
    std::optional<QString> refusal;
    std::optional<QString> problem;  // why it could not be had, where the player can act on it (a refused certificate)
    QString digest;  // of its exact bytes, with signing on
};

class Updater : public QObject {
    Q_OBJECT
public:
    explicit Updater(QObject* parent = nullptr);
    ~Updater() override;

    // Published properties.
    Phase phase() const { return phase_; }
    QString status() const { return status_; }
    double progress() const { return progress_; }
    QString detail() const { return detail_; }
    // The detail line as a log should have it: with addresses and the
    // system's words where the player's line has plain words.
    QString logDetail() const { return logDetail_.isEmpty() ? detail_ : logDetail_; }
    // The bytes that a progress of 1 stands for while the phase is
    // downloading (the files being fetched, or checked): 0 when unknown.
    qint64 progressBytes() const { return progressBytes_; }
    QString versionLine() const { return versionLine_; }
    void setPhase(Phase value);
    void setStatus(const QString& value);
    void setProgress(double value);
    void setDetail(const QString& value, const QString& forLog = {});
    void setProgressBytes(qint64 value);
    void setVersionLine(const QString& value);

    // Data folder.
    QString root();
    QString gameDir() { return layout().gameDir(); }
    QString stagingDir() { return layout().stagingDir(); }
    QString installedPath() { return layout().installedPath(); }
    // The store of the update in progress (see engine/store.h).
    ObjectStore store() { return ObjectStore(layout().objectsDir()); }
    std::optional<Manifest> installed;
    std::optional<Manifest> loadInstalled();
    bool appExists(const Manifest& m);

    // Begins one update run on the main thread and returns at once. Ignored
    // while a run of this Updater is active.
    void start();
    // The window's retry after a failure: back to checking, with its text,
    // at once, then a new run.
    void retry();
    // The same, but every installed file is first checked by its digest, and
    // those that fail are fetched again by the run.
    void startVerify();
    bool isRunning() const { return running_; }

    // Starts the installed game; quits the launcher once it has started.
    void play();

    QString sha256(const QString& path) { return host::sha256OfFile(path); }
    static QString mb(qint64 bytes) { return texts::mb(bytes); }

    // The operations of a run, public so that each can be exercised on its own.
    QCoro::Task<> run();
    QCoro::Task<> installStage(Manifest m, QList<ManifestFile> toFetch, qint64 totalBytes);
    // The fetching of the install stage; false when a file failed four times.
    QCoro::Task<bool> fetchAll(QList<ManifestFile> toFetch, qint64 totalBytes);
    QCoro::Task<> download(ManifestFile file, qint64 base, qint64 total);
    QCoro::Task<> downloadChunked(ManifestFile file, QList<Chunk> chunks, QString to, qint64 base, qint64 total);
    // The same two, reporting the bytes of this file obtained so far (in file
    // order for a chunked file) and ending early, with an error, when `cancel`
    // fires: for the install stage, which keeps several files in flight.
    QCoro::Task<> fetchFile(ManifestFile file, std::function<void(qint64)> onBytes, host::Cancel* cancel);
    QCoro::Task<> assembleChunked(ManifestFile file, QList<Chunk> chunks, QString to,
                                  std::function<void(qint64)> onBytes, host::Cancel* cancel);
    QCoro::Task<bool> selfUpdate(LauncherInfo info);
    // Checks every installed file against the record; yields the paths that failed.
    QCoro::Task<QSet<QString>> verifyInstalled();

    // Knobs for embedding and tests.
    host::Http& http() { return http_; }
    void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
    // The running executable, from which the launcher's own bundle is found.
    void setExecutablePath(const QString& path) { executablePath_ = path; }
    void setRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }
    // The manifest request ends within this, however its bytes trickle in.
    void setManifestDeadline(std::chrono::milliseconds deadline) { manifestDeadline_ = deadline; }
    // A retry against a server it cannot use shows "Проверяем обновления…"
    // at least this long, so that the player sees it try.
    void setRetryShownAtLeast(std::chrono::milliseconds interval) { retryShownAtLeast_ = interval; }
    // The bounds on work in flight and memory (see engine/assembly/limits.h).
    void setLimits(const Limits& limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }
    std::chrono::milliseconds retryPause() const { return retryPause_; }
    // What starts the new launcher once the self-update has put it in place.
    // By default it is started as a new process without arguments and this
    // one quits; a headless run replaces itself with it instead.
    void setHandOver(std::function<void(const QString& bundle)> handOver) { handOver_ = std::move(handOver); }
    // Replaces the process-wide update bases for this Updater only.
    void setServerBase(const QUrl& base) { setServerBases({base}); }
    void setServerBases(const QList<QUrl>& bases) { mirrors_.setBases(bases); }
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
    DataLayout layout() { return DataLayout{root()}; }
    QCoro::Task<> runLocked();
    QCoro::Task<ServerManifest> fetchServerManifest(std::optional<Ed25519::PublicKey> key, QUrl base);
    // With signing on, a manifest that would roll the installed build back is refused.
    void refuseRollback(ServerManifest& served, bool signedOnly, const std::optional<AcceptedBuild>& accepted) const;
    // The server cannot be used: offline with a game, failed without; with
    // a refusal, the status says why the server is not trusted.
    void unusableServer(const std::optional<QString>& refusal = std::nullopt);
    // Files a check found damaged, kept across runs until they are repaired.
    QCoro::Task<QSet<QString>> readDamaged();
    QCoro::Task<> keepDamaged(QSet<QString> paths);
    void endAfterFault(const Error& error);
    void quit();
    void startNewLauncher(const QString& bundle);
    QCoro::Task<> releaseRetired();
    std::optional<QString> currentBundle() const;

    Phase phase_ = Phase::checking;
    QString status_;
    double progress_ = 0;
    qint64 progressBytes_ = 0;
    QString detail_;
    QString logDetail_;
    QString versionLine_;
    std::optional<QString> root_;

    host::Http http_;
    host::FolderLock lock_;
    bool running_ = false;
    bool verifyNext_ = false;
    // Paths found damaged by this run's check: not current, whatever their
    // size, and their local copies indexed from their bytes, not the record.
    QSet<QString> distrusted_;
    std::function<void()> quit_;
    std::function<void(const QString&)> handOver_;
    QString executablePath_;
    std::chrono::milliseconds retryPause_{1500};
    std::chrono::milliseconds manifestDeadline_{10000};
    std::chrono::milliseconds retryShownAtLeast_{400};
    QElapsedTimer retryStarted_;  // valid while a run the window's retry started is under way
    QSet<QString> damaged_;       // what this run's check found
    Limits limits_;
    // Installed copies read while assembling: kept open until the install has
    // replaced them, then let go on a thread of their own while the install
    // flushes, so that unmapping them and freeing the blocks of a replaced
    // file cost neither the main thread nor the install's time.
    std::vector<std::shared_ptr<void>> retired_;
    // With signing on: the digest of the server manifest's bytes, and what
    // the install writes beside the record once it is down.
    QString serverDigest_;
    QString recordDigest_;  // of the installed record's bytes, as this run read them
    std::optional<AcceptedBuild> acceptedNext_;
    Mirrors mirrors_;  // the update bases, and how each has served this run
    std::optional<QString> publicKey_;
    // Digests with something of theirs in the staging folder or the store,
    // as the fetch stage found them when it began (and every digest fetched
    // since): a file outside it has nothing to look for. Unset outside the stage.
    std::optional<QSet<QString>> leftOnDisk_;
    // Where the fetch stage's small files are written, behind their
    // transfers. Unset outside the stage: a file is then written before its
    // fetch ends.
    host::WriteBehind* writeBehind_ = nullptr;
    // installedByDigest(): made once for the record it was made from.
    std::shared_ptr<const InstalledByDigest> installedByDigest();
    QList<ManifestFile> byDigestOf_;
    std::shared_ptr<const InstalledByDigest> byDigest_;
};

// A manifest read from a file; nothing when it cannot be read or decoded.
std::optional<Manifest> readManifestFile(const QString& path);


}  // namespace korvex
