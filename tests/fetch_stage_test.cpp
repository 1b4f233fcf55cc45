// The fetch stage and the retry rule against scripted objects: attempts,
// pauses and giving up, counted in asks and on a clock the test moves, with
// no server at all.
#include "cdc/chunker.h"
#include "engine/fetch_stage.h"
#include "engine/retry_rule.h"
#include "engine/texts.h"
#include "engine/updater.h"
#include "host/files.h"
#include "host/folder_lock.h"
#include "net/failure.h"

#include "support/clock_driver.h"
#include "support/helpers.h"
#include "support/scripted_objects.h"
#include "support/updater_fixture.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

const QUrl somewhere("http://127.0.0.1:9/files/x");

struct RetryCase {
    const char* why;
    Tried what;
    Error error;
    bool again;
};
KORVEX_PRINTS_WHY(RetryCase)

class RetryRule : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryRule, JudgesWhatIsWorthAnotherTry) {
    EXPECT_EQ(worthAnotherTry(GetParam().what, GetParam().error), GetParam().again);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryRule,
    ::testing::Values(
        RetryCase{"a whole file, whatever failed", Tried::file, net::badServerResponse(somewhere, 404), true},
        RetryCase{"a whole file after a disk failure", Tried::file, checksumMismatch(), true},
        RetryCase{"a whole file of a run that is ending", Tried::file, net::cancelled(somewhere), false},
        RetryCase{"a chunked file: its chunks had their tries", Tried::chunkedFile, net::cutShort(somewhere, 1, 2), false},
        RetryCase{"a chunk cut short", Tried::chunk, net::cutShort(somewhere, 1, 2), true},
        RetryCase{"a chunk that is not its bytes", Tried::chunk, badChunk(), true},
        RetryCase{"a chunk of a job cancelled", Tried::chunk, net::cancelled(somewhere), false},
        RetryCase{"a form cut short", Tried::form, net::cutShort(somewhere, 1, 2), true},
        RetryCase{"a form the server refuses: the next way serves", Tried::form, net::badServerResponse(somewhere, 404), false},
        RetryCase{"a form too large", Tried::form, net::replyTooLarge(somewhere, 10), false},
        RetryCase{"a form of a job cancelled", Tried::form, net::cancelled(somewhere), false}),
    caseName<::testing::TestParamInfo<RetryCase>>);

struct AttemptCase {
    const char* why;
    int failures;  // asks of the file that fail before it is served
    bool fetched;
    int asks;
};
KORVEX_PRINTS_WHY(AttemptCase)

class Attempts : public ::testing::TestWithParam<AttemptCase> {};

// A file gets four attempts, a pause apart on the run's clock; the stage
// gives up after the fourth, and a file beside it is fetched all the same.
TEST_P(Attempts, AreCountedPerFile) {
    const AttemptCase& c = GetParam();
    TempEnv env;
    Updater view;
    UpdateRun run(env.root());
    host::ManualClock clock;
    run.clock = &clock;
    const ClockDriver pauses(clock);
    QDir().mkpath(run.stagingDir());
    ScriptedObjects objects;
    const QByteArray a = randomBytes(5000, 1), b = randomBytes(7000, 2);
    objects.serve(a);
    objects.serve(b);
    QList<Error> failing;
    for (int i = 0; i < c.failures; ++i) failing.append(net::cutShort(somewhere, 10, 5000));
    objects.failFirst(sha(a), failing);
    const QList<ManifestFile> files{{"a", a.size(), sha(a), std::nullopt, std::nullopt},
                                    {"b", b.size(), sha(b), std::nullopt, std::nullopt}};
    const auto fetched = awaitValue(fetchAll(run, objects, view, files, a.size() + b.size()));
    ASSERT_TRUE(std::holds_alternative<bool>(fetched));
    EXPECT_EQ(std::get<bool>(fetched), c.fetched);
    EXPECT_EQ(objects.asks(sha(a)), c.asks);
    EXPECT_EQ(objects.asks(sha(b)), 1);
    EXPECT_EQ(QFileInfo::exists(run.stagingDir() + "/" + sha(a)), c.fetched);
    // Each failure but the last was followed by a pause of the run's.
    EXPECT_GE(clock.nowMs(), std::min(c.failures, run.limits.attempts - 1) * run.limits.retryPause.count());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attempts,
    ::testing::Values(AttemptCase{"served at once", 0, true, 1},
                      AttemptCase{"served on the last attempt", 3, true, 4},
                      AttemptCase{"failing every attempt", 4, false, 4},
                      AttemptCase{"failing more often than it is asked", 9, false, 4}),
    caseName<::testing::TestParamInfo<AttemptCase>>);

}  // namespace

