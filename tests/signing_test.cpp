// Signed updates: with a public key set, a manifest counts only with a valid
// signature of its exact bytes and never rolls the game back; without one,
// nothing changes. Keys made by the publisher and by openssl alike.
#include "cdc/signature.h"
#include "model/accepted_build.h"
#include "host/files.h"
#include "publish/publisher.h"

#include "support/launcher.h"
#include "support/release.h"
#include "support/nginx.h"
#include "support/updater_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace korvex;
using namespace korvex::test;

namespace {

QString runProgramOutput(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    if (code) *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

class Signing : public UpdaterFixture {
public:
    QString key() const { return env.path() + "/key.pem"; }
    QString publicKey;
    Signing() { publicKey = Ed25519::hex(publish::generateKey(key())); }
    // Publishes a build signed with the key.
    Manifest publishSigned(const QString& folder, qint64 build, const QString& signKey) {
        publish::Options o = releaseOf(folder, srv(), build);
        o.app = "Game.app";
        o.signKey = signKey;
        return publishRelease(o);
    }
    QString signatureOf(const QByteArray& manifest) const { return srv() + "/signatures/" + sha(manifest); }
};

TEST_F(Signing, SignedBuildInstallsAndTheSignatureComesFirst) {
    const QString b = makeBuild("b", {{"a", "1"}, {"b", "2"}});
    publishSigned(b, 5, key());
    const QByteArray manifest = readFile(srv() + "/manifest.json");
    EXPECT_EQ(readFile(signatureOf(manifest)).size(), 64);
    u->setPublicKey(publicKey);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    EXPECT_EQ(server->log().mid(0, 4), QStringList({"GET /manifest.json", "END /manifest.json",
                                                    "GET /signatures/" + sha(manifest), "END /signatures/" + sha(manifest)}));
}

struct Refusal {
    const char* why;
    std::function<void(Signing&)> arrange;
    QString refusal;
};
KORVEX_PRINTS_WHY(Refusal)

class Refusals : public Signing, public ::testing::WithParamInterface<Refusal> {};

// Each ends as an unusable server, says why, and fetches no file.
TEST_P(Refusals, EndAsAnUnusableServer) {
    const QString b = makeBuild("b", {{"a", "1"}});
    publishSigned(b, 5, key());
    u->setPublicKey(publicKey);
    GetParam().arrange(*this);
    server->resetCounters();
    runToEnd(*u);
    const bool gamePresent = QFile::exists(env.root() + "/installed.json");
    EXPECT_EQ(u->phase(), gamePresent ? Phase::offline : Phase::failed);
    // The refusal is where the player reads it; the usual text follows it.
    EXPECT_EQ(u->status(), GetParam().refusal);
    EXPECT_EQ(u->detail(), gamePresent ? texts::refusedPlayable : texts::refusedNothingInstalled);
    for (const QString& line : server->log()) EXPECT_FALSE(line.contains("/files/")) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"manifest changed after signing", [](Signing& t) {
            const QByteArray m = readFile(t.srv() + "/manifest.json");
            const QByteArray sig = readFile(t.signatureOf(m));
            QByteArray changed = m;
            changed.replace("\"version\":\"5\"", "\"version\":\"6\"");
            t.serveRaw(changed);
            writeFile(t.signatureOf(changed), sig);  // the old signature under the new name
        }, texts::badSignature},
        Refusal{"no signature", [](Signing& t) { host::removeItem(t.srv() + "/signatures"); }, texts::badSignature},
        Refusal{"signature cut short", [](Signing& t) {
            const QString s = t.signatureOf(readFile(t.srv() + "/manifest.json"));
            writeFile(s, readFile(s).left(63));
        }, texts::badSignature},
        Refusal{"signature one byte too long", [](Signing& t) {
            const QString s = t.signatureOf(readFile(t.srv() + "/manifest.json"));
            writeFile(s, readFile(s) + "x");
        }, texts::badSignature},
        Refusal{"signed with another key", [](Signing& t) {
            const QString other = t.env.path() + "/other.pem";
            publish::generateKey(other);
            const QByteArray m = readFile(t.srv() + "/manifest.json");
            writeFile(t.signatureOf(m), publish::readPrivateKey(other).sign(m));
        }, texts::badSignature},
        Refusal{"key setting too short", [](Signing& t) { t.u->setPublicKey(t.publicKey.left(63)); }, texts::badPublicKey},
        Refusal{"key setting not hex", [](Signing& t) { t.u->setPublicKey(QString(64, 'g')); }, texts::badPublicKey},
        Refusal{"an older build than installed", [](Signing& t) {
            const QString b = t.makeBuild("b", {{"a", "1"}});
            Manifest newer = t.publishSigned(b, 5, t.key());
            newer.build = 6;
            t.install(b, newer);
        }, texts::olderBuild},
        // The first manifest of build 5 installed, then a hotfix signed under
        // the same number: replaying the first must not restore its files.
        Refusal{"same build number, other manifest than the one installed", [](Signing& t) {
            runToEnd(*t.u);
            ASSERT_EQ(t.u->phase(), Phase::ready);
            t.publishSigned(t.makeBuild("hotfix", {{"a", "2"}}), 5, t.key());
        }, texts::olderBuild},
        // Installed by a launcher that kept no digest: the record decides.
        Refusal{"same build number, other record, no digest kept", [](Signing& t) {
            const QString b = t.makeBuild("b", {{"a", "1"}});
            t.install(b, *decodeManifest(readFile(t.srv() + "/manifest.json")));
            t.publishSigned(t.makeBuild("hotfix", {{"a", "2"}}), 5, t.key());
        }, texts::olderBuild}),
    caseName<::testing::TestParamInfo<Refusal>>);

