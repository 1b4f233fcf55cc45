// The update run up to its choice of files: what an unusable server, an old
// launcher or a current build lead to, and which files are chosen.
#include "host/files.h"
#include "model/settings.h"

#include "support/updater_fixture.h"

#include <QFile>
#include <QProcess>

using namespace korvex;
using namespace korvex::test;

namespace {

// Runs an Updater against a local test server and a temporary data folder, then judges it by its
// phase, texts and progress, the server's request log and the files left on disk. The usual path
// is makeBuild for a tree of files, publish to serve its manifest, install to put it in the game
// folder with a record, and runToEnd for the run itself. Server faults, edited records and
// listeners must be in place before runToEnd. Counters are reset after the setup wherever only the
// run's own requests should count. A test that needs a second round makes a new Updater and must
// give it the server's address again.
const QString unreachable = texts::unreachable;
const QString offline = texts::offline;

class Check : public UpdaterFixture {
public:
    // Serves and installs the same build, so a plain run afterwards finds nothing to fetch. The
    // version and build number are repeated literally in the version lines that other tests
    // expect, so change them together.
    Manifest installedBuild() {
        const QString b = makeBuild("old", {{"AppRun", "run"}, {"data/a.bin", "aaaa"}});
        Manifest m = publish(b, "0.4.1", 37);
        install(b, m);
        return m;
    }
};

TEST_F(Check, NewUpdaterShowsItsInitialStateAndTouchesNothing) {
    EXPECT_EQ(u->phase(), Phase::checking);
    EXPECT_EQ(u->status(), "Проверяем обновления…");
    EXPECT_EQ(u->progress(), 0);
    EXPECT_EQ(u->detail(), "");
    EXPECT_EQ(u->versionLine(), "");
    EXPECT_FALSE(u->installed());
    // Constructing an Updater must not create the data folder; here nothing else has made it
    // either.
    EXPECT_FALSE(QFile::exists(env.root()));
}

TEST_F(Check, StartReturnsBeforeTheRunChangesAnything) {
    installedBuild();
    int changes = 0;
    // The connection is direct, so a change made inside start() would be counted before start()
    // returns. Zero at that point shows that the work waits for the event loop, which runToEnd
    // then turns.
    QObject::connect(u.get(), &Updater::changed, [&] { ++changes; });
    u->start();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(u->versionLine(), "");
    runToEnd(*u);
    EXPECT_GT(changes, 0);
}

TEST_F(Check, SignalFiresBeforeTheValueIsStoredAndForEqualValues) {
    QStringList seen;
    // The slot reads the status while the signal is being sent. The first setStatus("a") therefore
    // yields the initial text, and the second yields "a", stored by the first. Storing before
    // signalling would give "a" twice, and skipping equal values would leave one entry.
    QObject::connect(u.get(), &Updater::changed, [&] { seen.append(u->status()); });
    u->setStatus("a");
    u->setStatus("a");
    EXPECT_EQ(seen, QStringList({"Проверяем обновления…", "a"}));
}

struct UnusableCase {
    const char* why;
    std::function<void(Check&)> arrange;  // makes the server unusable
};
KORVEX_PRINTS_WHY(UnusableCase)


class Unusable : public Check, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(Unusable, EndsOfflineWithAGameAndFailedWithout) {
    for (const bool withGame : {false, true}) {
        SCOPED_TRACE(withGame ? "installed game" : "nothing installed");
        // Each round needs its own Updater: the last one has finished its run, and arrange may
        // have pointed it at another address.
        u = std::make_unique<Updater>();
        u->setServerBase(server->url());
        host::removeQuietly(env.root());
        if (withGame) installedBuild();
        // Must come after installedBuild, which publishes a good manifest and would otherwise
        // replace the broken one.
        GetParam().arrange(*this);
        server->resetCounters();
        runToEnd(*u);
        EXPECT_EQ(u->phase(), withGame ? Phase::offline : Phase::failed);
        EXPECT_EQ(u->status(), withGame ? offline : unreachable);
        EXPECT_EQ(u->versionLine(), withGame ? "Установлена версия 0.4.1 · сборка 37" : "");
        EXPECT_EQ(u->progress(), 0);
        EXPECT_EQ(u->detail(), "");
        // The log was cleared just before the run, so a line naming /files/ could only mean that
        // an object was requested on the word of an unusable manifest.
        for (const QString& line : server->log()) EXPECT_FALSE(line.contains("/files/")) << line.toStdString();
        EXPECT_FALSE(QFile::exists(env.root() + "/staging"));
    }
}

// Builds a manifest with one file of size 1 and no chunk list. The arguments go in unchecked, so a
// case can spoil one field and leave the rest in order.
Manifest withFile(const QString& app, const QString& p, const QString& h) {
    Manifest m;
    m.version = "1";
    m.build = 1;
    m.app = app;
    m.files = {ManifestFile{p, 1, h, std::nullopt, std::nullopt}};
    return m;
}

// Has the form of a hex digest but names no object on the server; the tests using it end before a
// file with it would be fetched.
const QString H = QString(64, 'a');

// The 500 and 206 cases serve a well-formed manifest, so only the status can be the reason for
// refusal. The path cases decode but point where they must not: with app "G", the path
// "a/../../evil" enters a, returns to G, then leaves it and lands beside the bundle, which a look
// at the first component alone would miss.
INSTANTIATE_TEST_SUITE_P(
    Servers, Unusable,
    ::testing::Values(
        UnusableCase{"connection refused", [](Check& c) { c.u->setServerBase(closedPort()); }},
        UnusableCase{"not an absolute address", [](Check& c) { c.u->setServerBase(QUrl("not a url")); }},
        UnusableCase{"empty address", [](Check& c) { c.u->setServerBase(QUrl("")); }},
        UnusableCase{"not found", [](Check& c) { c.serveRaw(""); QFile::remove(c.srv() + "/manifest.json"); }},
        UnusableCase{"500 with a valid body", [](Check& c) { c.serve(withFile("G", "a", H)); c.server->fail("/manifest.json", Fault::answer(500)); }},
        UnusableCase{"206 refused too", [](Check& c) { c.serve(withFile("G", "a", H)); c.server->fail("/manifest.json", Fault::answer(206)); }},
        UnusableCase{"body not JSON", [](Check& c) { c.serveRaw("<html>"); }},
        UnusableCase{"body lacks files", [](Check& c) { c.serveRaw(R"({"version":"1","build":1,"app":"G"})"); }},
        UnusableCase{"cut short", [](Check& c) { c.serve(withFile("G", "a", H)); c.server->fail("/manifest.json", Fault::cutShort()); }},
        UnusableCase{"p climbs out", [](Check& c) { c.serve(withFile("G", "../evil", H)); }},
        UnusableCase{"p climbs out later", [](Check& c) { c.serve(withFile("G", "a/../../evil", H)); }},
        UnusableCase{"absolute p", [](Check& c) { c.serve(withFile("G", "/etc/evil", H)); }},
        UnusableCase{"absolute app", [](Check& c) { c.serve(withFile("/tmp/G", "a", H)); }},
        UnusableCase{"app climbs out", [](Check& c) { c.serve(withFile("..", "a", H)); }},
        UnusableCase{"empty app would be the game folder", [](Check& c) { c.serve(withFile("", "a", H)); }},
        UnusableCase{"dot app would be the game folder", [](Check& c) { c.serve(withFile(".", "a", H)); }},
        UnusableCase{"empty p would be the bundle folder", [](Check& c) { c.serve(withFile("G", "", H)); }},
        UnusableCase{"dot component", [](Check& c) { c.serve(withFile("G", "a/./b", H)); }},
        UnusableCase{"empty component", [](Check& c) { c.serve(withFile("G", "a//b", H)); }},
        UnusableCase{"h with a slash", [](Check& c) { c.serve(withFile("G", "a", "x/y")); }},
        UnusableCase{"h is ..", [](Check& c) { c.serve(withFile("G", "a", "..")); }}),
    caseName<::testing::TestParamInfo<UnusableCase>>);

// Two sources are told apart here: whether there is a game to play depends on the bundle being on
// disk, while the version line comes from the record alone. With the bundle deleted the run fails,
// yet the line still names build 37.
TEST_F(Check, InstalledRecordWithoutItsBundleIsNoGame) {
    const Manifest m = installedBuild();
    host::removeItem(bundle(m.app));
    u->setServerBase(closedPort());
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_EQ(u->versionLine(), "Установлена версия 0.4.1 · сборка 37");
}

TEST_F(Check, UnreadableInstalledRecordsCountAsNothingInstalledAndStay) {
    // In turn: an empty file, text that is not JSON, an object without its file list, and JSON
    // that is not an object. The reader gives no manifest for any of them and must leave the bytes
    // as they were.
    const QByteArray records[] = {"", "not json", R"({"version":"1","build":1,"app":"Game.app"})", "[]"};
    for (const QByteArray& record : records) {
        writeFile(env.root() + "/installed.json", record);
        QDir().mkpath(bundle());
        EXPECT_FALSE(readManifestFile(env.root() + "/installed.json")) << record.constData();
        EXPECT_EQ(readFile(env.root() + "/installed.json"), record);
    }
    QFile::remove(env.root() + "/installed.json");
    EXPECT_FALSE(readManifestFile(env.root() + "/installed.json"));
}

TEST_F(Check, AppExistsForAnyEntry) {
    Manifest m = withFile("Sub/Game.app", "a", H);
    EXPECT_FALSE(appExists(DataLayout{env.root()}, m));  // no game folder at all
    QDir().mkpath(bundle("Sub/Game.app"));
    EXPECT_TRUE(appExists(DataLayout{env.root()}, m));  // an empty folder
    m.app = "single";
    writeFile(bundle("single"), "x");
    EXPECT_TRUE(appExists(DataLayout{env.root()}, m));  // a plain file
    m.app = "link";
    // QFile::link takes the target first: the link points at "missing", which is not created.
    // Existence is judged through the link, so a dangling one counts as no game.
    QFile::link(bundle("missing"), bundle("link"));
    EXPECT_FALSE(appExists(DataLayout{env.root()}, m));  // a link to nothing
}

struct LauncherCase {
    const char* why;
    // Unset means that the manifest makes no demand on the launcher.
    std::optional<qint64> minLauncher;
    std::optional<qint64> offered;
    Phase phase;
    bool packageFetched;
};
KORVEX_PRINTS_WHY(LauncherCase)


class Launcher : public Check, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(Launcher, VersionTestsAreStrict) {
    const LauncherCase& c = GetParam();
    Manifest m = withFile("Game.app", "a", H);
    // With no files to fetch, the launcher rules alone decide how the run ends.
    m.files.clear();
    m.min_launcher = c.minLauncher;
    // No object is stored under this digest, so a self-update that is tried fails at the fetch and
    // the run goes on to the game.
    if (c.offered) m.launcher = LauncherInfo{*c.offered, QString(64, 'b'), 10};
    serve(m);
    // A launcher inside a bundle, so that a self-update would really be tried.
    const QString app = env.path() + "/apps/Korvex.app";
    writeFile(app + "/usr/bin/korvex-launcher", "x", true);
    writeFile(app + "/AppRun", "x", true);
    u->setExecutablePath(app + "/usr/bin/korvex-launcher");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), c.phase);
    if (c.phase == Phase::failed) EXPECT_EQ(u->status(), "Нужен новый лаунчер — скачайте его на сайте.");
    else EXPECT_EQ(u->status(), "Готово к игре");  // a failed self-update's text is replaced
    // The request is counted although it fails, and exactly one shows that the package is not
    // asked for again in the same run.
    EXPECT_EQ(server->hits("/files/" + QString(64, 'b')), c.packageFetched ? 1 : 0);
}

