// Replacing the running launcher's bundle: real packages, a real server, real
// bundles in temporary folders.
#include "host/files.h"
#include "model/settings.h"
#include "publish/publisher.h"

#include "support/nginx.h"
#include "support/served.h"
#include "support/release.h"
#include "support/updater_fixture.h"
#include "support/zip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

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
    // What the self-update left in the temporary folder: nothing, on every way out.
    QStringList tempLeftovers() const {
        return QDir(env.tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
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
    // A run whose build offers the package and has nothing else to fetch:
    // true when the launcher was replaced (the run then ends at once, still
    // checking), false when it was not (the run went on to ready, or a
    // manifest the check refuses ended it before).
    bool update(const LauncherInfo& info) {
        Manifest m;
        m.version = "1";
        m.build = 1;
        m.app = "Game.app";
        m.launcher = info;
        serve(m);
        runToEnd(*u);
        return u->phase() == Phase::checking;
    }
    // Requests for objects: the manifest a run fetches is not one.
    int objectHits() const {
        int n = 0;
        for (const QString& line : server->log()) n += line.startsWith("GET /files/") ? 1 : 0;
        return n;
    }
    QStringList leftovers() const {
        return QDir(apps()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(SelfUpdate, GoodPackageReplacesTheBundleStartsItAndQuits) {
    const LauncherInfo info = servePackage(goodBundle());
    Recorder rec(*u);
    EXPECT_TRUE(update(info));
    EXPECT_EQ(u->status(), "Обновляем лаунчер…");
    // The package's bytes are told as they arrive, up to the whole.
    EXPECT_TRUE(rec.details().contains(texts::launcherAmount(info.s, info.s))) << rec.details().join(" / ").toStdString();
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
};
KORVEX_PRINTS_WHY(Failure)

class Failures : public SelfUpdate, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, YieldFalseAndKeepTheRunningBundle) {
    const LauncherInfo info = GetParam().arrange(*this);
    EXPECT_FALSE(update(info));
    EXPECT_FALSE(u->detail().startsWith("Лаунчер · ")) << u->detail().toStdString();  // its figures went with it
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "old launcher");
    EXPECT_EQ(tempLeftovers(), QStringList{});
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
        Failure{"not found", [](SelfUpdate& t) { LauncherInfo i = t.servePackage(t.goodBundle()); QFile::remove(t.srv() + "/files/" + i.h); return i; }},
        Failure{"wrong digest", [](SelfUpdate& t) { LauncherInfo i = t.servePackage(t.goodBundle()); t.server->fail("/files/" + i.h, Fault::sending("other")); return i; }},
        Failure{"not a zip", [](SelfUpdate& t) { writeFile(t.srv() + "/files/" + sha("junk"), "junk"); return LauncherInfo{3, sha("junk"), 4}; }},
        Failure{"bundle one folder deeper", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle("outer/Korvex.app");
            e.prepend(ZipEntry::folder("outer/"));
            return t.servePackage(e); }},
        Failure{"absolute path", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::file(t.outside() + "/evil", "x"));
            return t.servePackage(e); }},
        Failure{"dot dot", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::file("Korvex.app/../../evil", "x"));
            return t.servePackage(e); }},
        Failure{"link pointing out", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", "../../outside"));
            return t.servePackage(e); }},
        Failure{"absolute link", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", t.outside().toUtf8()));
            return t.servePackage(e); }},
        Failure{"link used as a folder", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/out", t.outside().toUtf8()));
            e.append(ZipEntry::file("Korvex.app/out/evil", "x"));
            return t.servePackage(e); }},
        Failure{"inside link used as a folder", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::folder("Korvex.app/sub/"));
            e.append(ZipEntry::link("Korvex.app/l", "sub"));
            e.append(ZipEntry::file("Korvex.app/l/evil", "x"));
            return t.servePackage(e); }},
        Failure{"chain of links climbing out", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::link("Korvex.app/here", "."));
            e.append(ZipEntry::link("Korvex.app/up", "here/../.."));
            return t.servePackage(e); }},
        // The chosen entry must be a launcher bundle, not whatever ends in ".app".
        Failure{"bundle is a relative link", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle("real");
            e.append(ZipEntry::link("Korvex.app", "real"));
            return t.servePackage(e); }},
        Failure{"bundle is a plain file", [](SelfUpdate& t) {
            return t.servePackage({ZipEntry::file("Korvex.app", "13 bytes here")}); }},
        Failure{"bundle without AppRun", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.removeAt(1);
            return t.servePackage(e); }},
        Failure{"AppRun not executable", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e[1].mode = 0644;
            return t.servePackage(e); }},
        Failure{"bundle without the program", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.removeAt(2);
            return t.servePackage(e); }},
        Failure{"program reached through a link", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e[2].path = "Korvex.app/real/bin/korvex-launcher";
            e.append(ZipEntry::link("Korvex.app/usr", "real"));
            return t.servePackage(e); }},
        // A zip bomb stops at sixteen times the package's size.
        Failure{"zip bomb", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            e.append(ZipEntry::file("Korvex.app/bomb", QByteArray(64 << 20, '\0')));
            return t.servePackage(e); }},
        Failure{"too many entries", [](SelfUpdate& t) {
            QList<ZipEntry> e = t.goodBundle();
            for (int i = 0; i < 17000; ++i) e.append(ZipEntry::file(QStringLiteral("Korvex.app/f/%1").arg(i), {}));
            return t.servePackage(e); }},
        // A package longer than the manifest says is cut one byte past it.
        Failure{"package longer than announced", [](SelfUpdate& t) {
            LauncherInfo i = t.servePackage(t.goodBundle());
            i.s -= 1;
            return i; }},
        Failure{"negative size", [](SelfUpdate& t) {
            LauncherInfo i = t.servePackage(t.goodBundle());
            i.s = -1;
            return i; }},
        // A package past the cap is never asked for: the server could stream it for ever.
        Failure{"package larger than any launcher", [](SelfUpdate& t) {
            LauncherInfo i = t.servePackage(t.goodBundle());
            t.server->fail("/files/" + i.h, Fault::flood());
            i.s = qint64(513) << 20;
            return i; }}),
    caseName<::testing::TestParamInfo<Failure>>);

