// Hostile servers and broken input: every run ends in a final phase, within
// bounds of time, memory and disk, and nothing it was not asked for is
// written, fetched or trusted.
#include "cdc/digest.h"
#include "host/descriptor.h"
#include "host/files.h"

#include "support/probe.h"
#include "support/updater_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace {

constexpr qint64 MiB = 1 << 20;

class Hostile : public UpdaterFixture {
public:
    Hostile() {
        u->http().setIdleTimeout(std::chrono::seconds(2));
        u->http().setRateFloor(1024, std::chrono::milliseconds(1000));
        u->setManifestDeadline(std::chrono::seconds(1));
    }
    int fileHits() const {
        int n = 0;
        for (const QString& line : server->log()) n += line.startsWith("GET /files/") ? 1 : 0;
        return n;
    }
};

// A manifest written by hand, so that anything JSON can carry can be sent.
QByteArray manifestJson(const QByteArray& app, const QList<QByteArray>& files) {
    return R"({"version":"1","build":1,"app":")" + app + R"(","files":[)" + files.join(',') + "]}";
}
QByteArray fileJson(const QByteArray& p, const QByteArray& s, const QByteArray& h = QByteArray(64, 'a'),
                    const QByteArray& chunks = {}) {
    return R"({"p":")" + p + R"(","s":)" + s + R"(,"h":")" + h + '"' +
           (chunks.isNull() ? QByteArray() : R"(,"c":[)" + chunks + "]") + "}";
}
QByteArray repeated(const QByteArray& piece, int n, const QByteArray& glue = {}) {
    QList<QByteArray> parts(n, piece);
    return parts.join(glue);
}

struct ManifestCase {
    const char* why;
    QByteArray json;
};
KORVEX_PRINTS_WHY(ManifestCase)

class HostileManifests : public Hostile, public ::testing::WithParamInterface<ManifestCase> {};

// Each is refused as an unusable server before anything is fetched or
// written, quickly and without taking memory or disk to speak of.
TEST_P(HostileManifests, AreRefusedAsAnUnusableServerWithinBounds) {
    serveRaw(GetParam().json);
    Probe probe(env.path());
    runToEnd(*u);
    probe.stop();
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_EQ(u->status(), texts::unreachable);
    EXPECT_EQ(fileHits(), 0);
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/staging"));
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/game"));
    EXPECT_LT(probe.seconds(), 5 * sanitizerTime);
    EXPECT_LT(probe.memoryGrowth(), 256 * MiB * sanitizerMemory);
    EXPECT_LT(probe.diskGrowth(), 1 * MiB);
}

const QByteArray chunk = R"({"h":")" + QByteArray(64, 'b') + R"(","s":92000})";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileManifests,
    ::testing::Values(
        // The system call would see a shorter path than the text.
        ManifestCase{"NUL in p", manifestJson("Game.app", {fileJson("a\\u0000/b", "1")})},
        ManifestCase{"NUL in app", manifestJson("Game\\u0000.app", {fileJson("a", "1")})},
        ManifestCase{"NUL in h", manifestJson("Game.app", {fileJson("a", "1", "aa\\u0000aa")})},
        // An unpaired surrogate would be written as some other character.
        ManifestCase{"unpaired surrogate in p", manifestJson("Game.app", {fileJson("a\\ud800b", "1")})},
        // Deeper and longer than any file system takes.
        ManifestCase{"very deep p", manifestJson("Game.app", {fileJson(repeated("a/", 100000) + "f", "1")})},
        ManifestCase{"p longer than PATH_MAX", manifestJson("Game.app", {fileJson(repeated(QByteArray(250, 'x'), 20, "/"), "1")})},
        ManifestCase{"component longer than NAME_MAX", manifestJson("Game.app", {fileJson(QByteArray(256, 'x'), "1")})},
        ManifestCase{"h longer than a file name", manifestJson("Game.app", {fileJson("a", "1", QByteArray(300, 'a'))})},
        // Sizes no file has.
        ManifestCase{"negative size", manifestJson("Game.app", {fileJson("a", "-5")})},
        ManifestCase{"sizes overflow the total", manifestJson("Game.app", {fileJson("a", "9223372036854775807"),
                                                                            fileJson("b", "9223372036854775807")})},
        // A chunk list that is not the file: one chunk named a thousand times.
        ManifestCase{"chunks add up to more than the file", manifestJson("Game.app", {fileJson("a", "10", QByteArray(64, 'a'), repeated(chunk, 1000, ","))})},
        ManifestCase{"chunks add up to less than the file", manifestJson("Game.app", {fileJson("a", "92001", QByteArray(64, 'a'), chunk)})},
        ManifestCase{"negative chunk size", manifestJson("Game.app", {fileJson("a", "0", QByteArray(64, 'a'), R"({"h":"x","s":-1},{"h":"y","s":1})")})},
        // Held in memory while fetched: no chunk is larger than the rule makes.
        ManifestCase{"chunk larger than the chunking rule makes", manifestJson("Game.app", {fileJson("a", "8589934592", QByteArray(64, 'a'), R"({"h":"x","s":8589934592})")})},
        ManifestCase{"chunk sizes overflow", manifestJson("Game.app", {fileJson("a", "2", QByteArray(64, 'a'), R"({"h":"x","s":9223372036854775807},{"h":"y","s":9223372036854775807},{"h":"z","s":4})")})},
        // One entry's path is another's folder: both cannot exist.
        ManifestCase{"file listed before its folder's entry", manifestJson("Game.app", {fileJson("yy/inner", "1"), fileJson("yy", "1")})},
        ManifestCase{"folder's entry listed first", manifestJson("Game.app", {fileJson("yy", "1"), fileJson("zz", "1"), fileJson("yy/a/inner", "1")})},
        // One path, two entries: each run would fetch one of them again, and a
        // check would always find the file damaged.
        ManifestCase{"a path listed twice with two digests", manifestJson("Game.app", {fileJson("data/s1.bin", "1"), fileJson("data/s2.bin", "1", QByteArray(64, 'c')), fileJson("data/s1.bin", "1", QByteArray(64, 'b'))})},
        ManifestCase{"a path listed twice with one digest", manifestJson("Game.app", {fileJson("s1.bin", "1"), fileJson("s1.bin", "1")})},
        // Every digest names an object and a file: nothing but digest text.
        ManifestCase{"chunk digest climbing out beside a large file", manifestJson("Game.app", {
            fileJson("big", "9000000"),
            fileJson("pak", "100", QByteArray(64, 'c'), R"({"h":"../../../../../../../../home/user/Documents","s":100})")})},
        ManifestCase{"chunk digest ..", manifestJson("Game.app", {fileJson("pak", "100", QByteArray(64, 'c'), R"({"h":"..","s":100})")})},
        ManifestCase{"chunk digest ../x", manifestJson("Game.app", {fileJson("pak", "100", QByteArray(64, 'c'), R"({"h":"../x","s":100})")})},
        ManifestCase{"empty digest", manifestJson("Game.app", {fileJson("a", "1", "")})},
        ManifestCase{"digest of 63 characters", manifestJson("Game.app", {fileJson("a", "1", QByteArray(63, 'a'))})},
        ManifestCase{"digest of 65 characters", manifestJson("Game.app", {fileJson("a", "1", QByteArray(65, 'a'))})},
        ManifestCase{"upper-case digest", manifestJson("Game.app", {fileJson("a", "1", QByteArray(64, 'A'))})},
        ManifestCase{"digest with ESC", manifestJson("Game.app", {fileJson("a", "1", QByteArray(62, 'a') + "\\u001b[")})},
        // The launcher's own folder beside the bundles, while the game is on another disk.
        ManifestCase{"app named as the launcher's work area", manifestJson(".korvex-work", {fileJson("a", "1")})},
        ManifestCase{"launcher digest climbing out", R"({"version":"1","build":1,"app":"G","files":[],"launcher":{"v":3,"h":"../../x","s":10}})"},
        // One digest is one content: with two sizes the room needed wrapped negative.
        ManifestCase{"one digest with two sizes", manifestJson("Game.app", {fileJson("a", "6917529027641081856"), fileJson("b", "0")})},
        ManifestCase{"a chunk and a file sharing a digest with other sizes", manifestJson("Game.app", {
            fileJson("a", "5"), fileJson("pak", "100", QByteArray(64, 'c'), R"({"h":")" + QByteArray(64, 'a') + R"(","s":100})")})},
        // Texts that reach a terminal or a log: no control characters.
        ManifestCase{"ESC in the version", R"({"version":"1\u001b]0;owned\u0007","build":1,"app":"G","files":[]})"},
        ManifestCase{"carriage return in the version", R"({"version":"1\rГотово к игре","build":1,"app":"G","files":[]})"},
        ManifestCase{"C1 control in app", manifestJson("Game\\u009b.app", {fileJson("a", "1")})},
        ManifestCase{"BEL in a path", manifestJson("Game.app", {fileJson("a\\u0007b", "1")})},
        ManifestCase{"DEL in a path", manifestJson("Game.app", {fileJson("a\\u007fb", "1")})}),
    caseName<::testing::TestParamInfo<ManifestCase>>);