// The numbers sit on both sides of a running launcher of version 2. A minimum of 2 is not above it
// and passes, 3 is and refuses; an offer of 2 is not newer and is ignored, 3 is and is tried. If
// the launcher's version changes, these must move with it.
INSTANTIATE_TEST_SUITE_P(
    Versions, Launcher,
    ::testing::Values(LauncherCase{"min 2 accepted", 2, std::nullopt, Phase::ready, false},
                      LauncherCase{"min 3 refused", 3, std::nullopt, Phase::failed, false},
                      LauncherCase{"offered 2 ignored", std::nullopt, 2, Phase::ready, false},
                      LauncherCase{"offered 3 tried", std::nullopt, 3, Phase::ready, true},
                      LauncherCase{"refusal comes before the self update", 3, 3, Phase::failed, false}),
    caseName<::testing::TestParamInfo<LauncherCase>>);

// A build that needs a newer launcher leaves the installed game playable:
// offline, saying so, not failed.
TEST_F(Check, LauncherTooOldForTheNewBuildStillPlaysTheInstalledOne) {
    const QString b = makeBuild("b", {{"a", "1"}});
    install(b, publish(b, "1", 1));
    Manifest next = publish(makeBuild("c", {{"a", "2"}}), "2", 2);
    // publish has already served this manifest without the demand, so the edited copy has to be
    // served again.
    next.min_launcher = 1'000'000;
    serve(next);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::offline);
    EXPECT_EQ(u->status(), "Нужен новый лаунчер — скачайте его на сайте.");
    EXPECT_EQ(readFile(bundle() + "/a"), "1");
}