namespace {

class Going : public UpdaterFixture {};

// An Updater that goes while its run waits on a stalled transfer ends the
// run's requests and waits for its end: the run never resumes on what is gone,
// and the data folder's lock is let go.
TEST_F(Going, EndsItsRunFirst) {
    const QString b = makeBuild("b", {{"data/a.bin", randomBytes(300'000, 3)}});
    const Manifest m = publish(b, "1", 1);
    server->fail("/files/" + m.files.first().h, Fault::stalled());
    bool finished = false;
    QObject::connect(u.get(), &Updater::runFinished, u.get(), [&] { finished = true; });
    u->start();
    ASSERT_TRUE(spinUntil([&] { return server->hits("/files/" + m.files.first().h) > 0; }));
    u.reset();
    EXPECT_TRUE(finished);
    EXPECT_EQ(server->hits("/files/" + m.files.first().h), 1);  // ended, not tried again
    host::FolderLock lock;
    EXPECT_TRUE(lock.tryAcquire(DataLayout{env.root()}.lockPath()));
}

}  // namespace

namespace {

// A second launcher on the same data folder says that it waits, and goes on
// by itself once the first is done.
TEST_F(Going, WaitsForAnotherLauncherSayingSo) {
    publish(makeBuild("b", {{"a", "1"}}), "1", 1);
    QDir().mkpath(env.root());
    host::FolderLock other;
    ASSERT_TRUE(other.tryAcquire(DataLayout{env.root()}.lockPath()));
    host::ManualClock clock;
    u->setClock(clock);
    const ClockDriver pauses(clock);
    u->start();
    ASSERT_TRUE(spinUntil([&] { return u->detail() == texts::waitingForOther; }));
    EXPECT_EQ(u->phase(), Phase::checking);
    other.release();
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
}

}  // namespace

namespace {

// An update under a running game waits, saying so, and goes on by itself
// once the game has ended: no file beneath it changes meanwhile.
TEST_F(Going, WaitsForTheGameToEnd) {
    const QString one = makeBuild("one", {{"a", "1"}});
    install(one, publish(one, "1", 1));
    publish(makeBuild("two", {{"a", "2"}}), "2", 2);
    QProcess game;
    game.setWorkingDirectory(bundle());
    game.start("sleep", {"60"});
    ASSERT_TRUE(game.waitForStarted());
    host::ManualClock clock;
    u->setClock(clock);
    bool ended = false;
    const ClockDriver pauses(clock, [&] { return ended; });
    u->start();
    ASSERT_TRUE(spinUntil([&] { return u->detail() == texts::waitingForGame; }));
    EXPECT_EQ(readFile(bundle() + "/a"), "1");
    game.kill();
    game.waitForFinished();
    ended = true;
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(readFile(bundle() + "/a"), "2");
}

}  // namespace

namespace {

// A paused download holds its transfers as a cut would, says "Пауза", asks
// nothing more until resumed, and then goes on from what arrived: no attempt
// spent, no retry said, the file whole.
TEST_F(Going, PauseHoldsTheDownloadAndResumeGoesOn) {
    const QByteArray big = randomBytes(3 << 20, 77);
    const Manifest m = publish(makeBuild("b", {{"big.bin", big}}), "1", 1, 64 << 20);
    const QString path = "/files/" + m.files.first().h;
    server->setRanges(true);
    server->fail(path, Fault::drip(20, 64 << 10));
    Recorder rec(*u);
    u->start();
    ASSERT_TRUE(spinUntil([&] { return u->phase() == Phase::downloading && u->progress() > 0.1; }));
    u->pause();
    EXPECT_TRUE(u->isPaused());
    EXPECT_EQ(u->detail(), "Пауза");
    // The transfer under way ends; nothing is asked while paused.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(server->hits(path), 1);
    EXPECT_EQ(u->phase(), Phase::downloading);
    u->resume();
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(readFile(bundle() + "/big.bin"), big);
    EXPECT_EQ(server->hits(path), 2);  // the rest, asked once
    for (const QString& d : rec.details()) EXPECT_FALSE(d.startsWith("Повтор")) << d.toStdString();
}

}  // namespace

namespace {

struct FiguresCase {
    const char* why;
    bool installFirst;  // build 1 installed before the run
    bool damage;        // one byte of the installed pak changed, and a check asked
    bool change;        // build 2 served, one byte of its pak changed
    bool wholeBuild;    // the figures stand for the build's bytes (nothing is reused)
};
KORVEX_PRINTS_WHY(FiguresCase)

class NetworkFigures : public UpdaterFixture, public ::testing::WithParamInterface<FiguresCase> {};

// The bar and the amount count what comes over the network: a delta or a
// repair of one chunk of a 12 MiB pak counts that chunk (at most 4 MiB), not
// the pak; a fresh install counts the build. The amount never goes back.
TEST_P(NetworkFigures, CountWhatComesOverTheNetwork) {
    const FiguresCase& c = GetParam();
    QByteArray pak = randomBytes(12 << 20, 31);
    const QString one = makeBuild("one", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", pak}});
    const Manifest m1 = publish(one, "1", 1);
    if (c.installFirst) install(one, m1);
    if (c.damage) {
        QFile f(bundle() + "/data/game.pak");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(5 << 20);
        f.write("!");
    }
    if (c.change) {
        pak[7 << 20] = static_cast<char>(pak[7 << 20] ^ 1);
        publish(makeBuild("two", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", pak}}), "2", 2);
    }
    qint64 most = 0;
    double lastProgress = 0;
    bool wentBack = false;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] {
        if (u->phase() != Phase::downloading || u->status() == texts::verifying) return;
        most = std::max(most, u->progressBytes());
        if (u->progress() + 1e-9 < lastProgress) wentBack = true;
        lastProgress = u->progress();
    });
    if (c.damage) u->startVerify();
    else u->start();
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(readFile(bundle() + "/data/game.pak"), pak);
    EXPECT_FALSE(wentBack);
    if (c.wholeBuild) {
        EXPECT_EQ(most, pak.size() + 10);
    } else {
        EXPECT_TRUE(most > 0 && most <= CDC::maxSize) << most;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkFigures,
    ::testing::Values(FiguresCase{"a fresh install: the build's bytes, as before", false, false, false, true},
                      FiguresCase{"a delta: the changed chunk", true, false, true, false},
                      FiguresCase{"a repair: the damaged chunk", true, true, false, false}),
    caseName<::testing::TestParamInfo<FiguresCase>>);

}  // namespace

namespace {

struct MeteredCase {
    const char* why;
    bool headless;
    enum Then { sayDownload, stopBeingMetered } then;
    bool waits;
};
KORVEX_PRINTS_WHY(MeteredCase)

class Metered : public UpdaterFixture, public ::testing::WithParamInterface<MeteredCase> {};

// Over a connection that costs by the byte, the window's download waits
// before its first byte, saying how much it will fetch, until the player
// says "Скачать" or the connection changes; a headless run never waits.
TEST_P(Metered, WaitsForThePlayersWord) {
    const MeteredCase& c = GetParam();
    const Manifest m = publish(makeBuild("b", {{"data/a.bin", randomBytes(3 << 20, 5)}}), "1", 1);
    server->resetCounters();
    bool metered = true;
    u->setMeteredCheck([&] { return metered; });
    u->setHeadless(c.headless);
    u->start();
    if (c.waits) {
        ASSERT_TRUE(spinUntil([&] { return u->isWaitingForWord(); }));
        EXPECT_EQ(u->detail(), texts::meteredWaiting(3 << 20));
        for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
        EXPECT_LT(server->bodyBytesSent(), 64 << 10);  // the manifest alone
        if (c.then == MeteredCase::sayDownload) u->downloadAnyway();
        else metered = false;
    }
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_FALSE(u->isWaitingForWord());
    EXPECT_EQ(readFile(bundle() + "/data/a.bin").size(), m.files.first().s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Metered,
    ::testing::Values(MeteredCase{"the player says to download", false, MeteredCase::sayDownload, true},
                      MeteredCase{"the connection is no longer metered", false, MeteredCase::stopBeingMetered, true},
                      MeteredCase{"a headless run does not ask", true, MeteredCase::sayDownload, false}),
    caseName<::testing::TestParamInfo<MeteredCase>>);

}  // namespace