// A newer build with nothing to fetch is acted on all the same: it becomes
// the floor, and its predecessor's manifest cannot be replayed after it.
TEST_F(Signing, BuildActedOnWithNothingToFetchIsTheFloor) {
    const QString b = makeBuild("b", {{"a", "1"}});
    publishSigned(b, 5, key());
    const QByteArray five = readFile(srv() + "/manifest.json");
    u->setPublicKey(publicKey);
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(decodeAccepted(readFile(env.root() + "/accepted.json")), (AcceptedBuild{5, sha(five)}));
    // The same manifest again is fine.
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);

    publishSigned(b, 6, key());  // the same files under a new number
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(decodeAccepted(readFile(env.root() + "/accepted.json"))->build, 6);
    EXPECT_EQ(decodeManifest(readFile(env.root() + "/installed.json"))->build, 5);  // the record is left as it was

    serveRaw(five);  // its signature is still on the server
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::offline);
    EXPECT_EQ(u->status(), texts::olderBuild);
}

// The rule itself: below either floor, or the same number with other contents.
TEST(Rollback, IsAnOlderBuildOrTheSameBuildWithOtherContents) {
    Manifest five;
    five.version = "5";
    five.build = 5;
    five.app = "G";
    Manifest fiveOther = five;
    fiveOther.version = "5b";
    Manifest six = five;
    six.build = 6;
    const QString d5(64, '5'), d5b(64, 'b'), d6(64, '6');
    struct Case {
        const char* why;
        const Manifest& server;
        QString digest;
        std::optional<Manifest> installed;
        std::optional<AcceptedBuild> accepted;
        bool rollback;
    } cases[] = {
        {"nothing installed, nothing accepted", five, d5, std::nullopt, std::nullopt, false},
        {"newer than both", six, d6, five, AcceptedBuild{5, d5}, false},
        {"older than installed", five, d5, six, std::nullopt, true},
        {"older than accepted, with an older record", five, d5, std::nullopt, AcceptedBuild{6, d6}, true},
        {"same build, same digest", five, d5, five, AcceptedBuild{5, d5}, false},
        {"same build, other digest", fiveOther, d5b, five, AcceptedBuild{5, d5}, true},
        {"same build, same record, no digest kept", five, d5, five, std::nullopt, false},
        {"same build, other record, no digest kept", fiveOther, d5b, five, std::nullopt, true},
        {"accepted above the record, same as accepted", six, d6, five, AcceptedBuild{6, d6}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isRollback(c.server, c.digest, c.installed, c.accepted), c.rollback) << c.why;
    EXPECT_EQ(advancedTo(six, d6, AcceptedBuild{5, d5}), (AcceptedBuild{6, d6}));
    EXPECT_EQ(advancedTo(five, d5, AcceptedBuild{5, d5}), std::nullopt);
    EXPECT_EQ(advancedTo(five, d5, std::nullopt), (AcceptedBuild{5, d5}));
    EXPECT_EQ(decodeAccepted(encodeAccepted(AcceptedBuild{7, d6})), (AcceptedBuild{7, d6}));
    EXPECT_EQ(decodeAccepted(R"({"build":7,"manifest":"../x"})"), std::nullopt);
    EXPECT_EQ(decodeAccepted(R"({"build":"7","manifest":")" + d6.toLatin1() + R"("})"), std::nullopt);
}

TEST_F(Signing, EqualBuildIsFineAndNoKeyMeansNoSignature) {
    const QString b = makeBuild("b", {{"a", "1"}});
    const Manifest m = publishSigned(b, 5, key());
    install(b, m);
    u->setPublicKey(publicKey);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);

    // Signing off: an unsigned server works as ever, and no signature is asked for.
    host::removeItem(srv() + "/signatures");
    u = std::make_unique<Updater>();
    u->setServerBase(server->url());
    u->setPublicKey(QString());
    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->log(), QStringList({"GET /manifest.json", "END /manifest.json"}));
}