// Which files the run chooses: it fetches exactly those from the server.
TEST_F(Check, ChoosesMissingOrChangedFilesBySizeAndRecordedDigest) {
    const QString oldBuild = makeBuild("old", {{"same", "same"},
                                               {"short", "0123456789"},
                                               {"relabelled", "abcd"},
                                               {"altered", "1234"},
                                               {"gone", "x"}});
    Manifest old = publish(oldBuild, "0.4.1", 37);
    install(oldBuild, old);
    writeFile(bundle() + "/short", "012345678");  // one byte shorter than recorded
    writeFile(bundle() + "/altered", "9999");     // same size, other bytes: not noticed
    QFile::remove(bundle() + "/gone");
    // Only the record is changed, not the file: its bytes still match the build, so a fetch of it
    // can come only from comparing recorded digests.
    for (ManifestFile& f : old.files)
        if (f.p == "relabelled") f.h = QString(64, 'c');  // the record says another digest
    writeInstalled(old);

    // The same tree under a new version keeps every digest, so whatever is fetched is due to the
    // edits above and not to new content.
    const Manifest next = publish(oldBuild, "0.4.2", 38);
    server->resetCounters();
    Recorder rec(*u);
    runToEnd(*u);
    QStringList fetched;
    for (const ManifestFile& f : next.files)
        if (server->hits("/files/" + f.h)) fetched.append(f.p);
    // "short" has 9 bytes where 10 are listed, "relabelled" has another digest on record, and
    // "gone" is missing. "altered" keeps its 4 bytes and its recorded digest, so it is left alone,
    // like "same". The order is that of the manifest's list.
    EXPECT_EQ(fetched, QStringList({"gone", "relabelled", "short"}));
    EXPECT_TRUE(rec.statuses().contains("Скачиваем обновление 0.4.2 (сборка 38)…"));
    EXPECT_TRUE(rec.phases().contains("downloading"));
}

