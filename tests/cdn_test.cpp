// A release's whole road against a real object store behind a CDN: OpenStack
// Swift on loopback (scripts/swift-stack.sh) with nginx caching in front, the
// real publisher pushing through rclone's swift and s3 backends, and real
// launchers installing through the cache.
#include "cdc/signature.h"
#include "model/update_cost.h"
#include "publish/publisher.h"
#include "publish/release.h"

#include "support/helpers.h"
#include "support/launcher.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

using Outcome = ProgramRun;

// One object store and cache serve the whole suite through the static members, while keys,
// bundles, output and players live in each test's own env. An empty stack map is the sign that the
// store is not up, and skip then holds the reason.
class Cdn : public ::testing::Test {
public:
    static inline QTemporaryDir* stackDir = nullptr;
    static inline QMap<QString, QString> stack;
    static inline QString skip;

    static void SetUpTestSuite() {
        stackDir = new QTemporaryDir;
        QProcess p;
        p.start(QStringLiteral(KORVEX_SOURCE_DIR "/scripts/swift-stack.sh"), {"start", stackDir->path()});
        p.waitForFinished(120000);
        // Exit code 69 is the script's word for missing packages; another nonzero code is a failed
        // start. Both leave the map empty, so SetUp acts on them the same way.
        if (p.exitCode() == 69) {
            skip = "the object store's packages are not installed (scripts/install-deps.sh installs them): " +
                   QString::fromUtf8(p.readAllStandardError());
            return;
        }
        if (p.exitCode() != 0) {
            skip = "the object store did not start: " + QString::fromUtf8(p.readAllStandardError());
            return;
        }
        // Split at the first '=' only, so a value may hold more of them: "A=b=c" gives A the value
        // "b=c".
        for (const QByteArray& line : readFile(stackDir->path() + "/env").split('\n'))
            if (line.contains('=')) stack.insert(QString::fromUtf8(line.left(line.indexOf('='))), QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
    }
    static void TearDownTestSuite() {
        // Stopped before the folder is deleted, since the script finds the running stack by that
        // path.
        QProcess::execute(QStringLiteral(KORVEX_SOURCE_DIR "/scripts/swift-stack.sh"), {"stop", stackDir->path()});
        delete stackDir;
    }
    void SetUp() override {
        if (stack.isEmpty()) {
            // Where this variable is set, a store that did not start fails the test instead of
            // quietly skipping it.
            if (qEnvironmentVariableIsSet("KORVEX_REQUIRE_CDN")) FAIL() << skip.toStdString();
            GTEST_SKIP() << skip.toStdString();
        }
    }

    TempEnv env;
    QString out() const { return env.path() + "/out"; }
    QString key() const { return env.path() + "/key.pem"; }
    QString bundle(int n) const { return env.path() + QStringLiteral("/b%1/Game.app").arg(n); }
    QString player(const QString& name) const { return env.path() + "/players/" + name; }
    QString cdn() const { return stack.value("CDN_URL"); }
    QString swift() const { return stack.value("SWIFT_URL"); }

    Outcome tool(const QStringList& args, QMap<QString, QString> vars = {}) {
        // Inserted last, so the stack's own rclone configuration wins over one the caller passes.
        vars.insert("RCLONE_CONFIG", stack.value("RCLONE_CONFIG"));
        return runProgram(it_or(args.first()), args.mid(1), vars);
    }
    // Lets a test write "publish" for the built publisher; other names, such as rclone or curl,
    // pass through unchanged.
    static QString it_or(const QString& program) { return program == "publish" ? QStringLiteral(KORVEX_PUBLISH_BIN) : program; }

    // Makes build n, publishes it signed into out() and returns its manifest. The key file must
    // exist by then.
    Manifest publishBuild(int n) {
        QByteArray pak = randomBytes(6 << 20, 7);
        // The 6 MiB base has the same seed in every build, and only the 1 MiB starting at 2 MiB
        // depends on n (seed 71 for build 1, 72 for build 2). Two builds thus share 5 MiB of this
        // file, which gives an update something to reuse.
        pak.replace(2 << 20, 1 << 20, randomBytes(1 << 20, 70 + static_cast<quint32>(n)));
        writeFile(bundle(n) + "/data/game.pak", pak);
        // The name changes with n too, so build 2 has level2.dat and no level1.dat: an update must
        // add one file and drop another.
        writeFile(bundle(n) + QStringLiteral("/data/level%1.dat").arg(n), randomBytes(50'000, 700 + static_cast<quint32>(n)));
        writeFile(bundle(n) + "/AppRun", "#!/bin/sh\n", true);
        const Outcome r = tool({"publish", bundle(n), out(), "--version", QStringLiteral("1.%1").arg(n), "--build",
                                QString::number(n), "--chunk-from", "1048576", "--sign-key", key()});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        return *decodeManifest(readFile(out() + "/manifest.json"));
    }
    // A headless launcher with its own data folder, signing on.
    test::Outcome launch(const QString& who, const QString& publicKey) {
        // The data folder follows the player's name, so a second launch under the same name
        // updates the earlier install, and a new name starts from nothing.
        return runHeadless(QUrl(cdn()), {}, {{"XDG_DATA_HOME", player(who)}, {"KORVEX_UPDATE_PUBLIC_KEY", publicKey}});
    }
    QMap<QString, QByteArray> installedTree(const QString& who) const { return treeOf(player(who) + "/Tessaravell/game/Game.app"); }
    qint64 installedBuild(const QString& who) const {
        return decodeManifest(readFile(player(who) + "/Tessaravell/installed.json"))->build;
    }
    // Body bytes the CDN sent for objects since the log was last read.
    qint64 objectBytesServed() {
        const QList<QByteArray> lines = readFile(stackDir->path() + "/cdn.log").split('\n');
        qint64 sum = 0;
        // Manifest requests are left out; the third field of a log line, split at spaces, is its
        // byte count.
        for (qsizetype i = logSeen_; i < lines.size(); ++i)
            if (lines[i].contains("/files/")) sum += lines[i].split(' ').value(2).toLongLong();
        // The text after the last newline is an empty piece, not a line. Three finished lines
        // split into four pieces, so the next call starts at index 3, where the fourth line will
        // be.
        logSeen_ = lines.size() - 1;
        return sum;
    }
    QString header(const QString& url, const QByteArray& name) {
        const Outcome r = tool({"curl", "-sI", url});
        for (const QString& line : r.out.split("\r\n"))
            if (line.startsWith(name + ":", Qt::CaseInsensitive)) return line.section(':', 1).trimmed();
        // Without the header, the curl exit code and the status line come back instead, so a
        // failed comparison shows what the server answered.
        return QString::number(r.code) + " " + r.out.section("\r\n", 0, 0);
    }
    int status(const QString& url) { return tool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}).out.toInt(); }

private:
    qsizetype logSeen_ = 0;
};

TEST_F(Cdn, PushInstallUpdatePruneRollback) {
    // Writes the private key that publishBuild signs with, so it comes before the first build; the
    // launchers get the public half.
    const QString publicKey = Ed25519::hex(publish::generateKey(key()));

    // Build 1, pushed with rclone's swift backend, installs through the cache.
    const Manifest one = publishBuild(1);
    Outcome r = tool({"publish", "push", out(), "swift:" + stack.value("CONTAINER")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    test::Outcome o = launch("a", publicKey);
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(installedTree("a"), treeOf(bundle(1)));
    const QString anObject = publish::History::objectsOf(one).first();
    // An object is named by its digest, so its content cannot change under that name and may be
    // cached for a year (31536000 seconds is 365 days). The manifests are read anew because
    // manifest.json changes with each push.
    EXPECT_EQ(header(swift() + "files/" + anObject, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(swift() + "manifest.json", "Cache-Control"), "no-cache");
    EXPECT_EQ(header(swift() + "manifests/1.json", "Cache-Control"), "no-cache");

    // Build 2's push cut short after its objects: the launcher sees build 1, exactly.
    const Manifest two = publishBuild(2);
    QTemporaryFile list;
    ASSERT_TRUE(list.open());
    for (const QString& h : publish::History::objectsOf(two, publish::patchDocumentsIn(out(), two))) list.write(h.toLatin1() + '\n');
    // rclone opens the list by name, so lines still in this process's buffer would be missing from
    // it.
    list.flush();
    r = tool({"rclone", "copy", out() + "/files", "swift:" + stack.value("CONTAINER") + "/files", "--files-from-raw",
              list.fileName(), "--no-traverse"},
             {{"AWS_CA_BUNDLE", ""}});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The sum is dropped on purpose: the call moves the log position past the first install, so
    // the next one counts only the launch below.
    objectBytesServed();
    o = launch("a", publicKey);
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(installedBuild("a"), 1);
    EXPECT_EQ(installedTree("a"), treeOf(bundle(1)));
    // The manifest in the store still names build 1, which is installed, so no object is fetched.
    EXPECT_EQ(objectBytesServed(), 0);

    // Pushed again, now with the s3 backend (AWS_CA_BUNDLE set, as in many
    // environments): only the rest goes. The update fetches exactly what the
    // report says a player on build 1 downloads.
    QDir().mkpath(player("a-copy"));
    // Keeps a player on build 1, since "a" moves on to build 2 below; the copy is needed after the
    // prune.
    ASSERT_EQ(QProcess::execute("cp", {"-a", player("a") + "/.", player("a-copy")}), 0);
    r = tool({"publish", "push", out(), "s3:" + stack.value("CONTAINER")}, {{"AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt"}});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The copy above already took build 2's objects and patch documents, so the push has only the
    // manifests left to send.
    EXPECT_TRUE(r.out.contains("pushed build 2: 0 new objects")) << r.out.toStdString();
    const Outcome report = tool({"publish", "report", "swift:" + stack.value("CONTAINER"), "--json"});
    ASSERT_EQ(report.code, 0) << report.err.toStdString();
    const QJsonArray from = QJsonDocument::fromJson(report.out.toUtf8()).object().value("from").toArray();
    ASSERT_EQ(from.size(), 1);
    // In the smallest forms, as this launcher takes them.
    const qint64 reported = from[0].toObject().value("bytes_with_forms").toInteger();
    // The plain cost is checked against the model here; the cost with forms is checked below
    // against the bytes the cache really sent.
    EXPECT_EQ(from[0].toObject().value("bytes").toInteger(), updateCost(one, two).bytes);
    o = launch("a", publicKey);
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(installedTree("a"), treeOf(bundle(2)));
    EXPECT_EQ(objectBytesServed(), reported);

    // Pruned to the current build: build 1's own objects are gone; a fresh
    // install and a launcher still on build 1 both reach build 2.
    r = tool({"publish", "prune", "swift:" + stack.value("CONTAINER"), "--keep", "1", "--grace", "0"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Objects that build 2 names as well are passed over, for they must survive the prune. The
    // store is asked directly, since the cache could still answer for an object that is gone.
    for (const QString& h : publish::History::objectsOf(one))
        if (!publish::History::objectsOf(two).contains(h)) {
            EXPECT_EQ(status(swift() + "files/" + h), 404) << h.toStdString();
        }
    EXPECT_EQ(status(swift() + "manifests/1.json"), 404);
    o = launch("b", publicKey);
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(installedTree("b"), treeOf(bundle(2)));
    // This player's build is no longer in the store, so the update has to work from the installed
    // files and build 2's objects.
    o = launch("a-copy", publicKey);
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(installedTree("a-copy"), treeOf(bundle(2)));

    // Build 1's content again as build 3, signed: a signing launcher takes it.
    r = tool({"publish", "rollback", out(), "--to", "1", "--build", "3", "--sign-key", key()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Brings back build 1's own objects, which the prune removed from the store.
    r = tool({"publish", "push", out(), "swift:" + stack.value("CONTAINER")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    o = launch("a", publicKey);
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    // The number goes up from 2 to 3 while the tree returns to build 1's files.
    EXPECT_EQ(installedBuild("a"), 3);
    EXPECT_EQ(installedTree("a"), treeOf(bundle(1)));
}

}  // namespace

