// The release commands on real folders through rclone's local backend: what
// a push sends and in which order, what a prune keeps, what a report says,
// what a rollback makes. (Against an object store behind a CDN: cdn_test.cpp.)
#include "model/update_cost.h"
#include "publish/publisher.h"
#include "publish/release.h"
#include "publish/forms.h"
#include "model/freshness.h"
#include "model/patches.h"

#include "support/helpers.h"
#include "support/release.h"
#include "support/launcher.h"
#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <array>

using namespace korvex;
using namespace korvex::test;

namespace {

using Outcome = ProgramRun;
Outcome tool(const QStringList& args) { return runProgram(QStringLiteral(KORVEX_PUBLISH_BIN), args); }

class Release : public ::testing::Test {
protected:
    TempEnv env;
    QString out() const { return env.path() + "/out"; }
    QString dest() const { return env.path() + "/dest"; }
    QString bundle(int n) const { return env.path() + QStringLiteral("/b%1/Game.app").arg(n); }
    // Build n: a pak of three megabytes whose middle megabyte is new in each
    // build, a file of its own, and one shared by every build.
    // Without smaller forms unless asked: the release rules on the objects alone.
    Manifest publishBuild(int n, const QString& key = {}, bool forms = false) {
        QByteArray pak = randomBytes(3 << 20, 1);
        pak.replace(1 << 20, 1 << 20, randomBytes(1 << 20, 100 + static_cast<quint32>(n)));
        writeFile(bundle(n) + "/data/game.pak", pak);
        writeFile(bundle(n) + QStringLiteral("/data/level%1.dat").arg(n), randomBytes(100'000, 200 + static_cast<quint32>(n)));
        writeFile(bundle(n) + "/AppRun", "#!/bin/sh\n", true);
        publish::Options o = releaseOf(bundle(n), out(), n, QStringLiteral("1.%1").arg(n));
        o.chunkFrom = 1 << 20;
        o.signKey = key;
        o.forms.make = forms;
        return publishRelease(o);
    }
    QStringList destObjects() const { return QDir(dest() + "/files").entryList(QDir::Files); }
    // Makes everything under DEST look as old as `seconds` ago.
    void age(qint64 seconds) const {
        const struct timeval then[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
        for (const QString& folder : {QString("files"), QString("manifests"), QString("signatures"), QString()})
            for (const QString& name : QDir(dest() + "/" + folder).entryList(QDir::Files))
                ::utimes(QFile::encodeName(dest() + "/" + folder + "/" + name).constData(), then);
    }
};

TEST_F(Release, PublishKeepsOnlyFetchableObjectsAndAHistory) {
    const Manifest one = publishBuild(1);
    const ManifestFile& pak = *std::find_if(one.files.begin(), one.files.end(), [](const ManifestFile& f) { return f.p == "data/game.pak"; });
    ASSERT_TRUE(isChunked(pak));
    EXPECT_FALSE(QFile::exists(out() + "/files/" + pak.h));  // no launcher ever asks for it
    for (const Chunk& c : *pak.c) EXPECT_TRUE(QFile::exists(out() + "/files/" + c.h));
    EXPECT_EQ(readFile(out() + "/manifests/1.json"), readFile(out() + "/manifest.json"));
    publishBuild(2);
    EXPECT_EQ(QDir(out() + "/manifests").entryList(QDir::Files), QStringList({"1.json", "2.json"}));
}

// The order of a push, what it sends, and that a second push sends nothing.
TEST_F(Release, PushSendsWhatIsMissingAndTheManifestLast) {
    publishBuild(1);
    Outcome r = tool({"push", out(), dest()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const Manifest one = *decodeManifest(readFile(dest() + "/manifest.json"));
    EXPECT_EQ(readFile(dest() + "/manifest.json"), readFile(out() + "/manifest.json"));
    EXPECT_EQ(readFile(dest() + "/manifests/1.json"), readFile(out() + "/manifest.json"));
    QStringList named = publish::History::objectsOf(one);
    named.sort();
    EXPECT_EQ(destObjects(), named);

    const Manifest two = publishBuild(2);
    QSet<QString> fresh;
    qint64 freshBytes = 0;
    for (const QString& h : publish::History::objectsOf(two))
        if (!publish::History::objectsOf(one).contains(h)) {
            fresh.insert(h);
            freshBytes += QFileInfo(out() + "/files/" + h).size();
        }
    r = tool({"push", out(), dest()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The new objects, exactly; and the same bytes are what a player on build 1
    // downloads (no chunk repeats, none is shared across files).
    EXPECT_TRUE(r.out.contains(QStringLiteral("pushed build 2: %1 new objects, %2 bytes").arg(fresh.size()).arg(freshBytes)))
        << r.out.toStdString();
    EXPECT_EQ(updateCost(one, two).bytes, freshBytes);
    // push reports what the players of the build it replaced download.
    EXPECT_TRUE(r.out.contains("build 2 (1.2), for players on:")) << r.out.toStdString();
    const QString row = QString::asprintf("  %-10d %-16s %8d %8d %8d %14s", 1, "1.1", 1, 1, 1,
                                          QString::asprintf("%.1f MiB", static_cast<double>(freshBytes) / (1 << 20)).toLatin1().constData());
    EXPECT_TRUE(r.out.contains(row)) << r.out.toStdString() << "\n" << row.toStdString();

    r = tool({"push", out(), dest()});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains("0 new objects")) << r.out.toStdString();
}

// Signed, the push carries the freshness document that names the build and
// its signature, after manifest.json: a signing launcher takes the build
// through it.
TEST_F(Release, SignedPushCarriesTheFreshnessDocument) {
    const QString key = env.path() + "/key.pem";
    publish::generateKey(key);
    publishBuild(1, key);
    const Outcome r = tool({"push", out(), dest()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray stamp = readFile(dest() + "/timestamp.json");
    EXPECT_EQ(stamp, readFile(out() + "/timestamp.json"));
    EXPECT_EQ(readFile(dest() + "/signatures/" + sha(stamp)), readFile(out() + "/signatures/" + sha(stamp)));
    const std::optional<Freshness> f = decodeFreshness(stamp);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->build, 1);
    EXPECT_EQ(f->manifest, sha(readFile(dest() + "/manifests/1.json")));
}

// Channels share DEST's objects and history: beta's build is pushed beside
// stable's, promoted to stable without an object sent, and kept by a prune
// while beta serves it, even below stable's build.
TEST_F(Release, ChannelsShareObjectsPromoteAndPrune) {
    publishBuild(1);
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    // Build 2 on beta.
    writeFile(bundle(2) + "/AppRun", "#!/bin/sh\n", true);
    writeFile(bundle(2) + "/data/beta.dat", randomBytes(100'000, 77));
    publish::Options o = releaseOf(bundle(2), out(), 2, "1.2-beta");
    o.channel = "beta";
    const Manifest two = publishRelease(o);
    EXPECT_EQ(decodeManifest(readFile(out() + "/manifest.json"))->build, 1);  // stable's stays
    Outcome r = tool({"push", out(), dest(), "--channel", "beta"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFile(dest() + "/channels/beta/manifest.json"), readFile(out() + "/channels/beta/manifest.json"));
    EXPECT_EQ(readFile(dest() + "/channels/index.json"), "[\"beta\"]");
    EXPECT_EQ(decodeManifest(readFile(dest() + "/manifest.json"))->build, 1);
    for (const QString& h : publish::History::objectsOf(two)) EXPECT_TRUE(QFileInfo::exists(dest() + "/files/" + h)) << "pushed " << h.toStdString();

    // Build 3 on stable; beta's 2 is below it, and a prune keeps it.
    publishBuild(3);
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    r = tool({"prune", dest(), "--keep", "1", "--grace", "0"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dest() + "/manifests/2.json"));
    EXPECT_FALSE(QFileInfo::exists(dest() + "/manifests/1.json"));
    for (const ManifestFile& f : two.files) EXPECT_TRUE(QFileInfo::exists(dest() + "/files/" + f.h)) << f.p.toStdString();

    // Promoted back to stable it would take players back a build: refused.
    r = tool({"promote", dest(), "--from", "beta", "--to", "stable"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(decodeManifest(readFile(dest() + "/manifest.json"))->build, 3);
    // Beta's next build, promoted: stable serves its very bytes, no object sent.
    writeFile(bundle(2) + "/data/beta.dat", randomBytes(100'000, 78));
    o.build = 4;
    publishRelease(o);
    ASSERT_EQ(tool({"push", out(), dest(), "--channel", "beta"}).code, 0);
    const QStringList before = destObjects();
    r = tool({"promote", dest(), "--from", "beta", "--to", "stable"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFile(dest() + "/manifest.json"), readFile(dest() + "/channels/beta/manifest.json"));
    EXPECT_EQ(destObjects(), before);
}

// Cut short after the objects: DEST still names build 1, exactly; the next
// push sends only the rest.
TEST_F(Release, InterruptedPushLeavesThePreviousBuildAndResumes) {
    publishBuild(1);
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    const QByteArray oneBytes = readFile(dest() + "/manifest.json");
    publishBuild(2);
    // A push that stops after its objects: they are there, nothing names them.
    const Manifest two = *decodeManifest(readFile(out() + "/manifest.json"));
    for (const QString& h : publish::History::objectsOf(two))
        if (!QFile::exists(dest() + "/files/" + h)) QFile::copy(out() + "/files/" + h, dest() + "/files/" + h);
    EXPECT_EQ(readFile(dest() + "/manifest.json"), oneBytes);
    const Outcome r = tool({"push", out(), dest()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("0 new objects")) << r.out.toStdString();
    EXPECT_EQ(readFile(dest() + "/manifest.json"), readFile(out() + "/manifest.json"));
}

TEST_F(Release, PruneKeepsWhatKeptBuildsNeedAndNothingYoung) {
    for (int n = 1; n <= 3; ++n) {
        publishBuild(n);
        ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    }
    const Manifest three = *decodeManifest(readFile(dest() + "/manifest.json"));
    const Manifest two = *decodeManifest(readFile(dest() + "/manifests/2.json"));
    const Manifest one = *decodeManifest(readFile(dest() + "/manifests/1.json"));
    // What only build 1 names.
    QStringList onlyOne;
    for (const QString& h : publish::History::objectsOf(one))
        if (!publish::History::objectsOf(two).contains(h) && !publish::History::objectsOf(three).contains(h)) onlyOne.append(h);
    const int before = static_cast<int>(destObjects().size());

    // Everything was current within the grace: nothing goes.
    Outcome r = tool({"prune", dest(), "--keep", "1"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(destObjects().size(), before);
    EXPECT_TRUE(r.out.contains("kept builds 1, 2, 3")) << r.out.toStdString();

    // A week on: a dry run lists, and changes nothing.
    age(8 * 86400);
    r = tool({"prune", dest(), "--keep", "2", "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("would remove %1 objects").arg(onlyOne.size()))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("grace: 7 days")) << r.out.toStdString();
    EXPECT_EQ(destObjects().size(), before);

    // Keep 2: build 1's own objects go, with its history entry.
    r = tool({"prune", dest(), "--keep", "2"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("dropped builds 1")) << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(dest() + "/manifests/1.json"));
    for (const QString& h : publish::History::objectsOf(three)) EXPECT_TRUE(QFile::exists(dest() + "/files/" + h));
    EXPECT_EQ(destObjects().size(), before - onlyOne.size());
    for (const QString& h : std::as_const(onlyOne)) EXPECT_FALSE(QFile::exists(dest() + "/files/" + h));

    // An object no build names but newer than the grace stays.
    writeFile(dest() + "/files/" + QString(64, 'f'), "an object a push in progress brought");
    r = tool({"prune", dest(), "--keep", "1"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(dest() + "/files/" + QString(64, 'f')));
    for (const QString& h : publish::History::objectsOf(three)) EXPECT_TRUE(QFile::exists(dest() + "/files/" + h));
}

TEST_F(Release, ReportGivesTheLaunchersFigures) {
    const Manifest one = publishBuild(1);
    publishBuild(2);
    const Manifest three = publishBuild(3);
    const Outcome r = tool({"report", out(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(o.value("build").toInteger(), 3);
    const QJsonArray from = o.value("from").toArray();
    ASSERT_EQ(from.size(), 2);
    EXPECT_EQ(from[0].toObject().value("build").toInteger(), 2);
    const QJsonObject fromOne = from[1].toObject();
    EXPECT_EQ(fromOne.value("bytes").toInteger(), updateCost(one, three).bytes);
    EXPECT_EQ(fromOne.value("added").toInteger(), 1);
    EXPECT_EQ(fromOne.value("changed").toInteger(), 1);
    EXPECT_EQ(fromOne.value("removed").toInteger(), 1);
    EXPECT_EQ(o.value("fresh_install_bytes").toInteger(), updateCost(std::nullopt, three).bytes);
    const Outcome table = tool({"report", out()});
    EXPECT_TRUE(table.out.startsWith("build 3 (1.3), for players on:")) << table.out.toStdString();
}

TEST_F(Release, RollbackRenamesAnOlderBuildUpward) {
    const Manifest one = publishBuild(1);
    publishBuild(2);
    Outcome r = tool({"rollback", out(), "--to", "1", "--build", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("not above build 2")) << r.err.toStdString();
    r = tool({"rollback", out(), "--to", "1", "--build", "3"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    Manifest three = *decodeManifest(readFile(out() + "/manifest.json"));
    EXPECT_EQ(three.build, 3);
    three.build = 1;
    EXPECT_EQ(three, one);
    EXPECT_EQ(readFile(out() + "/manifests/3.json"), readFile(out() + "/manifest.json"));
    // Its objects must all be there.
    QFile::remove(out() + "/files/" + publish::History::objectsOf(one).first());
    r = tool({"rollback", out(), "--to", "1", "--build", "4"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("lacks")) << r.err.toStdString();
}

// rclone's own words, and what to do, when it cannot reach DEST.
TEST_F(Release, RcloneFailuresSayWhatToDo) {
    publishBuild(1);
    const Outcome r = tool({"push", out(), "no-such-remote:bucket"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("rclone could not")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("no-such-remote")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("rclone")) << r.err.toStdString();
}

}  // namespace

namespace {

// The daemon that carries out a command's calls is the publisher's alone: no
// other local user can read its password or reach it on the way, and a proxy
// the environment names never sees its calls.
TEST_F(Release, RcloneDaemonKeepsItsCredentialsToItself) {
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
    int proxied = 0;
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] { ++proxied; });
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    const QByteArray saved[3] = {qgetenv("http_proxy"), qgetenv("HTTP_PROXY"), qgetenv("all_proxy")};
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) qputenv(name, proxyUrl);

    publishBuild(1);
    {
        const publish::Remote remote(dest());
        remote.upload(out(), {"manifest.json"}, publish::cacheNever);
        ASSERT_TRUE(remote.read("manifest.json").has_value());
        const QList<pid_t> daemons = childrenNamed(getpid(), "rclone");
        ASSERT_EQ(daemons.size(), 1);
        const QStringList args = commandLineOf(daemons.first());
        ASSERT_FALSE(args.isEmpty());
        for (const QString& a : args) {
            EXPECT_FALSE(a.contains("rc-pass") || a.contains("rc-user")) << a.toStdString();
            EXPECT_FALSE(a.contains("RCLONE_RC")) << a.toStdString();
        }
        QString password;
        for (const QString& v : environmentOf(daemons.first()))
            if (v.startsWith("RCLONE_RC_PASS=")) password = v.mid(15);
        EXPECT_GE(password.size(), 32);
        for (const QString& a : args) EXPECT_FALSE(a.contains(password));

        // Its one port answers a call without the credentials with 401.
        const QList<int> ports = listeningPorts(daemons.first());
        ASSERT_EQ(ports.size(), 1);
        const ProgramRun anonymous = runProgram("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                                         "-X", "POST", QStringLiteral("http://127.0.0.1:%1/rc/noop").arg(ports.first())});
        EXPECT_EQ(anonymous.out, "401");
    }
    for (int i = 0; i < 3; ++i) qputenv(std::array{"http_proxy", "HTTP_PROXY", "all_proxy"}[i], saved[i]);
    QCoreApplication::processEvents();
    EXPECT_EQ(proxied, 0);
}

}  // namespace

namespace {

// What a hostile DEST can put in front of the engineer: a manifest whose
// version retitles the terminal and colours it, a remote whose name rclone
// echoes back. Every command prints it as visible escapes.
struct Printed {
    const char* why;
    enum Command { reportTable, reportJson, pushSummary, rcloneFailure } command;
};
KORVEX_PRINTS_WHY(Printed)

class HostileText : public Release, public ::testing::WithParamInterface<Printed> {};

TEST_P(HostileText, IsPrintedAsVisibleEscapes) {
    const QByteArray hostile = "2\x1b]0;TITLE\x07\x1b[31m\xe2\x80\xae";  // ends in U+202E
    publishBuild(1);
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    // DEST's current build as a hostile store serves it.
    QByteArray json = readFile(dest() + "/manifest.json");
    json.replace("\"version\":\"1.1\"", "\"version\":\"" + QByteArray(hostile).replace("\x1b", "\\u001b").replace("\x07", "\\u0007") + "\"");
    ASSERT_TRUE(decodeManifest(json).has_value());
    writeFile(dest() + "/manifest.json", json);
    writeFile(dest() + "/manifests/1.json", json);
    publishBuild(2);

    Outcome r{};
    switch (GetParam().command) {
    case Printed::reportTable: r = tool({"report", dest()}); break;
    case Printed::reportJson: r = tool({"report", dest(), "--json"}); break;
    case Printed::pushSummary: r = tool({"push", out(), dest()}); break;
    case Printed::rcloneFailure: r = tool({"push", out(), QString::fromUtf8("no-such\x1b]0;TITLE\x07remote:bucket")}); break;
    }
    const QString all = r.out + r.err;
    EXPECT_FALSE(all.contains(QChar(0x1b)) || all.contains(QChar(0x07)) || all.contains(QChar(0x202e))) << all.toStdString();
    EXPECT_TRUE(all.contains("x1b]0;TITLE")) << all.toStdString();  // shown, as an escape
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileText,
    ::testing::Values(Printed{"the report's table", Printed::reportTable},
                      Printed{"the report for a CI system", Printed::reportJson},
                      Printed{"the push's summary of the build it replaces", Printed::pushSummary},
                      Printed{"rclone echoing a remote's name", Printed::rcloneFailure}),
    caseName<::testing::TestParamInfo<Printed>>);

}  // namespace

// With smaller forms: a push sends every form, document and patch a build
// names; the report gives what players fetch raw and with forms; a prune
// keeps what the kept builds (and their documents) name and nothing else;
// a rollback makes no object.
TEST_F(Release, FormsArePushedKeptReportedAndRolledBackWithoutNewObjects) {
    for (int n = 1; n <= 3; ++n) {
        publishBuild(n, {}, true);
        ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    }
    const Manifest two = *decodeManifest(readFile(dest() + "/manifests/2.json"));
    const Manifest three = *decodeManifest(readFile(dest() + "/manifest.json"));
    const QList<PatchDocument> docs = publish::patchDocumentsIn(out(), three);
    ASSERT_EQ(docs.size(), 2);  // for the players of builds 2 and 1
    const QStringList named = publish::History::objectsOf(three, docs);
    for (const QString& h : named) EXPECT_TRUE(QFile::exists(dest() + "/files/" + h)) << h.toStdString();

    // The report, from DEST: raw, and with forms as a launcher takes them.
    const auto r = tool({"report", dest(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject fromTwo = QJsonDocument::fromJson(r.out.toUtf8()).object().value("from").toArray()[0].toObject();
    EXPECT_EQ(fromTwo.value("build").toInteger(), 2);
    std::optional<std::pair<PatchDocument, qint64>> forTwo;
    for (const PatchSet& p : three.patches)
        if (p.from == 2) forTwo.emplace(*decodePatchDocument(readFile(out() + "/files/" + p.h)), p.s);
    ASSERT_TRUE(forTwo);
    const UpdateCost cost = updateCost(two, three, forTwo);
    EXPECT_EQ(fromTwo.value("bytes").toInteger(), cost.bytes);
    EXPECT_EQ(fromTwo.value("bytes_with_forms").toInteger(), cost.fetched + cost.documentBytes);
    EXPECT_LT(cost.fetched, cost.bytes);

    // A prune to the current build, a week on: everything build 3 names stays.
    age(8 * 86400);
    const auto pruned = tool({"prune", dest(), "--keep", "1"});
    ASSERT_EQ(pruned.code, 0) << pruned.err.toStdString();
    QStringList left = destObjects();
    QStringList expected = named;
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);

    // A rollback to build 2's content: no object is made, and no patch is named.
    const QStringList before = QDir(out() + "/files").entryList(QDir::Files);
    ASSERT_EQ(tool({"rollback", out(), "--to", "2", "--build", "4"}).code, 0);
    EXPECT_EQ(QDir(out() + "/files").entryList(QDir::Files), before);
    const Manifest four = *decodeManifest(readFile(out() + "/manifest.json"));
    EXPECT_TRUE(four.patches.isEmpty());
    EXPECT_EQ(four.files, two.files);
}

// A push never makes a build below DEST's current one current: neither one
// after another nor two at once (the lower one, slowed, ending last).
TEST_F(Release, PushNeverTakesPlayersBack) {
    auto publishInto = [&](int n, qint64 bigBytes) {
        const QString b = env.path() + QStringLiteral("/g%1/Game.app").arg(n);
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        writeFile(b + "/big.bin", randomBytes(bigBytes, 40 + static_cast<quint32>(n)));
        publish::Options o = releaseOf(b, env.path() + QStringLiteral("/o%1").arg(n), n);
        publish::publish(o);
        return o.outDir;
    };
    const QString o1 = publishInto(1, 1000), o2 = publishInto(2, 1000);
    ASSERT_EQ(tool({"push", o2, dest()}).code, 0);
    auto r = tool({"push", o1, dest()});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.err.contains("build 2") && r.err.contains("build 1")) << r.err.toStdString();
    EXPECT_EQ(readFile(dest() + "/manifest.json"), readFile(o2 + "/manifest.json"));
    // The same build again, as after a push cut short, is fine.
    r = tool({"push", o2, dest()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();

    // Build 3, slowed, is still sending when build 4 is pushed and done.
    const QString o3 = publishInto(3, 6 << 20), o4 = publishInto(4, 1000);
    QProcess slow;
    QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
    vars.insert("RCLONE_BWLIMIT", "2M");
    slow.setProcessEnvironment(vars);
    slow.start(KORVEX_PUBLISH_BIN, {"push", o3, dest()});
    const QString big3 = dest() + "/files/" + decodeManifest(readFile(o3 + "/manifest.json"))->files.value(1).h;
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(big3); }, std::chrono::seconds(60)));
    r = tool({"push", o4, dest()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    ASSERT_TRUE(slow.waitForFinished(120'000));
    const QString said = QString::fromUtf8(slow.readAllStandardError());
    EXPECT_NE(slow.exitCode(), 0) << said.toStdString();
    EXPECT_TRUE(said.contains("build 4") && said.contains("build 3") && said.contains("another push")) << said.toStdString();
    EXPECT_EQ(readFile(dest() + "/manifest.json"), readFile(o4 + "/manifest.json"));
}

namespace {

// A push beside a prune: build 1 has x.bin, build 2 drops it, build 3 brings
// the same bytes back with a large new file. The push of build 3 finds x.bin
// still at DEST and does not send it; whatever happens to it meanwhile,
// manifest.json never names an object that is not there.
struct Beside {
    const char* why;
    enum Meanwhile { prune, objectGoes, objectGoesForGood } meanwhile;
    bool pushes;
};
KORVEX_PRINTS_WHY(Beside)

class PushBeside : public Release, public ::testing::WithParamInterface<Beside> {};

TEST_P(PushBeside, ManifestNamesOnlyObjectsThatAreThere) {
    const QByteArray x = randomBytes(100'000, 31);
    auto publishFiles = [&](int n, const QMap<QString, QByteArray>& files) {
        const QString b = env.path() + QStringLiteral("/p%1/Game.app").arg(n);
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        for (auto it = files.cbegin(); it != files.cend(); ++it) writeFile(b + "/" + it.key(), it.value());
        publish::Options o = releaseOf(b, out(), n);
        publish::publish(o);
    };
    publishFiles(1, {{"x.bin", x}});
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    publishFiles(2, {{"y.bin", "y"}});
    ASSERT_EQ(tool({"push", out(), dest()}).code, 0);
    age(2 * 86400);  // build 1 stopped being current long ago
    const QByteArray two = readFile(dest() + "/manifest.json");
    const QByteArray big = randomBytes(6 << 20, 32);
    publishFiles(3, {{"x.bin", x}, {"big.bin", big}});
    const QString object = dest() + "/files/" + sha(x);
    ASSERT_TRUE(QFile::exists(object));

    // The push, slowed so that the rest happens while its objects go.
    QProcess pushing;
    QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
    vars.insert("RCLONE_BWLIMIT", "2M");
    pushing.setProcessEnvironment(vars);
    pushing.start(KORVEX_PUBLISH_BIN, {"push", out(), dest()});
    // Once its new object is on its way.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(dest() + "/files/" + sha(big)); }, std::chrono::seconds(60)));
    switch (GetParam().meanwhile) {
    case Beside::prune: {
        const Outcome pruned = tool({"prune", dest(), "--keep", "1", "--grace", "30s"});
        EXPECT_EQ(pruned.code, 0) << pruned.err.toStdString();
        EXPECT_TRUE(pruned.out.contains("kept builds 2, 3")) << pruned.out.toStdString();
        break;
    }
    case Beside::objectGoesForGood: QFile::remove(out() + "/files/" + sha(x)); [[fallthrough]];
    case Beside::objectGoes: ASSERT_TRUE(QFile::remove(object)); break;
    }
    ASSERT_TRUE(pushing.waitForFinished(120'000));
    EXPECT_EQ(pushing.exitCode() == 0, GetParam().pushes) << pushing.readAllStandardError().toStdString();
    const Manifest now = *decodeManifest(readFile(dest() + "/manifest.json"));
    for (const QString& h : publish::History::objectsOf(now))
        EXPECT_EQ(QFileInfo(dest() + "/files/" + h).size(), QFileInfo(out() + "/files/" + h).size()) << h.toStdString();
    if (GetParam().pushes) EXPECT_EQ(now.build, 3);
    else EXPECT_EQ(readFile(dest() + "/manifest.json"), two);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PushBeside,
    ::testing::Values(
        // The history entry went first: the prune keeps build 3, and x.bin with it.
        Beside{"a prune while the objects go", Beside::prune, true},
        // As a prune that planned before the entry arrived would leave it.
        Beside{"the reused object goes meanwhile: sent again", Beside::objectGoes, true},
        Beside{"the reused object goes and cannot be sent: the build is not made current", Beside::objectGoesForGood, false}),
    caseName<::testing::TestParamInfo<Beside>>);

}  // namespace