TEST_F(Check, WithoutARecordEveryFileIsFetchedAndTheStatusSaysGame) {
    const QString b = makeBuild("b", {{"a", "1"}, {"b", "2"}});
    const Manifest m = publish(b, "1", 1);
    const auto files = treeOf(b);
    // The right bytes are put in place by hand with no installed.json. Without a recorded digest
    // to compare, files already on disk are not taken as current.
    for (auto it = files.cbegin(); it != files.cend(); ++it) writeFile(bundle() + "/" + it.key(), it.value());
    Recorder rec(*u);
    runToEnd(*u);
    for (const ManifestFile& f : m.files) EXPECT_EQ(server->hits("/files/" + f.h), 1);
    EXPECT_TRUE(rec.statuses().contains("Скачиваем игру…"));
}

TEST_F(Check, FirstOfDuplicateInstalledPathsDecides) {
    const QString b = makeBuild("b", {{"a", "new"}});
    const Manifest m = publish(b, "1", 1);
    Manifest record = m;
    // Same path and same size as the true entry, so only the digest tells the two apart.
    record.files.append(ManifestFile{"a", 3, QString(64, 'd'), std::nullopt, std::nullopt});
    install(b, record);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->hits("/files/" + m.files[0].h), 0);

    std::swap(record.files[0], record.files[1]);
    writeInstalled(record);
    u = std::make_unique<Updater>();
    u->setServerBase(server->url());
    runToEnd(*u);
    // The count covers both runs: the first added nothing, so this one request belongs to the run
    // that met the wrong digest first.
    EXPECT_EQ(server->hits("/files/" + m.files[0].h), 1);
}