// Names that only share a beginning are not folders of each other.
TEST_F(Hostile, PathsSharingAPrefixAreFine) {
    const QString b = makeBuild("b", {{"yy", "1"}, {"yy-a/inner", "2"}, {"yyy/inner", "3"}, {"y/inner", "4"}});
    publish(b, "1", 1);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
}

// What a server can do with its replies, and what the run makes of it.
struct ReplyCase {
    const char* why;
    enum Target { manifest, whole, chunk } target;
    Fault fault;
    QString status;  // the run's final status
    QString detail;  // a part of the last retry text (downloads only)
    int requests;        // of the target, each ended by a bound: the run's attempts
    double atLeast = 0;  // seconds the run takes at least
};
KORVEX_PRINTS_WHY(ReplyCase)

class HostileReplies : public Hostile, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HostileReplies, EndTheRunWithinBounds) {
    const ReplyCase& c = GetParam();
    const QString b = makeBuild("b", {{"whole.bin", randomBytes(300'000, 1)}, {"chunked.pak", randomBytes(1'500'000, 2)}});
    const Manifest m = publish(b, "1", 1, 1'000'000);
    QString target = "/manifest.json";
    for (const ManifestFile& f : m.files) {
        if (c.target == ReplyCase::whole && f.p == "whole.bin") target = "/files/" + f.h;
        if (c.target == ReplyCase::chunk && f.c) target = "/files/" + f.c->first().h;
    }
    server->fail(target, c.fault);
    Recorder rec(*u);
    Probe probe(env.path());
    runToEnd(*u);
    probe.stop();
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_EQ(u->status(), c.status);
    // Files go side by side: the retry text is among the lines a log shows.
    const QStringList details = rec.logDetails();
    EXPECT_TRUE(std::any_of(details.cbegin(), details.cend(), [&](const QString& d) { return d.contains(c.detail); }))
        << details.join(" / ").toStdString();
    // Each request was ended by a bound, not by the test: the run asked no
    // more than its attempts (the bounds' times are the transfer clock's table).
    EXPECT_EQ(server->hits(target), c.requests);
    EXPECT_GE(probe.seconds(), c.atLeast);
    EXPECT_LT(probe.memoryGrowth(), (c.target == ReplyCase::manifest ? 256 : 64) * MiB * sanitizerMemory);
    EXPECT_LT(probe.diskGrowth(), 8 * MiB);
    EXPECT_FALSE(QFileInfo::exists(bundle()));
}

const QString interrupted = texts::interrupted;
const QString unreachable = texts::unreachable;

INSTANTIATE_TEST_SUITE_P(
    Table, HostileReplies,
    ::testing::Values(
        // The manifest is held in memory: its size is capped, its time too.
        ReplyCase{"endless manifest", ReplyCase::manifest, Fault::flood(), unreachable, "", 1},
        ReplyCase{"endless manifest announced small", ReplyCase::manifest, Fault::flood(3'000'000), unreachable, "", 1},
        ReplyCase{"manifest dripped a byte at a time", ReplyCase::manifest, Fault::drip(300), unreachable, "", 1},
        // Fast enough for the floor, far too slow to finish: the deadline ends it.
        ReplyCase{"manifest trickling past its deadline", ReplyCase::manifest, Fault::drip(10, 40, 1'000'000), unreachable, "", 1, 0.9},
        ReplyCase{"redirect without a target", ReplyCase::manifest, Fault::rawHead("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"), unreachable, "", 1},
        ReplyCase{"proxy authentication from the server", ReplyCase::manifest, Fault::rawHead("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"), unreachable, "", 1},
        // A whole file is cut one byte past its size: the disk never fills.
        ReplyCase{"endless whole file", ReplyCase::whole, Fault::flood(), interrupted, "ответ сервера длиннее 300000 байт", 4},
        ReplyCase{"whole file announced larger", ReplyCase::whole, Fault::flood(3'000'000), interrupted, "ответ сервера длиннее 300000 байт", 4},
        ReplyCase{"whole file dripped", ReplyCase::whole, Fault::drip(50), interrupted, "байт/с", 4},
        ReplyCase{"whole file answered 407", ReplyCase::whole, Fault::rawHead("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"), interrupted, "сервер ответил HTTP 407: ", 4},
        ReplyCase{"whole file redirected nowhere", ReplyCase::whole, Fault::rawHead("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"), interrupted, "сервер ответил HTTP 302: ", 4},
        // A chunk is cut one byte past its size: memory stays small.
        // Not the chunk's bytes at its start: the real ones, arriving in one
        // piece up to the chunk's end, are a chunk in place that a later
        // attempt rightly takes.
        ReplyCase{"endless chunk", ReplyCase::chunk, [] { Fault f = Fault::flood(); f.body = QByteArray("not the chunk"); return f; }(), interrupted, "часть файла повреждена", 4},
        ReplyCase{"chunk dripped", ReplyCase::chunk, Fault::drip(50), interrupted, "байт/с", 4}),
    caseName<::testing::TestParamInfo<ReplyCase>>);

// A listed file replaced by a link is not the file: it is fetched, and the link
// replaced, while the link's target stays as it was. So is a folder of the
// bundle replaced by a link: nothing below it is reached through the link,
// and a folder of the bundle's own takes the link's place.
TEST_F(Hostile, LinkInPlaceOfAListedFileIsReplacedByTheFile) {
    const QString b = makeBuild("b", {{"data/a.bin", "contents"}, {"media/b.bin", "media"}});
    const Manifest m = publish(b, "1", 1);
    install(b, m);
    const QString outside = env.path() + "/outside.bin";
    writeFile(outside, "contents");
    QFile::remove(bundle() + "/data/a.bin");
    ASSERT_TRUE(QFile::link(outside, bundle() + "/data/a.bin"));
    // media moved elsewhere, and a link left to it.
    const QString moved = env.path() + "/media";
    ASSERT_TRUE(QDir().rename(bundle() + "/media", moved));
    ASSERT_TRUE(QFile::link(moved, bundle() + "/media"));

    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->logDetail().toStdString();
    EXPECT_EQ(fileHits(), 2);
    EXPECT_FALSE(QFileInfo(bundle() + "/data/a.bin").isSymLink());
    EXPECT_EQ(readFile(bundle() + "/data/a.bin"), "contents");
    EXPECT_FALSE(QFileInfo(bundle() + "/media").isSymLink());
    EXPECT_EQ(readFile(bundle() + "/media/b.bin"), "media");
    EXPECT_EQ(readFile(moved + "/b.bin"), "media");
}

// A link put at a component below the bundle, to a folder elsewhere: neither
// the check nor an update changes anything through it (no mode, no file, no
// folder there), the check counts what lies behind it as damaged, and the
// repair or update puts a folder of the bundle's own in its place.
struct LinkBelow {
    const char* why;
    const char* linked;  // the folder of the bundle replaced by a link
    bool update;         // an update to the next build, else a check
};
KORVEX_PRINTS_WHY(LinkBelow)

class LinksBelowTheBundle : public Hostile, public ::testing::WithParamInterface<LinkBelow> {};

TEST_P(LinksBelowTheBundle, AreNeverFollowedByAChange) {
    const LinkBelow& c = GetParam();
    const QByteArray pak = randomBytes(3 << 20, 91);
    const QString v1 = makeBuild("v1", {{"AppRun", "#!/bin/sh\n"}, {"bin/game", "#!/bin/sh\necho one\n"},
                                        {"data/deep/level.dat", "level one"}, {"data/big.pak", pak}});
    QFile::setPermissions(v1 + "/bin/game", QFile::permissions(v1 + "/bin/game") | QFile::ExeOwner);
    QFile::setPermissions(v1 + "/AppRun", QFile::permissions(v1 + "/AppRun") | QFile::ExeOwner);
    const Manifest one = publish(v1, "1", 1, 1 << 20);
    install(v1, one);
    QFile::setPermissions(bundle() + "/bin/game", QFile::permissions(bundle() + "/bin/game") | QFile::ExeOwner);
    // The folder's contents moved elsewhere, as a copy without its modes, and a link left.
    const QString outside = env.path() + "/outside";
    const QString linked = bundle() + "/" + c.linked;
    ASSERT_EQ(QProcess::execute("cp", {"-r", "--no-preserve=mode", linked, outside}), 0);
    host::removeQuietly(linked);
    ASSERT_TRUE(QFile::link(outside, linked));
    const auto before = treeOf(outside);
    QMap<QString, QFileDevice::Permissions> modes;
    for (auto it = before.cbegin(); it != before.cend(); ++it) modes.insert(it.key(), QFile::permissions(outside + "/" + it.key()));

    QString expected = v1;
    if (c.update) {
        QByteArray pak2 = pak;
        pak2.replace(1 << 20, 4096, randomBytes(4096, 92));
        expected = makeBuild("v2", {{"AppRun", "#!/bin/sh\n"}, {"bin/game", "#!/bin/sh\necho two\n"},
                                    {"data/deep/level.dat", "level two"}, {"data/big.pak", pak2}});
        QFile::setPermissions(expected + "/bin/game", QFile::permissions(expected + "/bin/game") | QFile::ExeOwner);
        publish(expected, "2", 2, 1 << 20);
        runToEnd(*u);
    } else {
        QStringList damaged;
        QObject::connect(u.get(), &Updater::damagedFile, [&](const QString& p, bool) { damaged << p; });
        bool finished = false;
        QObject::connect(u.get(), &Updater::runFinished, [&] { finished = true; });
        u->startVerify();
        ASSERT_TRUE(spinUntil([&] { return finished; }));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            EXPECT_TRUE(damaged.contains(QString(c.linked) + "/" + it.key())) << it.key().toStdString();
    }
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->logDetail().toStdString();
    // Nothing changed through the link...
    EXPECT_EQ(treeOf(outside), before);
    for (auto it = modes.cbegin(); it != modes.cend(); ++it)
        EXPECT_EQ(QFile::permissions(outside + "/" + it.key()), it.value()) << it.key().toStdString();
    // ...and the bundle holds the build in folders of its own.
    EXPECT_FALSE(QFileInfo(linked).isSymLink());
    EXPECT_EQ(treeOf(bundle()), treeOf(expected));
    EXPECT_TRUE(QFileInfo(bundle() + "/bin/game").isExecutable());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinksBelowTheBundle,
    ::testing::Values(
        // The check gave the executable bit to the file behind the link.
        LinkBelow{"the folder of an executable, checked", "bin", false},
        LinkBelow{"the folder of an executable, updated", "bin", true},
        LinkBelow{"a folder two levels down, updated", "data/deep", true},
        // The large file's copy behind the link is not the installed copy: fetched.
        LinkBelow{"the folder of a chunked file, checked", "data", false},
        LinkBelow{"the folder of a chunked file, updated", "data", true}),
    caseName<::testing::TestParamInfo<LinkBelow>>);

// What may stand at the launcher's own paths instead of what it put there:
// a link (to something outside, which must stay as it is), a hard link (a
// second name of somebody's file, which must stay as it is too), a folder,
// a FIFO.
struct OwnPath {
    const char* why;
    enum Where { part, pieces, partial, staged, installedCopy, objectsFolder, stagingFolder } where;
    enum Kind { link, hardLink, folder, fifo } kind;
};
KORVEX_PRINTS_WHY(OwnPath)

class OwnPaths : public Hostile, public ::testing::WithParamInterface<OwnPath> {
public:
    QString outside() const { return env.path() + "/outside"; }
    QString plant(const OwnPath& c, const QString& at, const QByteArray& rightBytes) {
        QDir().mkpath(at.left(at.lastIndexOf('/')));
        host::removeQuietly(at);
        const bool folderPath = c.where == OwnPath::objectsFolder || c.where == OwnPath::stagingFolder;
        switch (c.kind) {
        case OwnPath::link: {
            // A link to a folder of someone else's, or to a file: for a staged
            // copy, one with exactly the right bytes.
            const QString target = folderPath ? outside() + "/folder" : outside() + "/file";
            if (folderPath) writeFile(target + "/precious.txt", "someone else's");
            else writeFile(target, c.where == OwnPath::staged ? rightBytes : QByteArray("someone else's"));
            EXPECT_TRUE(QFile::link(target, at));
            break;
        }
        case OwnPath::hardLink: {
            const QString target = outside() + "/file";
            writeFile(target, c.where == OwnPath::staged ? rightBytes : QByteArray(200'000, 's'));
            EXPECT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
            break;
        }
        case OwnPath::folder:
            writeFile(at + "/inside", "x");
            break;
        case OwnPath::fifo:
            EXPECT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0644), 0);
            break;
        }
        return at;
    }
};

// Whatever stands there, the run neither hangs nor writes through it, never
// installs a link, and completes (at the latest on the next start).
TEST_P(OwnPaths, AreNeverFollowedNorWaitedOnAndHeal) {
    const OwnPath& c = GetParam();
    const QByteArray pak = randomBytes(10 << 20, 21), movie = randomBytes(9 << 20, 22);
    const QString v1 = makeBuild("v1", {{"data/big.pak", pak}, {"data/movie.bin", movie}, {"small.txt", "one"}});
    install(v1, publish(v1, "1", 1, 10 << 20));
    QByteArray pak2 = pak, movie2 = movie;
    pak2.replace(5 << 20, 4096, randomBytes(4096, 23));
    movie2.replace(0, 16, "a changed header");
    const QString v2 = makeBuild("v2", {{"data/big.pak", pak2}, {"data/movie.bin", movie2}, {"small.txt", "two"}});
    publish(v2, "2", 2, 10 << 20);
    QDir().mkpath(outside());

    const QString staging = env.root() + "/staging/", objects = env.root() + "/objects/";
    switch (c.where) {
    case OwnPath::part: plant(c, staging + sha(pak2) + ".part", {}); break;
    case OwnPath::pieces: plant(c, staging + sha(pak2) + ".part.pieces", {}); break;
    case OwnPath::partial: plant(c, objects + sha(movie2) + ".partial", {}); break;
    case OwnPath::staged: plant(c, staging + sha("two"), "two"); break;
    case OwnPath::installedCopy: plant(c, bundle() + "/data/big.pak", {}); break;
    case OwnPath::objectsFolder: plant(c, env.root() + "/objects", {}); break;
    case OwnPath::stagingFolder: plant(c, env.root() + "/staging", {}); break;
    }
    const auto outsideBefore = treeOf(outside());

    Probe probe(env.path());
    runToEnd(*u);
    if (u->phase() != Phase::ready) runToEnd(*u);  // healed by the next start
    probe.stop();
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_LT(probe.seconds(), 60 * sanitizerTime);
    EXPECT_EQ(treeOf(outside()), outsideBefore);
    EXPECT_EQ(treeOf(bundle()), treeOf(v2));  // every file regular: a link is not in the tree
    QDirIterator it(bundle(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        EXPECT_FALSE(QFileInfo(it.next()).isSymLink()) << it.filePath().toStdString();
        struct stat st {};
        if (::lstat(QFile::encodeName(it.filePath()).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_nlink, 1u) << it.filePath().toStdString();  // no installed file shares another's inode
        }
    }
}

// Below the sweeps: whichever of the launcher's own files is opened to write
// while it has a second name, that other file keeps its bytes.
TEST(OwnFile, OpenedToWriteNeverWritesThroughASecondName) {
    TempEnv env;
    const QString other = env.path() + "/other", own = env.path() + "/own";
    for (const int flags : {O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_TRUNC, O_WRONLY}) {
        SCOPED_TRACE(flags);
        writeFile(other, "somebody's");
        QFile::remove(own);
        ASSERT_EQ(::link(QFile::encodeName(other).constData(), QFile::encodeName(own).constData()), 0);
        {
            const host::FileDescriptor fd = host::openOwnFile(own, flags);
            host::writeAt(fd.get(), 0, CDC::asBytes(QByteArray("game data")), own);
        }
        EXPECT_EQ(readFile(other), "somebody's");
        EXPECT_EQ(readFile(own), "game data");
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
    // Opened to read, it is left as it is.
    const host::FileDescriptor reading = host::openOwnFile(other, O_RDONLY);
    EXPECT_TRUE(reading.isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnPaths,
    ::testing::Values(
        OwnPath{"part file as a link", OwnPath::part, OwnPath::link},
        OwnPath{"part file as a folder", OwnPath::part, OwnPath::folder},
        OwnPath{"part file as a FIFO", OwnPath::part, OwnPath::fifo},
        OwnPath{"piece log as a link", OwnPath::pieces, OwnPath::link},
        OwnPath{"piece log as a folder", OwnPath::pieces, OwnPath::folder},
        OwnPath{"piece log as a FIFO", OwnPath::pieces, OwnPath::fifo},
        // The body was written into the link's target and the link installed.
        OwnPath{"partial download as a link", OwnPath::partial, OwnPath::link},
        OwnPath{"partial download as a folder", OwnPath::partial, OwnPath::folder},
        OwnPath{"partial download as a FIFO", OwnPath::partial, OwnPath::fifo},
        // A link to a file with the right digest was taken as the staged copy.
        OwnPath{"staged copy as a link to the right bytes", OwnPath::staged, OwnPath::link},
        OwnPath{"staged copy as a folder", OwnPath::staged, OwnPath::folder},
        OwnPath{"staged copy as a FIFO", OwnPath::staged, OwnPath::fifo},
        // Opening it for the local index waited for a writer for ever.
        OwnPath{"installed chunked file as a FIFO", OwnPath::installedCopy, OwnPath::fifo},
        OwnPath{"installed chunked file as a link", OwnPath::installedCopy, OwnPath::link},
        OwnPath{"installed chunked file as a folder", OwnPath::installedCopy, OwnPath::folder},
        // Pruned through: what the target held and no manifest named was deleted.
        OwnPath{"objects folder as a link", OwnPath::objectsFolder, OwnPath::link},
        OwnPath{"objects folder as a FIFO", OwnPath::objectsFolder, OwnPath::fifo},
        // Truncated and filled with game data through the second name.
        OwnPath{"part file as a hard link", OwnPath::part, OwnPath::hardLink},
        OwnPath{"piece log as a hard link", OwnPath::pieces, OwnPath::hardLink},
        OwnPath{"partial download as a hard link", OwnPath::partial, OwnPath::hardLink},
        // Right bytes, but installed it would share its inode with the other file.
        OwnPath{"staged copy as a hard link to the right bytes", OwnPath::staged, OwnPath::hardLink},
        OwnPath{"installed chunked file as a hard link", OwnPath::installedCopy, OwnPath::hardLink},
        OwnPath{"staging folder as a link", OwnPath::stagingFolder, OwnPath::link},
        OwnPath{"staging folder as a FIFO", OwnPath::stagingFolder, OwnPath::fifo}),
    caseName<::testing::TestParamInfo<OwnPath>>);

// The store removes under a name it was given only that entry itself: never
// a folder's contents, never through a link.
TEST_F(Hostile, StoreNeverRemovesThroughANameItWasGiven) {
    const QString objects = env.root() + "/objects";
    const ObjectStore store(objects);
    const QString h(64, 'c');
    writeFile(env.path() + "/victim/kept.txt", "someone else's");
    writeFile(objects + "/" + h + "/kept.txt", "inside a folder at an object's name");
    EXPECT_FALSE(store.take(h, 100));
    store.remove(h);
    EXPECT_EQ(readFile(objects + "/" + h + "/kept.txt"), "inside a folder at an object's name");
    host::removeItem(objects + "/" + h);
    ASSERT_TRUE(QFile::link(env.path() + "/victim", objects + "/" + h));
    EXPECT_FALSE(store.take(h, 100));
    EXPECT_FALSE(QFileInfo(objects + "/" + h).isSymLink());  // the link itself went
    EXPECT_EQ(readFile(env.path() + "/victim/kept.txt"), "someone else's");
}

// Entries sharing a digest whose copies would need more room than any number
// holds: refused before anything is fetched, never wrapped into a small need.
// A build with nothing in it: it is installed (recorded), and starting it
// fails at once with the reason; a headless run with --play ends.
TEST_F(Hostile, EmptyBuildFailsItsStartAtOnce) {
    publish(makeBuild("empty", {}), "1", 1);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    ASSERT_TRUE(u->installed());
    EXPECT_EQ(u->installed()->build, 1);
    u->play();
    spinUntil([&] { return u->phase() != Phase::launching; }, std::chrono::seconds(5));
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_TRUE(u->status().startsWith("Игра не запустилась: ")) << u->status().toStdString();
    EXPECT_TRUE(u->status().contains("AppRun")) << u->status().toStdString();

    QDir(env.root()).removeRecursively();
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KORVEX_UPDATE_URL", server->url().toString());
    p.setProcessEnvironment(e);
    p.start(KORVEX_LAUNCHER_BIN, {"--headless", "--play"});
    ASSERT_TRUE(spinUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardOutput()).contains("Игра не запустилась: "));
}

// Whatever the launcher opens (files, sockets, libcurl's own) is
// close-on-exec: looked at in the running process, mid-transfer.
TEST_F(Hostile, EveryDescriptorOfTheLauncherIsCloseOnExec) {
    const QString one = makeBuild("one", {{"AppRun", "#!/bin/sh\n"}, {"big.pak", randomBytes(3 << 20, 5)}, {"a.txt", "a"}});
    const Manifest m = publish(one, "1", 1, 1 << 20);
    QString stalled;
    for (const ManifestFile& f : m.files)
        if (f.c) stalled = "/files/" + f.c->value(1).h;
    ASSERT_FALSE(stalled.isEmpty());
    server->fail(stalled, Fault::stalled());
    // What this process hands down without meaning to is not the launcher's.
    QSet<QString> inherited;
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (::fcntl(fd.toInt(), F_GETFD) == 0) inherited.insert(fd);
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KORVEX_UPDATE_URL", server->url().toString());
    p.setProcessEnvironment(e);
    p.start(KORVEX_LAUNCHER_BIN, {"--headless"});
    ASSERT_TRUE(spinUntil([&] { return server->hits(stalled) > 0; }, std::chrono::seconds(30)));
    const QString fds = QStringLiteral("/proc/%1/fdinfo").arg(p.processId());
    int looked = 0;
    for (const QString& fd : QDir(fds).entryList(QDir::Files)) {
        if (fd.toInt() < 3 || inherited.contains(fd)) continue;
        QFile file(fds + "/" + fd);
        const QByteArray info = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const qsizetype at = info.indexOf("flags:");
        if (at < 0) continue;  // closed since it was listed
        ++looked;
        const qint64 flags = info.mid(at + 6, info.indexOf('\n', at) - at - 6).trimmed().toLongLong(nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << fd.toStdString() << " " << QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(p.processId()).arg(fd)).toStdString();
    }
    EXPECT_GE(looked, 3);  // the connection and libcurl's pair at least
    p.kill();
    p.waitForFinished();
}

TEST_F(Hostile, RoomPastAnyNumberIsRefusedBeforeFetching) {
    const QByteArray big = "4611686018427387000";  // just under 2^62: the total fits, the copy does not
    serveRaw(manifestJson("Game.app", {fileJson("a", big), fileJson("b", big)}));
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_TRUE(u->status().startsWith("Недостаточно места на диске")) << u->status().toStdString();
    EXPECT_EQ(fileHits(), 0);
}

// Reply headers are not covered by any signature: one echoed in a retry text
// is shown with its control characters as escapes.
TEST_F(Hostile, HeaderTextInARetryIsShownNotObeyed) {
    const QByteArray movie = randomBytes(9 << 20, 24);
    const QString b = makeBuild("b", {{"movie.bin", movie}});
    publish(b, "1", 1, 16 << 20);
    // Half of it arrived before: the rest is asked for with a Range request.
    writeFile(env.root() + "/objects/" + sha(movie) + ".partial", movie.left(1000));
    server->fail("/files/" + sha(movie),
                 Fault::rawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/2\x1b]0;owned\x07\x1b[2J\r\n"
                                "Content-Length: 0\r\n\r\n"));
    Recorder rec(*u);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    const QString details = rec.logDetails().join('\n');
    EXPECT_TRUE(details.contains("\\x1b]0;owned\\x07\\x1b[2J")) << details.toStdString();
    EXPECT_FALSE(details.contains(QChar(0x1b)));
    EXPECT_FALSE(details.contains(QChar(0x07)));
}

// A record that could not be written leaves no partial copy behind, and a
// copy left by a killed write is cleared by the next run.
TEST_F(Hostile, NoPartialRecordIsLeftBehind) {
    writeFile(env.root() + "/installed.json.tmp", "{\"version\":");
    serveRaw(manifestJson("Game.app", {}));
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/installed.json.tmp"));

    const QString b = makeBuild("b", {{"a", "1"}});
    publish(b, "1", 1);
    u = std::make_unique<Updater>();
    u->setServerBase(server->url());
    QFile::remove(env.root() + "/installed.json");  // the empty build's
    writeFile(env.root() + "/installed.json/blocker", "a folder where the record goes");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_TRUE(u->status().startsWith(texts::installFailed));
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/installed.json.tmp"));
}

}  // namespace

namespace {

// A launcher process that runs out of threads or memory in the middle of a
// run: the limit is put on it while its manifest request is in flight.
class Starved : public Hostile {
public:
    QString home() const { return env.path() + "/home"; }
    struct Outcome {
        int code;
        QStringList lines;
    };
    // Runs the launcher (as `uid` when given) and applies `limit` (a prlimit
    // option, given the process) once the manifest has been asked for.
    Outcome run(const QString& uid, const std::function<QString(qint64 pid)>& limit) {
        server->fail("/manifest.json", Fault::delay(1500));
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KORVEX_UPDATE_URL", server->url().toString());
        e.insert("HOME", home());
        e.insert("XDG_DATA_HOME", home() + "/data");
        // The leak check at exit needs a thread of its own, which a limit on
        // processes forbids.
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        p.setProcessEnvironment(e);
        if (uid.isEmpty()) p.start(KORVEX_LAUNCHER_BIN, {"--headless"});
        else p.start("setpriv", {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", KORVEX_LAUNCHER_BIN, "--headless"});
        EXPECT_TRUE(p.waitForStarted());
        spinUntil([&] { return server->hits("/manifest.json") == 1; });
        // Applied by the launcher's own user: one may always lower one's own limits.
        const QStringList prlimit{"prlimit", "--pid", QString::number(p.processId()), limit(p.processId())};
        EXPECT_EQ(uid.isEmpty() ? QProcess::execute(prlimit[0], prlimit.mid(1))
                                : QProcess::execute("setpriv", QStringList{"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"} + prlimit),
                  0);
        spinUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(120));
        return Outcome{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)};
    }
    static QString statusField(qint64 pid, const QByteArray& name) {
        for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
            if (line.startsWith(name + ":")) return QString::fromLatin1(line.mid(name.size() + 1).trimmed());
        return {};
    }
};

// No new thread can start: the digests run in line and the update completes.
TEST_F(Starved, WorkersThatCannotStartAreDoneInLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a user of its own";
    const QByteArray pak = randomBytes(12'000'000, 3);
    const QString old = makeBuild("old", {{"data/big.pak", pak}});
    const Manifest m = publish(old, "1", 1, 1'000'000);
    env.root();  // the data folder of the launcher's own user
    QDir().mkpath(home() + "/data/Tessaravell/game/Game.app/data");
    writeFile(home() + "/data/Tessaravell/game/Game.app/data/big.pak", pak);
    writeFile(home() + "/data/Tessaravell/installed.json", encodeManifest(m));
    QByteArray changed = pak;
    changed.replace(6'000'000, 4096, randomBytes(4096, 4));
    const QString next = makeBuild("next", {{"data/big.pak", changed}});
    publish(next, "2", 2, 1'000'000);
    ASSERT_EQ(QProcess::execute("chown", {"-R", "61003:61003", home()}), 0);
    ASSERT_TRUE(QFile::setPermissions(env.path(), QFile::permissions(env.path()) | QFile::ExeOther));

    // As many processes as the launcher's threads now: not one more.
    const Outcome o = run("61003", [](qint64 pid) { return "--nproc=" + statusField(pid, "Threads"); });
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(o.lines.value(o.lines.size() - 1), "Готово к игре");
    EXPECT_TRUE(readFile(home() + "/data/Tessaravell/game/Game.app/data/big.pak") == changed);
}

// No memory for the manifest: the server counts as unusable, with its text.
TEST_F(Starved, NoMemoryForTheManifestIsAnUnusableServer) {
#ifdef KORVEX_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
    QList<QByteArray> files;
    for (int i = 0; i < 450000; ++i) files.append(fileJson(QByteArray::number(i), "1"));
    serveRaw(manifestJson("Game.app", files));
    const Outcome o = run({}, [](qint64 pid) {
        const qint64 size = statusField(pid, "VmSize").section(' ', 0, 0).toLongLong() * 1024;
        return QStringLiteral("--as=%1").arg(size + 32 * MiB);
    });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.lines, QStringList({"Проверяем обновления…", texts::unreachable}));
}

}  // namespace

namespace {

// The game folder, or its bundle, moved elsewhere by the player and a link
// left in its place: the run follows it once, works beneath what it found,
// and keeps its staged files on that disk; a link to something the player
// could not mean (a file, nothing, another user's folder) is refused before
// anything is fetched, naming the path.
struct MovedGame {
    const char* why;
    enum Link { gameFolder, bundleFolder } link;
    enum Target { elsewhere, otherDisk, file, nothing, othersFolder } target;
};
KORVEX_PRINTS_WHY(MovedGame)

class MovedGames : public Hostile, public ::testing::WithParamInterface<MovedGame> {
public:
    std::unique_ptr<QTemporaryDir> disk;  // another file system, where there is one
    QString target;
    // Moves what is installed to the target and leaves a link; or makes the
    // link to something else.
    bool place(const MovedGame& c) {
        const QString linked = c.link == MovedGame::gameFolder ? env.root() + "/game" : bundle();
        switch (c.target) {
        case MovedGame::elsewhere: target = env.path() + "/elsewhere"; break;
        case MovedGame::otherDisk:
            if (!QFileInfo("/dev/shm").isDir() || !QFileInfo("/dev/shm").isWritable()) return false;
            disk = std::make_unique<QTemporaryDir>("/dev/shm/korvex-test-XXXXXX");
            target = disk->path() + "/game";
            break;
        case MovedGame::file: target = env.path() + "/a-file"; writeFile(target, "not a folder"); break;
        case MovedGame::nothing: target = env.path() + "/unplugged/disk"; break;
        case MovedGame::othersFolder:
            target = env.path() + "/theirs";
            QDir().mkpath(target);
            if (::geteuid() != 0) target = "/";  // root's
            else if (::chown(QFile::encodeName(target).constData(), 65534, 65534) != 0) return false;
            break;
        }
        if (c.target == MovedGame::elsewhere || c.target == MovedGame::otherDisk) {
            QDir().mkpath(target.left(target.lastIndexOf('/')));
            if (QFileInfo::exists(linked)) EXPECT_EQ(QProcess::execute("mv", {linked, target}), 0);
            else QDir().mkpath(target);
        }
        QDir().mkpath(linked.left(linked.lastIndexOf('/')));
        host::removeQuietly(linked);
        return QFile::link(target, linked);
    }
};

TEST_P(MovedGames, AreFollowedOnceOrRefusedBeforeAnyFetch) {
    const MovedGame& c = GetParam();
    const QByteArray pak = randomBytes(3 << 20, 81);
    const QString v1 = makeBuild("v1", {{"AppRun", "#!/bin/sh\n"}, {"data/big.pak", pak}, {"data/a.txt", "one"}});
    install(v1, publish(v1, "1", 1, 1 << 20));
    if (!place(c)) GTEST_SKIP() << "no such place here";
    QByteArray pak2 = pak;
    pak2.replace(1 << 20, 4096, randomBytes(4096, 82));
    const QString v2 = makeBuild("v2", {{"AppRun", "#!/bin/sh\n"}, {"data/big.pak", pak2}, {"data/a.txt", "two"}});
    const Manifest two = publish(v2, "2", 2, 1 << 20);
    server->resetCounters();
    runToEnd(*u);

    const bool follows = c.target == MovedGame::elsewhere || c.target == MovedGame::otherDisk;
    if (!follows) {
        EXPECT_EQ(u->phase(), Phase::failed);
        EXPECT_EQ(u->status(), "Папка игры недоступна: " + (c.link == MovedGame::gameFolder ? env.root() + "/game" : bundle()));
        EXPECT_FALSE(u->detail().isEmpty());
        EXPECT_EQ(fileHits(), 0);
        if (c.target == MovedGame::file) {
            EXPECT_EQ(readFile(target), "not a folder");
        }
        return;
    }
    // The update went through the link, into the folder the player chose.
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->logDetail().toStdString();
    EXPECT_TRUE(QFileInfo(c.link == MovedGame::gameFolder ? env.root() + "/game" : bundle()).isSymLink());
    const QString moved = c.link == MovedGame::gameFolder ? target + "/Game.app" : target;
    EXPECT_EQ(treeOf(moved), treeOf(v2));
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/staging"));

    // A damaged file is found and repaired through the link too.
    writeFile(moved + "/data/a.txt", "TWO");
    bool finished = false;
    QObject::connect(u.get(), &Updater::runFinished, [&] { finished = true; });
    u->startVerify();
    spinUntil([&] { return finished; });
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(readFile(moved + "/data/a.txt"), "two");

    // What a stage that gives up leaves is on the game's disk, not in the data folder.
    const QString v3 = makeBuild("v3", {{"AppRun", "#!/bin/sh\n"}, {"data/big.pak", pak}, {"data/a.txt", "three"}, {"data/c.txt", "c"}});
    const Manifest three = publish(v3, "3", 3, 1 << 20);
    for (const ManifestFile& f : three.files)
        if (f.p == "data/c.txt") server->fail("/files/" + f.h, Fault::answer(500));
    runToEnd(*u);
    EXPECT_EQ(u->status(), texts::interrupted);
    if (c.target == MovedGame::otherDisk) {
        EXPECT_FALSE(QFileInfo::exists(env.root() + "/staging/" + sha("three")));
    }
    const QString area = c.target == MovedGame::otherDisk
                             ? (c.link == MovedGame::gameFolder ? target + "/.korvex-work" : target.left(target.lastIndexOf('/')) + "/.korvex-work-Game.app")
                             : env.root();
    EXPECT_TRUE(QFileInfo::exists(area + "/staging/" + sha("three"))) << area.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MovedGames,
    ::testing::Values(
        // The flush opened the linked folder without following links and failed: never installed.
        MovedGame{"game folder as a link to a folder elsewhere", MovedGame::gameFolder, MovedGame::elsewhere},
        MovedGame{"game folder as a link to another disk", MovedGame::gameFolder, MovedGame::otherDisk},
        MovedGame{"bundle as a link to another disk", MovedGame::bundleFolder, MovedGame::otherDisk},
        MovedGame{"game folder as a link to a file", MovedGame::gameFolder, MovedGame::file},
        MovedGame{"game folder as a link to nothing", MovedGame::gameFolder, MovedGame::nothing},
        MovedGame{"game folder as a link to another user's folder", MovedGame::gameFolder, MovedGame::othersFolder},
        MovedGame{"bundle as a link to another user's folder", MovedGame::bundleFolder, MovedGame::othersFolder}),
    caseName<::testing::TestParamInfo<MovedGame>>);

}  // namespace

namespace {

// The work area beside a game on another disk: the player's alone, made by
// the launcher (0700) and worked in through its descriptor. Whatever someone
// planted there first is never used: a link is removed (what it points to is
// left as it is), a folder of another user's or one open to others is
// refused before anything is fetched, naming it.
struct Planted {
    const char* why;
    enum What { nothing, othersFolder, linkToPlayers, openToOthers, earlierLaunchers } what;
    bool bundleLinked;  // the bundle moved on its own (.korvex-work-Game.app beside it), else the game folder
    bool installs;
};
KORVEX_PRINTS_WHY(Planted)

class WorkAreas : public Hostile, public ::testing::WithParamInterface<Planted> {
public:
    std::unique_ptr<QTemporaryDir> disk;
};

TEST_P(WorkAreas, AreThePlayersAlone) {
    const Planted& c = GetParam();
    if (!QFileInfo("/dev/shm").isDir() || !QFileInfo("/dev/shm").isWritable()) GTEST_SKIP() << "no second file system here";
    if (c.what == Planted::othersFolder && ::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    const QString v1 = makeBuild("v1", {{"AppRun", "#!/bin/sh\n"}, {"data/a.txt", "one"}});
    install(v1, publish(v1, "1", 1));
    disk = std::make_unique<QTemporaryDir>("/dev/shm/korvex-test-XXXXXX");
    // The game (or its bundle) moved to the other disk, a link left.
    const QString moved = c.bundleLinked ? disk->path() + "/Game.app" : disk->path() + "/game";
    const QString linked = c.bundleLinked ? bundle() : env.root() + "/game";
    ASSERT_EQ(QProcess::execute("mv", {linked, moved}), 0);
    ASSERT_TRUE(QFile::link(moved, linked));
    const QString area = c.bundleLinked ? disk->path() + "/.korvex-work-Game.app" : moved + "/.korvex-work";
    const QString players = env.path() + "/players";
    writeFile(players + "/staging/keep.txt", "the player's");
    switch (c.what) {
    case Planted::nothing: break;
    case Planted::othersFolder:
        writeFile(area + "/staging/theirs", "x");
        ASSERT_EQ(QProcess::execute("chown", {"-R", "65534:65534", area}), 0);
        ASSERT_EQ(QProcess::execute("chmod", {"-R", "0777", area}), 0);
        break;
    case Planted::linkToPlayers: ASSERT_TRUE(QFile::link(players, area)); break;
    case Planted::openToOthers:
        QDir().mkpath(area + "/staging");
        ASSERT_EQ(QProcess::execute("chmod", {"0777", area}), 0);
        break;
    case Planted::earlierLaunchers: QDir().mkpath(area + "/staging"); ASSERT_EQ(QProcess::execute("chmod", {"0755", area}), 0); break;
    }
    const QString v2 = makeBuild("v2", {{"AppRun", "#!/bin/sh\n"}, {"data/a.txt", "two"}, {"data/b.txt", "b"}});
    const Manifest two = publish(v2, "2", 2);
    // One file fails: the stage stays, to be looked at.
    for (const ManifestFile& f : two.files)
        if (f.p == "data/b.txt") server->fail("/files/" + f.h, Fault::answer(500));
    server->resetCounters();
    runToEnd(*u);

    EXPECT_EQ(readFile(players + "/staging/keep.txt"), "the player's");  // never reached through a link
    if (!c.installs) {
        EXPECT_EQ(u->phase(), Phase::failed);
        EXPECT_EQ(u->status(), "Папка игры недоступна: " + env.root() + "/game");
        EXPECT_TRUE(u->detail().contains(area)) << u->detail().toStdString();
        EXPECT_EQ(fileHits(), 0);
        EXPECT_TRUE(QFileInfo(area).isDir());
        if (c.what == Planted::othersFolder) {
            EXPECT_TRUE(QFile::exists(area + "/staging/theirs"));
        }
        return;
    }
    EXPECT_EQ(u->status(), texts::interrupted) << u->logDetail().toStdString();
    EXPECT_FALSE(QFileInfo(area).isSymLink());
    EXPECT_TRUE(QFile::exists(area + "/staging/" + sha("two")));
    // Nobody else may write there.
    EXPECT_EQ(QFileInfo(area).ownerId(), ::geteuid());
    EXPECT_EQ(QFile::permissions(area) & (QFile::WriteGroup | QFile::WriteOther), QFileDevice::Permissions());
    if (::geteuid() == 0) {
        EXPECT_NE(QProcess::execute("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "touch", area + "/staging/planted"}), 0);
        EXPECT_FALSE(QFile::exists(area + "/staging/planted"));
    }
    // The next run, the server mended, finishes and tidies the work area away.
    server->mend("/files/" + sha("b"));
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(treeOf(c.bundleLinked ? moved : moved + "/Game.app"), treeOf(v2));
    EXPECT_FALSE(QFileInfo::exists(area));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkAreas,
    ::testing::Values(
        Planted{"none yet: made the player's alone", Planted::nothing, false, true},
        Planted{"none yet beside a linked bundle", Planted::nothing, true, true},
        // Its staged AppRun was replaced while a file arrived, and then run by --play.
        Planted{"a folder another user made first", Planted::othersFolder, false, false},
        Planted{"a folder another user made first beside a linked bundle", Planted::othersFolder, true, false},
        // The sweep deleted that folder's staging/.
        Planted{"a link to a folder of the player's", Planted::linkToPlayers, false, true},
        Planted{"a link to a folder of the player's beside a linked bundle", Planted::linkToPlayers, true, true},
        Planted{"the player's own, open to others", Planted::openToOthers, false, false},
        Planted{"the player's own, as an earlier launcher made it", Planted::earlierLaunchers, false, true}),
    caseName<::testing::TestParamInfo<Planted>>);

// A game folder or bundle that is, or lies inside, a folder the launcher
// sweeps or removes would go with it: refused before anything is fetched.
struct Inside {
    const char* why;
    const char* game;    // where the game folder leads, below the data folder ("" to leave it)
    const char* bundle;  // where the bundle leads, below the game folder ("" to leave it)
};
KORVEX_PRINTS_WHY(Inside)

class GamesInsideOwnFolders : public Hostile, public ::testing::WithParamInterface<Inside> {};

TEST_P(GamesInsideOwnFolders, AreRefused) {
    const Inside& c = GetParam();
    const QString v1 = makeBuild("v1", {{"AppRun", "#!/bin/sh\n"}, {"data/a.txt", "one"}});
    publish(v1, "1", 1);
    QString target;
    if (*c.game) {
        target = env.root() + "/" + c.game;
        QDir().mkpath(target);
        writeFile(target + "/keep.txt", "kept");
        ASSERT_TRUE(QFile::link(target, env.root() + "/game"));
    } else {
        target = env.root() + "/game/" + c.bundle;
        QDir().mkpath(target);
        writeFile(target + "/keep.txt", "kept");
        ASSERT_TRUE(QFile::link(target, bundle()));
    }
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_EQ(u->status(), "Папка игры недоступна: " + QString(*c.game ? env.root() + "/game" : bundle()));
    EXPECT_TRUE(u->detail().contains("рабочая папка лаунчера")) << u->detail().toStdString();
    EXPECT_EQ(fileHits(), 0);
    EXPECT_EQ(readFile(target + "/keep.txt"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GamesInsideOwnFolders,
    ::testing::Values(
        // "Готово к игре", and the game gone with staging/.
        Inside{"the game folder is the data folder's staging", "staging", ""},
        Inside{"the game folder lies inside objects", "objects/deep", ""},
        Inside{"the bundle lies inside the game folder's work area", "", ".korvex-work/g"},
        Inside{"the bundle is a linked bundle's work area", "", ".korvex-work-Game.app"}),
    caseName<::testing::TestParamInfo<Inside>>);

}  // namespace