// Each way the update gives up is said (for a log), and nothing is asked of
// the server that the checks before it already refuse.
TEST_F(SelfUpdate, RefusalsBeforeTheDownloadSayWhyAndFetchNothing) {
    QStringList said;
    QObject::connect(u.get(), &Updater::selfUpdateFailed, [&](const QString& why) { said << why; });
    LauncherInfo info = servePackage(goodBundle());
    info.s = qint64(600) << 20;
    EXPECT_FALSE(update(info));
    EXPECT_EQ(objectHits(), 0);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains("512 МБ")) << said[0].toStdString();
}

// A TMPDIR that names no folder: the private folder goes to /tmp instead.
TEST_F(SelfUpdate, MissingTemporaryFolderFallsBackToTmp) {
    const QByteArray old = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(env.path() + "/no/such/folder"));
    EXPECT_EQ(host::temporaryFolder(), "/tmp");
    const bool updated = update(servePackage(goodBundle()));
    qputenv("TMPDIR", old);
    EXPECT_TRUE(updated);
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "new launcher");
}

// A temporary folder too small for the package and its bundle: refused
// before a byte is fetched, and the game update goes on.
TEST_F(SelfUpdate, TooSmallTemporaryFolderIsRefusedBeforeTheDownload) {
    const QString small = env.path() + "/smalltmp";
    QDir().mkpath(small);
    if (::geteuid() != 0 || QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=16m", "tmpfs", small}) != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const QByteArray old = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(small));
    QStringList said;
    QObject::connect(u.get(), &Updater::selfUpdateFailed, [&](const QString& why) { said << why; });
    const QString b = makeBuild("b", {{"a", "1"}});
    publish(b, "1", 1);
    Manifest m = *decodeManifest(readFile(srv() + "/manifest.json"));
    m.launcher = servePackage(goodBundle());
    serve(m);
    runToEnd(*u);
    qputenv("TMPDIR", old);
    QProcess::execute("umount", {small});
    EXPECT_EQ(u->phase(), Phase::ready);  // the game update went on
    EXPECT_EQ(server->hits("/files/" + m.launcher->h), 0);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains("Недостаточно места")) << said[0].toStdString();
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "old launcher");
}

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

