// Replacing the running launcher's bundle: real packages, a real server, real
// bundles in temporary folders.
#include "host/files.h"
#include "model/settings.h"
#include "publish/publisher.h"

#include "support/nginx.h"
#include "support/updater_fixture.h"
#include "support/zip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <sys/stat.h>

using namespace korvex;
using namespace korvex::test;

namespace {

class SelfUpdate : public UpdaterFixture {
public:
    int quits = 0;
    SelfUpdate() {
        writeFile(current() + "/AppRun", "#!/bin/sh\necho old\n", true);
        writeFile(current() + "/usr/bin/korvex-launcher", "old launcher", true);
        u->setExecutablePath(current() + "/usr/bin/korvex-launcher");
        u->setQuitHandler([this] { ++quits; });
        QDir().mkpath(outside());
    }
    QString apps() const { return env.path() + "/apps"; }
    QString current() const { return apps() + "/Korvex.app"; }
    QString unpack() const { return env.tmp() + "/korvex-launcher-3"; }
    QString outside() const { return env.path() + "/outside"; }
    QString record() const { return env.path() + "/new-launcher-ran.txt"; }

    // A new bundle whose AppRun records that it ran, and with which arguments.
    QList<ZipEntry> goodBundle(const QString& name = "Korvex.app") {
        const QString script = QStringLiteral("#!/bin/sh\necho \"ran:$*\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record());
        return {ZipEntry::folder(name + "/"),
                ZipEntry::file(name + "/AppRun", script.toUtf8(), 0755),
                ZipEntry::file(name + "/usr/bin/korvex-launcher", "new launcher", 0755),
                ZipEntry::file(name + "/korvex.png", "png"),
                ZipEntry::link(name + "/.DirIcon", "korvex.png")};
    }
    // Stores a package on the server; returns what the manifest would say of it.
    LauncherInfo servePackage(const QList<ZipEntry>& entries) {
        const QString zip = env.path() + "/package.zip";
        writeZip(zip, entries);
        const QByteArray bytes = readFile(zip);
        writeFile(srv() + "/files/" + sha(bytes), bytes);
        return LauncherInfo{3, sha(bytes), bytes.size()};
    }
    bool update(const LauncherInfo& info) {
        const auto result = awaitValue(u->selfUpdate(info));
        return std::holds_alternative<bool>(result) && std::get<bool>(result);
    }
    QStringList leftovers() const {
        return QDir(apps()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(SelfUpdate, GoodPackageReplacesTheBundleStartsItAndQuits) {
    const LauncherInfo info = servePackage(goodBundle());
    EXPECT_TRUE(update(info));
    EXPECT_EQ(u->status(), "Обновляем лаунчер…");
    EXPECT_EQ(u->phase(), Phase::checking);
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "new launcher");
    EXPECT_EQ(leftovers(), QStringList{"Korvex.app"});  // no old or half-placed bundle left
    EXPECT_TRUE(QFileInfo(current() + "/.DirIcon").isSymLink());
    EXPECT_EQ(QFileInfo(current() + "/.DirIcon").symLinkTarget(), current() + "/korvex.png");
    EXPECT_TRUE(QFileInfo(current() + "/AppRun").isExecutable());
    ASSERT_TRUE(spinUntil([&] { return quits == 1 && QFile::exists(record()); }, std::chrono::seconds(5)));
    EXPECT_EQ(readFile(record()), "ran:\n");  // started without arguments
}

TEST_F(SelfUpdate, RunEndsAtOnceAfterASwap) {
    const LauncherInfo info = servePackage(goodBundle());
    Manifest m;
    m.version = "1";
    m.build = 1;
    m.app = "Game.app";
    m.files = {ManifestFile{"a", 1, QString(64, 'a'), std::nullopt, std::nullopt}};
    m.launcher = info;
    serve(m);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::checking);
    EXPECT_EQ(u->status(), "Обновляем лаунчер…");
    EXPECT_EQ(server->hits("/files/" + QString(64, 'a')), 0);  // the game is left alone
    spinUntil([&] { return quits == 1 && QFile::exists(record()); }, std::chrono::seconds(5));
    EXPECT_EQ(quits, 1);
}

struct Failure {
    const char* why;
    std::function<LauncherInfo(SelfUpdate&)> arrange;
    bool unpacked;  // whether the unpack folder was made
};
KORVEX_PRINTS_WHY(Failure)

class Failures : public SelfUpdate, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, YieldFalseAndKeepTheRunningBundle) {
    const LauncherInfo info = GetParam().arrange(*this);
    EXPECT_FALSE(update(info));
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "old launcher");
    EXPECT_EQ(QFileInfo::exists(unpack()), GetParam().unpacked);
    EXPECT_FALSE(leftovers().contains(".launcher-old-2.app"));
    EXPECT_TRUE(QDir(outside()).isEmpty());
    EXPECT_FALSE(QFile::exists(env.tmp() + "/evil"));
    EXPECT_FALSE(QFile::exists(env.path() + "/evil"));
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        Failure{"not found", [](SelfUpdate& t) { LauncherInfo i = t.servePackage(t.goodBundle()); QFile::remove(t.srv() + "/files/" + i.h); return i; }, false},
        Failure{"wrong digest", [](SelfUpdate& t) { LauncherInfo i = t.servePackage(t.goodBundle()); t.server->fail("/files/" + i.h, Fault::sending("other")); return i; }, false},
        Failure{"not a zip", [](SelfUpdate& t) { writeFile(t.srv() + "/files/" + sha("junk"), "junk"); return LauncherInfo{3, sha("junk"), 4}; }, true},
        Failure{"bundle one folder deeper", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle("outer/Korvex.app");
            e.prepend(ZipEntry::folder("outer/"));
            return t.servePackage(e); }, true},
        Failure{"absolute path", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::file(t.outside() + "/evil", "x"));
            return t.servePackage(e); }, true},
        Failure{"dot dot", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::file("Korvex.app/../../evil", "x"));
            return t.servePackage(e); }, true},
        Failure{"link pointing out", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", "../../outside"));
            return t.servePackage(e); }, true},
        Failure{"absolute link", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", t.outside().toUtf8()));
            return t.servePackage(e); }, true},
        Failure{"link used as a folder", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", t.outside().toUtf8()));
            e.append(ZipEntry::file("Korvex.app/out/evil", "x"));
            return t.servePackage(e); }, true},
        Failure{"inside link used as a folder", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::folder("Korvex.app/sub/"));
            e.append(ZipEntry::link("Korvex.app/l", "sub"));
            e.append(ZipEntry::file("Korvex.app/l/evil", "x"));
            return t.servePackage(e); }, true},
        Failure{"chain of links climbing out", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/here", "."));
            e.append(ZipEntry::link("Korvex.app/up", "here/../.."));
            return t.servePackage(e); }, true}),
    caseName<::testing::TestParamInfo<Failure>>);

