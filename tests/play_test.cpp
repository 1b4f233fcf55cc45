// Starting the installed game with real bundles.
#include "support/helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/translations.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

using namespace korvex;
using namespace korvex::test;

namespace {

// Holds an Updater whose quit handler only counts, so a successful start shows as quits == 1 and
// the test process lives on. env is declared before u, so the folder is there first and outlives
// the Updater.
class Play : public ::testing::Test {
public:
    TempEnv env;
    Updater u;
    int quits = 0;
    Play() { u.setQuitHandler([this] { ++quits; }); }
    QString record() const { return env.path() + "/args.txt"; }
    // A bundle whose program writes its arguments and working folder to a file.
    void installBundle(const QString& app, bool folder = true, bool executable = true) {
        // Writes each argument followed by a bar, then the working folder on the same line. The
        // text goes to a .tmp file that is renamed at the end, so once the record exists it is
        // complete, and tests can simply wait for it to appear.
        const QString script = QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1.tmp'; pwd >> '%1.tmp'; mv '%1.tmp' '%1'\n").arg(record());
        const QString bundle = env.root() + "/game/" + app;
        // With folder set, the program is AppRun inside the bundle; without it, the bundle path is
        // itself the program.
        writeFile(folder ? bundle + "/AppRun" : bundle, script.toUtf8(), executable);
        Manifest m;
        m.app = app;
        learn(m);
    }
    // The Updater knows a build as installed once a run has read its record:
    // here one against a server that cannot be reached.
    void learn(const Manifest& m) {
        writeFile(env.root() + "/installed.json", encodeManifest(m));
        u.setServerBase(closedPort());
        runToEnd(u);
    }
    // A start ends either in a quit or in a phase other than launching. After five seconds this
    // returns regardless and reports nothing, so callers check the outcome themselves.
    void settle() {
        spinUntil([&] { return quits > 0 || u.phase() != Phase::launching; }, std::chrono::seconds(5));
    }
};

TEST_F(Play, StartsTheBundleWithLauncherArgumentAndQuits) {
    installBundle("Game.app");
    // Recognisable values that play() must leave alone; they are compared again at the end.
    u.setProgress(0.7);
    u.setDetail("d");
    u.setVersionLine("v");
    u.play();
    // Checked before the event loop runs again: play() itself switches the phase and the status,
    // before the outcome is known.
    EXPECT_EQ(u.phase(), Phase::launching);
    EXPECT_EQ(u.status(), "Запускаем игру…");
    settle();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(u.phase(), Phase::launching);
    // The game is a process of its own and may still be writing after the launcher has asked to
    // quit.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record()); }, std::chrono::seconds(5)));
    // Exactly one argument, and the bundle as working folder.
    EXPECT_EQ(readFile(record()), (QStringLiteral("--launcher|") + env.root() + "/game/Game.app\n").toUtf8());
    EXPECT_EQ(u.progress(), 0.7);
    EXPECT_EQ(u.detail(), "d");
    EXPECT_EQ(u.versionLine(), "v");
}

TEST_F(Play, SingleFileBundleRunsDirectly) {
    installBundle("game-binary", false);
    u.play();
    settle();
    EXPECT_EQ(quits, 1);
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record()); }, std::chrono::seconds(5)));
    EXPECT_TRUE(readFile(record()).startsWith("--launcher|"));
}

TEST_F(Play, FailuresEndReadyWithTheSystemsReason) {
    struct Case {
        const char* why;
        std::function<void(Play&)> arrange;
        Phase from;
        const char* reason;
    } cases[] = {
        {"missing bundle", [](Play& p) { Manifest m; m.app = "Gone.app"; p.learn(m); }, Phase::ready,
         "нет такого файла или папки"},
        {"AppRun not executable", [](Play& p) { p.installBundle("Game.app", true, false); }, Phase::ready,
         "нет доступа"},
        {"failure from offline ends ready", [](Play& p) { Manifest m; m.app = "Gone.app"; p.learn(m); },
         Phase::offline, "нет такого файла или папки"},
        // The script is there: what is missing is the program it names.
        {"AppRun's interpreter missing", [](Play& p) {
             writeFile(p.env.root() + "/game/Game.app/AppRun", "#!/no/such/shell -e\necho\n", true);
             Manifest m;
             m.app = "Game.app";
             p.learn(m);
         }, Phase::ready, "нет программы «/no/such/shell», которой он запускается: "},
    };
    for (const Case& c : cases) {
        c.arrange(*this);
        u.setPhase(c.from);
        u.play();
        settle();
        EXPECT_EQ(quits, 0) << c.why;
        EXPECT_EQ(u.phase(), Phase::ready) << c.why;
        EXPECT_TRUE(u.status().startsWith("Игра не запустилась: ")) << c.why;
        EXPECT_TRUE(u.status().contains(c.reason)) << c.why << ": " << u.status().toStdString();
    }
}

TEST_F(Play, NothingInstalledChangesNothing) {
    u.setPhase(Phase::ready);
    u.setStatus("Готово к игре");
    u.play();
    // Gives queued work a chance to run, so a change made late would be seen as well.
    QCoreApplication::processEvents();
    EXPECT_EQ(u.phase(), Phase::ready);
    EXPECT_EQ(u.status(), "Готово к игре");
    EXPECT_EQ(quits, 0);
}

// Qt's own texts (a refused connection, say) come from its Russian
// translations once the launcher has loaded them, whatever the locale.
TEST(Translations, QtsOwnTextsAreRussian) {
    korvex::installRussianTranslations(*QCoreApplication::instance());
    QTcpServer closed;
    // Port 0 lets the system choose a free port. Once the server is closed nobody listens there,
    // so the connection below is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_FALSE(socket.waitForConnected(5000));
    const QString text = socket.errorString();
    // One letter from the Cyrillic block, U+0400 to U+04FF, is enough; the exact wording is left
    // to Qt's translation.
    EXPECT_TRUE(std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QChar(0x0400) && c <= QChar(0x04ff); }))
        << text.toStdString();
}

}  // namespace
