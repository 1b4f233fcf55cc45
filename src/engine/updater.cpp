#include "engine/updater.h"

#include "engine/records.h"
#include "engine/texts.h"
#include "host/files.h"
#include "host/main_thread.h"
#include "model/settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QMetaObject>

#include <cmath>
#include <cstdio>

namespace korvex {

QString phaseName(Phase phase) {
    switch (phase) {
    case Phase::checking: return QStringLiteral("checking");
    case Phase::downloading: return QStringLiteral("downloading");
    case Phase::ready: return QStringLiteral("ready");
    case Phase::offline: return QStringLiteral("offline");
    case Phase::failed: return QStringLiteral("failed");
    case Phase::launching: return QStringLiteral("launching");
    }
    return {};
}

Updater::Updater(QObject* parent) : QObject(parent), status_(texts::checking) {
    quit_ = [] { QCoreApplication::exit(0); };
    handOver_ = [this](const QString& bundle) { startNewLauncher(bundle); };
    bases_ = updateBases();
}

Updater::~Updater() {
    // The run holds this across every wait: it is ended, and waited for.
    if (!running_ || !begun_) return;
    ending_ = true;
    http_.cancelAll();
    stopMove_->store(true);  // a move's copy is undone
    if (wordHeard_) wordHeard_->wake();  // a wait for the player's word ends
    QEventLoop loop;
    connect(this, &Updater::runFinished, &loop, &QEventLoop::quit);
    loop.exec();
}

// Every assignment announces itself first, equal values included.
template <typename T>
void Updater::publish(T& member, const T& value) {
    emit changed();
    member = value;
}

QString Updater::detail() const { return isPaused() ? texts::paused : detail_; }
QString Updater::logDetail() const { return isPaused() ? texts::paused : logDetail_.isEmpty() ? detail_ : logDetail_; }

void Updater::pause() {
    if (phase_ != Phase::downloading || isPaused() || moving_) return;
    emit changed();
    http_.pause();
}

void Updater::resume() {
    if (!isPaused()) return;
    emit changed();
    http_.resume();
}

void Updater::setPhase(Phase value) { publish(phase_, value); }
void Updater::setStatus(const QString& value) { publish(status_, value); }
void Updater::setProgress(double value) { publish(progress_, value); }
// logDetail_ is stored first and has no signal of its own: the one `changed` from publish() covers
// both texts. An empty forLog makes logDetail() fall back to the player's line.
void Updater::setDetail(const QString& value, const QString& forLog) {
    logDetail_ = forLog;
    publish(detail_, value);
}
void Updater::setProgressBytes(qint64 value) { publish(progressBytes_, value); }
void Updater::setVersionLine(const QString& value) { publish(versionLine_, value); }

QString Updater::root() {
    if (!root_) root_ = resolveDataRoot();
    return *root_;
}

std::optional<Manifest> readManifestFile(const QString& path) {
    try {
        return decodeManifest(host::readWholeFile(path));
    } catch (...) {
        return std::nullopt;
    }
}

bool appExists(const DataLayout& layout, const Manifest& m) { return host::targetExists(layout.bundleDir(m.app)); }

void Updater::startVerify() {
    if (running_) return;
    // The check comes first: nothing looks for updates before it ends.
    setStatus(texts::verifying);
    RunAsked asked;
    asked.verify = true;
    start(asked);
}

void Updater::downloadAnyway() {
    if (!waitingForWord_) return;
    fetchAllowed_ = true;
    emit changed();
    if (wordHeard_) wordHeard_->wake();
}

void Updater::chooseChannel(const QString& channel) {
    if (!isChannelName(channel)) return;
    channel_ = channel;
    channelFixed_ = true;  // for this session, whatever the file says
    // Kept first, then looked for: the run reads what was kept.
    [](QPointer<Updater> self, QString channel) -> QCoro::Task<> {
        PlayerSettings settings = self->settings_;
        settings.channel = channel;
        auto keeping = keepPlayerSettings(DataLayout{self->root()}, settings);
        co_await keeping;
        if (!self) co_return;  // gone meanwhile: the choice is kept all the same
        self->settings_ = settings;
        if (!self->running_) self->retry();
    }(QPointer<Updater>(this), channel);
    emit changed();
}

void Updater::startMove(const QString& into) {
    if (running_) return;
    RunAsked asked;
    asked.moveInto = into;
    start(asked);
}

void Updater::retry() {
    if (running_) return;
    setPhase(Phase::checking);
    setStatus(texts::checking);
    RunAsked asked;
    asked.retryShownFromMs = clock_->nowMs();
    start(asked);
}

void Updater::start(RunAsked asked) {
    if (running_) return;
    // The run begins on a later turn of the main loop, so start() returns
    // before it has changed anything; not at all if this has gone by then.
    // The task is not kept: it runs to its end by itself, and ~Updater waits
    // for that end.
    host::onMainThread(this, [this, asked] {
        begun_ = true;
        [](Updater* self, RunAsked asked) -> QCoro::Task<> { co_await self->run(asked); }(this, asked);
    });
    running_ = true;
}

QString Updater::publicKey() const { return publicKey_ ? *publicKey_ : updatePublicKey(); }

void Updater::quit() {
    if (quit_) quit_();
}

}  // namespace korvex