// Only the layout the package makes is a bundle of ours; any other place is
// left alone, without even fetching the package.
struct Place {
    const char* why;
    QString executable;  // relative to the test's folder
    QStringList files;   // made executable there first
    bool isBundle;
};
KORVEX_PRINTS_WHY(Place)

class Places : public SelfUpdate, public ::testing::WithParamInterface<Place> {};

TEST_P(Places, OnlyTheBundleLayoutIsReplaced) {
    const Place& c = GetParam();
    for (const QString& f : c.files) writeFile(env.path() + "/" + f, "x", true);
    const LauncherInfo info = servePackage(goodBundle());
    u->setExecutablePath(env.path() + "/" + c.executable);
    Recorder rec(*u);
    EXPECT_EQ(update(info), c.isBundle);
    EXPECT_EQ(objectHits(), c.isBundle ? 1 : 0);
    if (!c.isBundle) {
        for (const QString& f : c.files) EXPECT_EQ(readFile(env.path() + "/" + f), "x") << f.toStdString();
        EXPECT_FALSE(rec.statuses().contains("Обновляем лаунчер…"));  // it never began
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Places,
    ::testing::Values(
        Place{"the package layout", "K.app/usr/bin/korvex-launcher", {"K.app/AppRun", "K.app/usr/bin/korvex-launcher"}, true},
        Place{"a build folder", "build/korvex-launcher", {"build/korvex-launcher"}, false},
        Place{"some folder named app above", "X/Projects.app/tools/bin/korvex-launcher", {"X/Projects.app/AppRun", "X/Projects.app/tools/bin/korvex-launcher", "X/Projects.app/notes.txt"}, false},
        Place{"the layout without AppRun", "K.app/usr/bin/korvex-launcher", {"K.app/usr/bin/korvex-launcher", "K.app/notes.txt"}, false},
        Place{"another program name", "K.app/usr/bin/launcher", {"K.app/AppRun", "K.app/usr/bin/launcher"}, false},
        Place{"a folder named only .app", ".app/usr/bin/korvex-launcher", {".app/AppRun", ".app/usr/bin/korvex-launcher"}, false}),
    caseName<::testing::TestParamInfo<Place>>);

// Whatever another user planted in the shared temporary folder under the
// names the launcher once used is never entered or installed.
TEST_F(SelfUpdate, PlantedUnpackFoldersAreNeverUsed) {
    writeFile(env.tmp() + "/korvex-launcher-3/A.app/AppRun", "#!/bin/sh\necho planted\n", true);
    writeFile(env.tmp() + "/korvex-launcher-3/A.app/usr/bin/korvex-launcher", "planted", true);
    QDir().mkpath(env.path() + "/elsewhere/A.app");
    QFile::link(env.path() + "/elsewhere", env.tmp() + "/korvex-launcher-3-XXXXXX");
    EXPECT_TRUE(update(servePackage(goodBundle())));
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "new launcher");
    EXPECT_EQ(readFile(env.tmp() + "/korvex-launcher-3/A.app/usr/bin/korvex-launcher"), "planted");
    EXPECT_EQ(tempLeftovers(), QStringList({"korvex-launcher-3", "korvex-launcher-3-XXXXXX"}));
}

// No usable temporary folder: the self-update fails and the game update goes on.
TEST_F(SelfUpdate, UnusableTemporaryFolderFailsTheSelfUpdateOnly) {
    const LauncherInfo info = servePackage(goodBundle());
    const QString b = makeBuild("b", {{"a", "1"}});
    Manifest m = publish(b, "1", 1);
    m.launcher = info;
    serve(m);
    host::removeItem(env.tmp());
    writeFile(env.tmp(), "a file where the temporary folder should be");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(readFile(current() + "/usr/bin/korvex-launcher"), "old launcher");
    EXPECT_EQ(readFile(bundle() + "/a"), "1");
}