TEST_F(Check, CurrentBuildIsReadyAndKeepsItsRecord) {
    const Manifest m = installedBuild();
    const QByteArray recorded = readFile(env.root() + "/installed.json");
    Manifest renamed = m;
    renamed.version = "0.4.2";
    renamed.build = 38;
    serve(renamed);
    writeFile(bundle() + "/stray", "not listed");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(u->status(), "Готово к игре");
    EXPECT_EQ(u->versionLine(), "Версия 0.4.2 · сборка 38");
    // The files match, so nothing is installed and the record still says 0.4.1 build 37, while the
    // version line above takes its numbers from the served manifest. For the same reason the stray
    // file is not cleared away and the progress stays at 0.
    EXPECT_EQ(readFile(env.root() + "/installed.json"), recorded);
    EXPECT_TRUE(QFile::exists(bundle() + "/stray"));
    EXPECT_EQ(u->progress(), 0);
}

TEST_F(Check, EmptyBuildIsReadyAtOnce) {
    Manifest m = withFile("Game.app", "a", H);
    // With nothing to compare or fetch, the run ends ready even though no game was installed
    // beforehand.
    m.files.clear();
    m.version = "9";
    m.build = 90;
    serve(m);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(u->versionLine(), "Версия 9 · сборка 90");
}

TEST_F(Check, ManifestRequestAsksPastCachesAndFilesArePlainRequests) {
    const QString b = makeBuild("b", {{"a", "1"}});
    const Manifest m = publish(b, "1", 1);
    runToEnd(*u);
    // The leading line break ties the match to the start of a header line, and lowering the case
    // accepts any spelling of the name.
    EXPECT_TRUE(server->lastHead("/manifest.json").toLower().contains("\r\ncache-control: no-cache"));
    const QByteArray fileHead = server->lastHead("/files/" + m.files[0].h);
    // If the file had never been requested, the head would be empty and the check below would pass
    // without proving anything.
    ASSERT_FALSE(fileHead.isEmpty());
    EXPECT_FALSE(fileHead.toLower().contains("cache-control"));
}

TEST_F(Check, SecondStartWhileRunningIsIgnored) {
    installedBuild();
    // Holds back the manifest's answer so that the first run is still under way when the later
    // start comes.
    server->fail("/manifest.json", Fault::delay(300));
    u->start();
    u->start();
    runToEnd(*u);
    EXPECT_EQ(server->hits("/manifest.json"), 1);
    EXPECT_FALSE(u->isRunning());
}

TEST_F(Check, StaleLockFileBlocksNobody) {
    installedBuild();
    // The file exists and has content, but no process holds it. Its mere presence must not be read
    // as a running launcher.
    writeFile(env.root() + "/launcher.lock", "12345");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
}

TEST_F(Check, TwoLauncherProcessesNeverRunAtOnce) {
    installedBuild();
    // Makes each run long enough that two unguarded processes would overlap at the manifest.
    server->fail("/manifest.json", Fault::delay(700));
    QProcess a, b;
    for (QProcess* p : {&a, &b}) {
        // Starts from the test's own environment, so the children differ from it only in the
        // server address.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KORVEX_UPDATE_URL", server->url().toString());
        p->setProcessEnvironment(e);
        p->start(KORVEX_LAUNCHER_BIN, {"--headless"});
        ASSERT_TRUE(p->waitForStarted());
    }
    // QProcess learns of a child's exit through this thread's event loop, so the wait has to keep
    // the loop turning.
    spinUntil([&] { return a.state() == QProcess::NotRunning && b.state() == QProcess::NotRunning; });
    EXPECT_EQ(a.exitCode(), 0);
    EXPECT_EQ(b.exitCode(), 0);
    // Overlapping runs would show a second GET before the first END. Two full pairs, with both
    // exit codes 0, mean that the later process waited its turn and then did its own run instead
    // of giving up. The installed build is current, so no file requests mix in.
    EXPECT_EQ(server->log(), QStringList({"GET /manifest.json", "END /manifest.json", "GET /manifest.json",
                                          "END /manifest.json"}));
}

}  // namespace