// Keys and signatures made with the openssl command line are accepted.
TEST_F(Signing, OpensslKeysAndSignaturesWork) {
    const QString pem = env.path() + "/openssl.pem";
    ASSERT_EQ(QProcess::execute("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem}), 0);
    QFile::setPermissions(pem, QFile::ReadOwner | QFile::WriteOwner);
    const QString b = makeBuild("b", {{"a", "1"}});
    publishSigned(b, 5, QString());  // unsigned: openssl signs it
    const QByteArray m = readFile(srv() + "/manifest.json");
    QDir().mkpath(srv() + "/signatures");
    ASSERT_EQ(QProcess::execute("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", srv() + "/manifest.json",
                                            "-out", signatureOf(m)}),
              0);
    int code = 0;
    const QString pub = runProgramOutput(KORVEX_PUBLISH_BIN, {"--public-key", pem}, &code).trimmed();
    ASSERT_EQ(code, 0);
    u->setPublicKey(pub);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    // And the publisher's signatures verify with openssl.
    publishSigned(b, 6, pem);
    const QByteArray m6 = readFile(srv() + "/manifest.json");
    QProcess verify;
    verify.start("openssl", {"pkeyutl", "-verify", "-rawin", "-inkey", pem, "-in", srv() + "/manifest.json", "-sigfile", signatureOf(m6)});
    verify.waitForFinished();
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardOutput().toStdString();
}

// No output of the publisher ever shows the private key, in PEM or raw.
TEST_F(Signing, PrivateKeyNeverAppearsInAnyOutput) {
    const QString pem = env.path() + "/secret.pem";
    QStringList outputs;
    int code = 0;
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {"--generate-key", pem}, &code);
    ASSERT_EQ(code, 0);
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {"--generate-key", pem});  // refused: exists
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {"--public-key", pem});
    const QString b = makeBuild("b", {{"a", "1"}});
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {b, env.path() + "/out", "--version", "1", "--build", "1", "--sign-key", pem});
    QFile::setPermissions(pem, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {b, env.path() + "/out", "--version", "1", "--build", "1", "--sign-key", pem}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(outputs.last().contains("can be read by others")) << outputs.last().toStdString();
    writeFile(env.path() + "/broken.pem", readFile(pem).left(60));
    QFile::setPermissions(env.path() + "/broken.pem", QFile::ReadOwner);
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {"--public-key", env.path() + "/broken.pem"});

    const QByteArray text = readFile(pem);
    QStringList secrets;
    for (const QByteArray& line : text.split('\n'))
        if (!line.startsWith("-----") && line.size() > 8) secrets << QString::fromLatin1(line) << QString::fromLatin1(line.left(20));
    QProcess raw;
    raw.start("sh", {"-c", "openssl pkey -in '" + pem + "' -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"});
    raw.waitForFinished();
    secrets << QString::fromLatin1(raw.readAllStandardOutput()).trimmed();
    ASSERT_EQ(secrets.last().size(), 64);
    for (const QString& out : outputs)
        for (const QString& secret : secrets) EXPECT_FALSE(out.contains(secret, Qt::CaseInsensitive)) << out.toStdString();
}

// The whole flow with the real programs and nginx: signed publish, install,
// update; then a tampered manifest on the server is refused.
TEST(SigningEndToEnd, SignedInstallAndUpdate) {
    TempEnv env;
    const QString key = env.path() + "/key.pem";
    const QString pub = runProgramOutput(KORVEX_PUBLISH_BIN, {"--generate-key", key}).trimmed();
    ASSERT_EQ(pub.size(), 64);
    const QString srv = env.path() + "/srv";
    const QString b = env.path() + "/build";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/a.bin", randomBytes(100'000, 1));
    int code = 0;
    runProgramOutput(KORVEX_PUBLISH_BIN, {b, srv, "--version", "1", "--build", "1", "--app", "Game.app", "--sign-key", key}, &code);
    ASSERT_EQ(code, 0);
    Nginx nginx(srv);
    ASSERT_TRUE(nginx.running());
    auto launch = [&](int* exit) {
        const Outcome o = runHeadless(nginx.url(), {}, {{"KORVEX_UPDATE_PUBLIC_KEY", pub}});
        *exit = o.code;
        return o.lines;
    };
    launch(&code);
    EXPECT_EQ(code, 0);
    writeFile(b + "/data/a.bin", randomBytes(100'000, 2));
    runProgramOutput(KORVEX_PUBLISH_BIN, {b, srv, "--version", "2", "--build", "2", "--app", "Game.app", "--sign-key", key}, &code);
    QStringList lines = launch(&code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lines.contains("Скачиваем обновление 2 (сборка 2)…"));
    EXPECT_EQ(readFile(env.root() + "/game/Game.app/data/a.bin"), readFile(b + "/data/a.bin"));

    QByteArray manifest = readFile(srv + "/manifest.json");
    manifest.replace("\"build\":2", "\"build\":3");
    writeFile(srv + "/manifest.json", manifest);
    lines = launch(&code);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({texts::badSignature, texts::refusedPlayable}));
}

}  // namespace
