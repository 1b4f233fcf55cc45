// Moving the game folder: what a launcher does with a move it finds cut
// short (as data), and real moves on one disk and onto another (the tmpfs of
// /dev/shm), refused, cut short and taken up again.
#include "engine/game_move.h"
#include "engine/texts.h"
#include "host/files.h"
#include "model/game_move.h"

#include "support/updater_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace korvex;
using namespace korvex::test;

namespace {

struct StepsCase {
    const char* why;
    MoveFound found;
    MoveSteps steps;
};
KORVEX_PRINTS_WHY(StepsCase)

class MoveRecovery : public ::testing::TestWithParam<StepsCase> {};

TEST_P(MoveRecovery, FinishesWhatArrivedAndUndoesWhatDidNot) { EXPECT_EQ(stepsAfter(GetParam().found), GetParam().steps); }

INSTANTIATE_TEST_SUITE_P(
    Table, MoveRecovery,
    ::testing::Values(
        // found: arrived, linked, gameIsFolder, gameMissing, oldThere, temporaryThere
        // steps: setAside, link, removeOld, removeTemporary, putBack
        StepsCase{"cut during the copy: the copy goes, the game stays", {false, false, true, false, false, true},
                  {false, false, false, true, false}},
        StepsCase{"cut before anything: nothing to do", {false, false, true, false, false, false}, {}},
        StepsCase{"the copy arrived, game/ still the old folder: set aside, linked, removed",
                  {true, false, true, false, false, false}, {true, true, true, false, false}},
        StepsCase{"set aside, not yet linked", {true, false, false, true, true, false}, {false, true, true, false, false}},
        StepsCase{"linked, the old folder still there", {true, true, false, false, true, false}, {false, false, true, false, false}},
        StepsCase{"a link to elsewhere moved on: relinked, the old place removed", {true, false, false, false, true, false},
                  {false, true, true, false, false}},
        StepsCase{"everything done but the journal", {true, true, false, false, false, false}, {}},
        StepsCase{"game/ gone before the copy arrived: put back", {false, false, false, true, true, true},
                  {false, false, false, true, true}}),
    caseName<::testing::TestParamInfo<StepsCase>>);

TEST(MoveJournal, IsReadOnlyWhenWhole) {
    const MoveJournal j{"/a/game", "/b/Tessaravell", "/b/.Tessaravell.moving", "/a/.game-moved"};
    const auto back = decodeMoveJournal(encodeMoveJournal(j));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to, j.to);
    EXPECT_EQ(back->temporary, j.temporary);
    for (const char* bad : {"", "[]", R"({"from":"/a","to":"/b","old":"/c"})", R"({"from":"a","to":"/b","temporary":"","old":"/c"})",
                            R"({"from":"/a","to":7,"temporary":"","old":"/c"})"})
        EXPECT_FALSE(decodeMoveJournal(QByteArray(bad))) << bad;
}