TEST_F(SelfUpdate, SetIdBitsAreDropped) {
    QList<ZipEntry> e = goodBundle();
    e.append(ZipEntry::file("Korvex.app/usr/bin/helper", "x", 06755));
    EXPECT_TRUE(update(servePackage(e)));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(current() + "/usr/bin/helper").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SelfUpdate, FirstOfTwoBundlesIsInstalled) {
    QList<ZipEntry> e = goodBundle("B.app");
    e += goodBundle("A.app");
    e.append(ZipEntry::file("A.app/which", "A"));
    EXPECT_TRUE(update(servePackage(e)));
    EXPECT_EQ(readFile(current() + "/which"), "A");
}

TEST_F(SelfUpdate, LeftoverOldBundleIsClearedFirst) {
    writeFile(apps() + "/.launcher-old-2.app/stale", "stale");
    EXPECT_TRUE(update(servePackage(goodBundle())));
    EXPECT_EQ(leftovers(), QStringList{"Korvex.app"});
}

TEST_F(SelfUpdate, NewBundleThatCannotBePlacedLeavesTheCurrentOne) {
    // An undeletable leftover where the new bundle must be put beside the current one.
    const QString blocked = apps() + "/.launcher-new-3.app";
    writeFile(blocked + "/stuck", "x");
    if (QProcess::execute("chattr", {"+i", blocked}) != 0) GTEST_SKIP() << "no immutable flag here";
    const bool result = update(servePackage(goodBundle()));
    QProcess::execute("chattr", {"-i", blocked});
    EXPECT_FALSE(result);
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "old launcher");
    EXPECT_TRUE(QFileInfo(current()).isDir());
}