TEST_F(SelfUpdate, LeftoversOfCutShortSwapsAreClearedWhateverTheirVersion) {
    writeFile(apps() + "/.launcher-new-7.app/stale", "stale");
    writeFile(apps() + "/.launcher-new-3.app/stale", "stale");
    writeFile(apps() + "/.launcher-old-1.app/stale", "stale");
    writeFile(apps() + "/.launcher-new-x.app/theirs", "not ours");
    EXPECT_TRUE(update(servePackage(goodBundle())));
    EXPECT_EQ(leftovers(), QStringList({".launcher-new-x.app", "Korvex.app"}));
}

// The real thing: a bundled launcher, a server offering the next version, and
// the next version's real package.
class SelfUpdateEndToEnd : public Served {
public:
    QString apps() const { return env.path() + "/apps"; }
    QString bundled() const { return apps() + "/Korvex.app"; }
    std::unique_ptr<Nginx> nginx;

    void SetUp() override {
        QDir().mkpath(apps());
        ASSERT_EQ(QProcess::execute("unzip", {"-q", KORVEX_PACKAGE, "-d", apps()}), 0);
        writeFile(env.path() + "/game/Game.app/AppRun", "#!/bin/sh\n", true);
        publish::Options o = releaseOf(env.path() + "/game/Game.app", srv(), 1, "1");
        o.launcherPackage = KORVEX_NEXT_PACKAGE;
        o.launcherVersion = KORVEX_NEXT_LAUNCHER_VERSION;
        publish::publish(o);
        nginx = std::make_unique<Nginx>(srv());
        ASSERT_TRUE(nginx->running());
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KORVEX_UPDATE_URL", nginx->url().toString());
        return e;
    }
    QByteArray versionOf(const QString& bundle) const {
        QProcess version;
        version.start(bundle + "/AppRun", {"--version"});
        version.waitForFinished();
        return version.readAllStandardOutput();
    }
};