// A folder on another file system than the tests' temporary folder, or none.
QString otherDisk() {
    struct stat here {}, there {};
    if (::stat(QFile::encodeName(host::temporaryFolder()).constData(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev || ::access("/dev/shm", W_OK) != 0)
        return {};
    return host::createPrivateFolder("/dev/shm", "korvex-move-");
}

class Moving : public UpdaterFixture {
public:
    QString other;
    ~Moving() override {
        if (!other.isEmpty()) host::removeQuietly(other);
    }
    QString game() const { return env.root() + "/game"; }
    // Build 1, installed: a program, a level and a player's own file beside it.
    Manifest installed() {
        const QString b = makeBuild("b", {{"data/level.dat", randomBytes(3 << 20, 8)}});
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        const Manifest m = publish(b, "1", 1);
        install(b, m);
        QFile::setPermissions(bundle(m.app) + "/AppRun", QFile::permissions(b + "/AppRun"));
        writeFile(game() + "/saves/slot1", "mine");
        return m;
    }
    QMap<QString, QByteArray> before;
    void moveTo(const QString& into) {
        before = treeOf(game());
        u->startMove(into);
        ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    }
    // Moved: game/ links to the new place, which holds what the old one did
    // (the program still runnable); no journal or copy left behind.
    void expectMoved(const QString& to) {
        EXPECT_FALSE(u->moveFailed()) << u->detail().toStdString();
        EXPECT_EQ(u->phase(), Phase::ready);
        EXPECT_EQ(u->detail(), texts::moved(to));
        EXPECT_EQ(host::kindOf(game()), host::ItemKind::link);
        EXPECT_EQ(QFileInfo(game()).symLinkTarget(), to);
        EXPECT_EQ(treeOf(to), before);
        EXPECT_TRUE(QFileInfo(to + "/Game.app/AppRun").isExecutable());
        EXPECT_FALSE(QFileInfo::exists(DataLayout{env.root()}.movingPath()));
        EXPECT_FALSE(QFileInfo::exists(DataLayout{env.root()}.setAsideDir()));
    }
};

TEST_F(Moving, OnTheSameDiskIsARename) {
    const Manifest m = installed();
    const QString into = env.path() + "/games";
    QDir().mkpath(into);
    Recorder rec(*u);
    moveTo(into);
    expectMoved(into + "/Tessaravell");
    // An update goes on through the link.
    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
}

// Onto another disk: copied (the copy's figures, then the check's), and the
// old folder removed only once game/ links to the checked copy. Moved again
// from there, the previous place goes too.
TEST_F(Moving, OntoAnotherDiskIsACheckedCopy) {
    other = otherDisk();
    if (other.isEmpty()) GTEST_SKIP() << "no second file system at /dev/shm";
    installed();
    Recorder rec(*u);
    moveTo(other);
    expectMoved(other + "/Tessaravell");
    EXPECT_TRUE(rec.details().filter(QRegularExpression("^Копируем: \\d+ МБ из 3 МБ$")).size() >= 1) << rec.details().join('\n').toStdString();
    EXPECT_TRUE(rec.details().contains("Проверяем копию: 3 МБ из 3 МБ")) << rec.details().join('\n').toStdString();
    EXPECT_TRUE(rec.statuses().contains(texts::moving));

    const QString back = env.path() + "/back";
    QDir().mkpath(back);
    moveTo(back);
    expectMoved(back + "/Tessaravell");
    EXPECT_FALSE(QFileInfo::exists(other + "/Tessaravell"));
}

struct RefusalCase {
    const char* why;
    enum Where { insideGame, taken, aFile, nowhere, running } where;
    const char* says;  // the reason's start
};
KORVEX_PRINTS_WHY(RefusalCase)

class MoveRefusals : public Moving, public ::testing::WithParamInterface<RefusalCase> {};

// Refused before anything changes: the game stays where it was, playable.
TEST_P(MoveRefusals, LeaveTheGameWhereItWas) {
    const RefusalCase& c = GetParam();
    installed();
    QString into = env.path() + "/games";
    QDir().mkpath(into);
    switch (c.where) {
    case RefusalCase::insideGame: into = game() + "/saves"; break;
    case RefusalCase::taken: QDir().mkpath(into + "/Tessaravell"); break;
    case RefusalCase::aFile: into += "/file"; writeFile(into, "x"); break;
    case RefusalCase::nowhere: into += "/none"; break;
    case RefusalCase::running: break;
    }
    QProcess running;  // the game, open from its bundle
    if (c.where == RefusalCase::running) {
        running.setWorkingDirectory(bundle());
        running.start("sleep", {"60"});
        ASSERT_TRUE(running.waitForStarted());
    }
    moveTo(into);
    running.kill();
    running.waitForFinished();
    EXPECT_TRUE(u->moveFailed());
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_TRUE(u->detail().startsWith(QString("Игра не перемещена: ") + c.says)) << u->detail().toStdString();
    EXPECT_TRUE(u->detail().endsWith("Она осталась на прежнем месте.")) << u->detail().toStdString();
    EXPECT_EQ(host::kindOf(game()), host::ItemKind::folder);
    EXPECT_EQ(treeOf(game()), before);
    EXPECT_FALSE(QFileInfo::exists(DataLayout{env.root()}.movingPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MoveRefusals,
    ::testing::Values(RefusalCase{"into a folder of the game itself", RefusalCase::insideGame, "папка «"},
                      RefusalCase{"where a Tessaravell folder already is", RefusalCase::taken, "«"},
                      RefusalCase{"into a file", RefusalCase::aFile, "«"},
                      RefusalCase{"into nothing", RefusalCase::nowhere, "«"},
                      RefusalCase{"while the game runs from it", RefusalCase::running, "игра запущена"}),
    caseName<::testing::TestParamInfo<RefusalCase>>);

struct CutCase {
    const char* why;
    bool arrived;    // the checked copy had taken its name
    bool setAside;   // game/ had been set aside
};
KORVEX_PRINTS_WHY(CutCase)

class MovesCutShort : public Moving, public ::testing::WithParamInterface<CutCase> {};

// A launcher killed mid-move leaves its journal: the next start finishes a
// move whose copy arrived and undoes one whose copy did not. Nothing of the
// game is lost either way.
TEST_P(MovesCutShort, AreFinishedOrUndoneAtTheNextStart) {
    const CutCase& c = GetParam();
    installed();
    const QMap<QString, QByteArray> tree = treeOf(game());
    const DataLayout layout{env.root()};
    const QString into = env.path() + "/games";
    QDir().mkpath(into);
    const MoveJournal j{game(), into + "/Tessaravell", into + "/.Tessaravell.moving", layout.setAsideDir()};
    writeFile(layout.movingPath(), encodeMoveJournal(j));
    if (c.arrived) {
        QDir().mkpath(j.to);
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) writeFile(j.to + "/" + it.key(), it.value());
        if (c.setAside) ASSERT_TRUE(QDir().rename(game(), j.old));
    } else {
        writeFile(j.temporary + "/Game.app/data/level.dat", "half");
    }
    ASSERT_FALSE(await(finishInterruptedMove(layout)));
    const QString now = c.arrived ? j.to : game();
    EXPECT_EQ(treeOf(now), tree);
    EXPECT_EQ(host::kindOf(game()), c.arrived ? host::ItemKind::link : host::ItemKind::folder);
    EXPECT_FALSE(QFileInfo::exists(j.temporary));
    EXPECT_FALSE(QFileInfo::exists(j.old));
    EXPECT_FALSE(QFileInfo::exists(layout.movingPath()));
}

INSTANTIATE_TEST_SUITE_P(Table, MovesCutShort,
                         ::testing::Values(CutCase{"during the copy", false, false}, CutCase{"once the copy arrived", true, false},
                                           CutCase{"once the old folder was set aside", true, true}),
                         caseName<::testing::TestParamInfo<CutCase>>);

}  // namespace