TEST_F(SelfUpdate, LauncherOutsideABundleDoesNotReplaceItself) {
    const LauncherInfo info = servePackage(goodBundle());
    u->setExecutablePath(env.path() + "/build/korvex-launcher");
    EXPECT_FALSE(update(info));
    EXPECT_EQ(server->totalHits(), 0);
    EXPECT_EQ(u->status(), "Проверяем обновления…");
}

// The real thing: a bundled launcher run against a server that offers the next
// version ends with the next version's bundle in place and running.
TEST(SelfUpdateEndToEnd, BundledLauncherReplacesItselfWithTheNextVersion) {
    TempEnv env;
    const QString apps = env.path() + "/apps";
    QDir().mkpath(apps);
    ASSERT_EQ(QProcess::execute("unzip", {"-q", KORVEX_PACKAGE, "-d", apps}), 0);
    const QString bundled = apps + "/Korvex.app";

    const QString srv = env.path() + "/srv";
    writeFile(env.path() + "/game/Game.app/AppRun", "#!/bin/sh\n", true);
    publish::Options o;
    o.bundleDir = env.path() + "/game/Game.app";
    o.outDir = srv;
    o.version = "1";
    o.build = 1;
    o.launcherPackage = KORVEX_NEXT_PACKAGE;
    o.launcherVersion = KORVEX_NEXT_LAUNCHER_VERSION;
    publish::publish(o);
    Nginx nginx(srv);
    ASSERT_TRUE(nginx.running());

    QProcess old;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KORVEX_UPDATE_URL", nginx.url().toString());
    e.insert("QT_QPA_PLATFORM", "offscreen");  // so that the new launcher can open its window
    old.setProcessEnvironment(e);
    // Output to a file, not a pipe: the new launcher inherits it and outlives
    // the old one, and a pipe would close under it.
    const QString output = env.path() + "/output.txt";
    old.setStandardOutputFile(output);
    old.setStandardErrorFile(output, QIODevice::Append);
    old.start(bundled + "/AppRun", {"--headless"});
    ASSERT_TRUE(old.waitForFinished(60000));
    EXPECT_EQ(old.exitCode(), 0) << readFile(output).toStdString();
    EXPECT_TRUE(readFile(output).contains("Обновляем лаунчер…"));

    // The next version is in place...
    QProcess version;
    version.start(bundled + "/AppRun", {"--version"});
    version.waitForFinished();
    EXPECT_EQ(version.readAllStandardOutput(), QByteArray::number(KORVEX_NEXT_LAUNCHER_VERSION) + "\n");
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"Korvex.app"});

    // ...and running: it asks the server for the manifest in turn.
    const QString exe = QFileInfo(bundled + "/usr/bin/korvex-launcher").canonicalFilePath();
    pid_t running = 0;
    spinUntil([&] {
        QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            if (QFileInfo(dir + "/exe").symLinkTarget() == exe) running = static_cast<pid_t>(it.fileName().toInt());
        }
        return running != 0 && nginx.requests().filter("/manifest.json").size() >= 2;
    }, std::chrono::seconds(20));
    ASSERT_NE(running, 0);
    EXPECT_GE(nginx.requests().filter("/manifest.json").size(), 2);
    ::kill(running, SIGTERM);
}

}  // namespace