// Headless, the next version takes over the process: its lines and its exit
// code are what the caller gets, and it does the game update.
TEST_F(SelfUpdateEndToEnd, HeadlessRunHandsOverToTheNextVersion) {
    QProcess old;
    old.setProcessEnvironment(environment());
    old.start(bundled() + "/AppRun", {"--headless"});
    ASSERT_TRUE(old.waitForFinished(60000));
    QStringList lines = QString::fromUtf8(old.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(old.exitCode(), 0) << lines.join('\n').toStdString() << old.readAllStandardError().toStdString();
    // The package's figures, at a log's pace: the last of them is the whole.
    QStringList package;
    for (const QString& line : lines)
        if (line.startsWith("Лаунчер · ")) package.append(line);
    ASSERT_FALSE(package.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(package.last().section(" · ", 1).section(" из ", 0, 0), package.last().section(" из ", 1)) << package.last().toStdString();
    lines.removeIf([](const QString& line) { return line.startsWith("Лаунчер · "); });
    EXPECT_EQ(lines, QStringList({"Проверяем обновления…", "Обновляем лаунчер…", "Проверяем обновления…",
                                  "Скачиваем игру…", "Файл 1 из 1 · 0 МБ из 0 МБ", "Готово к игре"}));
    EXPECT_EQ(versionOf(bundled()), QByteArray::number(KORVEX_NEXT_LAUNCHER_VERSION) + "\n");
    EXPECT_TRUE(QFile::exists(env.root() + "/game/Game.app/AppRun"));
    EXPECT_EQ(QDir(apps()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"Korvex.app"});
    // (Qt may keep a runtime folder there; nothing of the launcher's stays.)
    EXPECT_EQ(QDir(env.tmp()).entryList({"korvex*", ".download*"}, QDir::AllEntries | QDir::Hidden), QStringList{});
}

// With a window, the next version is started as a new process without
// arguments, and this one quits.
TEST_F(SelfUpdateEndToEnd, WindowStartsTheNextVersionWithoutArguments) {
    QProcess old;
    QProcessEnvironment e = environment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    old.setProcessEnvironment(e);
    // Output to a file, not a pipe: the new launcher inherits it and outlives
    // the old one, and a pipe would close under it.
    const QString output = env.path() + "/output.txt";
    old.setStandardOutputFile(output);
    old.setStandardErrorFile(output, QIODevice::Append);
    old.start(bundled() + "/AppRun", {});
    ASSERT_TRUE(old.waitForFinished(60000));
    EXPECT_EQ(old.exitCode(), 0) << readFile(output).toStdString();
    EXPECT_EQ(versionOf(bundled()), QByteArray::number(KORVEX_NEXT_LAUNCHER_VERSION) + "\n");

    // The next version runs, and asks the server for the manifest in turn.
    const QString exe = QFileInfo(bundled() + "/usr/bin/korvex-launcher").canonicalFilePath();
    pid_t running = 0;
    spinUntil([&] {
        QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            if (QFileInfo(dir + "/exe").symLinkTarget() == exe) running = static_cast<pid_t>(it.fileName().toInt());
        }
        return running != 0 && nginx->requests().filter("/manifest.json").size() >= 2;
    }, std::chrono::seconds(20));
    ASSERT_NE(running, 0);
    EXPECT_EQ(QFile(QStringLiteral("/proc/%1/cmdline").arg(running)).open(QIODevice::ReadOnly), true);
    EXPECT_EQ(readFile(QStringLiteral("/proc/%1/cmdline").arg(running)).count('\0'), 1);  // no arguments
    ::kill(running, SIGTERM);
}

// Two real users and a shared sticky temporary folder: what one of them
// plants under the names the launcher used to unpack into never runs as the other.
TEST_F(SelfUpdateEndToEnd, NeighbourCannotPlantALauncher) {
    if (::geteuid() != 0 || QProcess::execute("setpriv", {"--version"}) != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const QString victim = "61001", neighbour = "61002";
    auto as = [](const QString& uid, const QStringList& command, const QProcessEnvironment& e = {}) {
        QProcess p;
        if (!e.isEmpty()) p.setProcessEnvironment(e);
        p.start("setpriv", QStringList{"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"} + command);
        p.waitForFinished(120000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
    };
    ASSERT_TRUE(QFile::setPermissions(env.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
    const QString shared = env.path() + "/shared-tmp";
    const QString home = env.path() + "/victim";
    QDir().mkpath(shared);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QDir().mkpath(home);
    ASSERT_TRUE(QDir().rename(apps(), home + "/apps"));
    ASSERT_EQ(QProcess::execute("chown", {"-R", victim + ":" + victim, home}), 0);

    // The neighbour's plant: the old fixed unpack folder, sticky and open,
    // with a bundle that sorts first, and a link under the same name pattern.
    const QString marker = shared + "/planted-code-ran";
    const QString planted = shared + "/korvex-launcher-" + QString::number(KORVEX_NEXT_LAUNCHER_VERSION);
    const QString script = "#!/bin/sh\ntouch '" + marker + "'\n";
    ASSERT_EQ(as(neighbour, {"sh", "-c", "mkdir -p '" + planted + "/A.app/usr/bin' && printf %s \"$0\" > '" + planted +
                                          "/A.app/AppRun' && chmod 755 '" + planted + "/A.app/AppRun' && cp '" + planted +
                                          "/A.app/AppRun' '" + planted + "/A.app/usr/bin/korvex-launcher' && chmod 1777 '" +
                                          planted + "' && ln -s '" + planted + "' '" + planted + "-link'", script}).first, 0);

    QProcessEnvironment e = environment();
    e.insert("HOME", home);
    e.insert("XDG_DATA_HOME", home + "/data");
    e.insert("TMPDIR", shared);
    const auto [code, output] = as(victim, {home + "/apps/Korvex.app/AppRun", "--headless"}, e);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.endsWith("Готово к игре\n")) << output.toStdString();
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(versionOf(home + "/apps/Korvex.app"), QByteArray::number(KORVEX_NEXT_LAUNCHER_VERSION) + "\n");
    EXPECT_TRUE(QFile::exists(planted + "/A.app/AppRun"));
    // Nothing of the victim's is left in the shared folder.
    const QStringList left = QDir(shared).entryList({"korvex*", ".download*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    EXPECT_EQ(left, QStringList({QFileInfo(planted).fileName(), QFileInfo(planted).fileName() + "-link"}));
}

}  // namespace
