// Signed updates: with a public key set, a manifest counts only with a valid
// signature of its exact bytes and never rolls the game back; without one,
// nothing changes. Keys made by the publisher and by openssl alike.
#include "cdc/signature.h"
#include "model/accepted_build.h"
#include "model/player_settings.h"
#include "host/files.h"
#include "publish/freshness.h"
#include "publish/publisher.h"

#include "support/launcher.h"
#include "support/release.h"
#include "support/nginx.h"
#include "support/updater_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

using namespace korvex;
using namespace korvex::test;

namespace {

// Returns stdout followed by stderr, so a test sees messages wherever a program writes them, but
// not their order in time. Waits at most a minute; `code` may be left null when the exit code does
// not matter.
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
    // The server's freshness document, and one signed in its place.
    Freshness stamp() const { return *decodeFreshness(readFile(srv() + "/timestamp.json")); }
    // (At the top, where the default channel's is, whatever channel it names.)
    void serveStamp(const Freshness& f, const QString& signKey) {
        const QByteArray json = encodeFreshness(f);
        writeFile(signatureOf(json), publish::readPrivateKey(signKey).sign(json));
        writeFile(srv() + "/timestamp.json", json);
    }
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
    // A newer keys document looked for (none here), the freshness document and
    // its signature, then the manifest it names (the build's history entry)
    // and its signature, then files.
    const QByteArray stamp = readFile(srv() + "/timestamp.json");
    EXPECT_EQ(server->log().mid(0, 10),
              QStringList({"GET /keys/1.json", "END /keys/1.json", "GET /timestamp.json", "END /timestamp.json",
                           "GET /signatures/" + sha(stamp), "END /signatures/" + sha(stamp),
                           "GET /manifests/5.json", "END /manifests/5.json", "GET /signatures/" + sha(manifest),
                           "END /signatures/" + sha(manifest)}));
}

// `arrange` spoils the server, the key setting or the installed state after build 5 has been
// published with a good signature and the right key set; `refusal` is the status text the next run
// has to end with.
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
        Refusal{"freshness document changed after signing", [](Signing& t) {
            const QByteArray m = readFile(t.srv() + "/timestamp.json");
            const QByteArray sig = readFile(t.signatureOf(m));
            QByteArray changed = m;
            changed.replace("\"version\":1", "\"version\":9");
            writeFile(t.srv() + "/timestamp.json", changed);
            writeFile(t.signatureOf(changed), sig);  // the old signature under the new name
        }, texts::badSignature},
        Refusal{"manifest changed after signing", [](Signing& t) {
            const QByteArray m = readFile(t.srv() + "/manifests/5.json");
            const QByteArray sig = readFile(t.signatureOf(m));
            QByteArray changed = m;
            changed.replace("\"version\":\"5\"", "\"version\":\"6\"");
            writeFile(t.srv() + "/manifests/5.json", changed);
            writeFile(t.signatureOf(changed), sig);
            Freshness f = t.stamp();  // named by a good document, so that the signature decides
            f.manifest = sha(changed);
            f.size = changed.size();
            t.serveStamp(f, t.key());
        }, texts::badSignature},
        Refusal{"freshness document for another game", [](Signing& t) {
            Freshness f = t.stamp();
            f.game = "Другая игра";
            t.serveStamp(f, t.key());
        }, texts::otherGameOrChannel},
        Refusal{"freshness document for another channel", [](Signing& t) {
            Freshness f = t.stamp();
            f.channel = "beta";
            t.serveStamp(f, t.key());
        }, texts::otherGameOrChannel},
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
    const QByteArray stampOfFive = readFile(srv() + "/timestamp.json");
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

    // Build 5's freshness document again (its signature is still on the
    // server): older than the one taken, a replay; and with that record
    // gone, the build floor refuses it all the same.
    writeFile(srv() + "/timestamp.json", stampOfFive);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::offline);
    EXPECT_TRUE(u->detail().contains("отметка свежести 1, а уже была 2")) << u->detail().toStdString();
    QFile::remove(env.root() + "/freshness.json");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::offline);
    EXPECT_EQ(u->status(), texts::olderBuild);
}

struct StaleCase {
    const char* why;
    std::function<QString(Signing&, qint64 now)> arrange;  // returns the detail expected
};
KORVEX_PRINTS_WHY(StaleCase)

class StaleServers : public Signing, public ::testing::WithParamInterface<StaleCase> {};

// A server whose signed data is out of date (or not there, or not agreeing)
// ends the run as an unusable one: the installed game stays playable, the
// detail line says what is wrong with the data, no file is fetched, and
// nothing is taken as damage. The time is the run's, from a clock of the test's.
TEST_P(StaleServers, LeaveTheGamePlayableAndSayWhy) {
    const qint64 now = 1'800'000'000;  // 2027-01-15
    u->setWallClock([now] { return now; });
    const QString b = makeBuild("b", {{"a", "1"}});
    const Manifest m = publishSigned(b, 5, key());
    install(b, m);
    u->setPublicKey(publicKey);
    Freshness good = stamp();
    good.issued = now - 3600;
    good.expires = now + 86400;
    serveStamp(good, key());
    const QString detail = GetParam().arrange(*this, now);
    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::offline) << u->status().toStdString();
    EXPECT_EQ(u->status(), texts::offline);
    EXPECT_EQ(u->detail(), detail);
    for (const QString& line : server->log()) EXPECT_FALSE(line.contains("/files/")) << line.toStdString();
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/damaged.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaleServers,
    ::testing::Values(
        StaleCase{"expired (a frozen mirror, or the player's clock ahead)", [](Signing& t, qint64 now) {
            Freshness f = t.stamp();
            f.expires = now - 60;
            t.serveStamp(f, t.key());
            return QString("Данные сервера обновлений устарели: они действительны до 15.01.2027 07:59 UTC, а на этом "
                           "компьютере 15.01.2027 08:00 UTC. Если здесь неверная дата, исправьте её.");
        }},
        StaleCase{"missing", [](Signing& t, qint64) {
            QFile::remove(t.srv() + "/timestamp.json");
            return texts::noFreshness;
        }},
        StaleCase{"dated in the future (the player's clock behind)", [](Signing& t, qint64 now) {
            Freshness f = t.stamp();
            f.issued = now + 3 * 86400;
            f.expires = now + 10 * 86400;
            t.serveStamp(f, t.key());
            return QString("Данные сервера обновлений выпущены 18.01.2027 08:00 UTC — позже, чем сейчас на этом компьютере "
                           "(15.01.2027 08:00 UTC). Проверьте дату и время.");
        }},
        StaleCase{"replayed: older than one taken before", [](Signing& t, qint64) {
            writeFile(t.env.root() + "/freshness.json", encodeFreshnessSeen(FreshnessSeen{t.stamp().version + 1, {}, {}}));
            return QString("Данные сервера обновлений устарели: отметка свежести %1, а уже была %2 (зеркало или кэш отстаёт).")
                .arg(t.stamp().version)
                .arg(t.stamp().version + 1);
        }},
        StaleCase{"a manifest the document does not name", [](Signing& t, qint64) {
            Freshness f = t.stamp();
            f.manifest = sha("another manifest");
            t.serveStamp(f, t.key());
            return texts::manifestNotNamed;
        }}),
    caseName<::testing::TestParamInfo<StaleCase>>);

// `refresh` re-signs the freshness document of DEST's current build, one
// version up, without a new build; a launcher then takes it as before.
TEST_F(Signing, RefreshReSignsTheFreshnessDocument) {
    const QString b = makeBuild("b", {{"a", "1"}});
    publishSigned(b, 5, key());
    const Freshness before = stamp();
    int code = 0;
    const QString out = runProgramOutput(KORVEX_PUBLISH_BIN, {"refresh", srv(), "--sign-key", key(), "--expires-in", "2d"}, &code);
    ASSERT_EQ(code, 0) << out.toStdString();
    const Freshness after = stamp();
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.manifest, before.manifest);
    EXPECT_NEAR(static_cast<double>(after.expires - after.issued), 2 * 86400.0, 1);
    EXPECT_TRUE(Ed25519::verify(*Ed25519::parsePublicKey(publicKey), readFile(srv() + "/timestamp.json"),
                                readFile(signatureOf(readFile(srv() + "/timestamp.json")))));
    u->setPublicKey(publicKey);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);

    // Nothing to refresh where no build was pushed; a duration needs its unit.
    const QString empty = env.path() + "/empty";
    QDir().mkpath(empty);
    runProgramOutput(KORVEX_PUBLISH_BIN, {"refresh", empty, "--sign-key", key()}, &code);
    EXPECT_EQ(code, 1);
    runProgramOutput(KORVEX_PUBLISH_BIN, {"refresh", srv(), "--sign-key", key(), "--expires-in", "7"}, &code);
    EXPECT_EQ(code, 64);
}

struct RotationCase {
    const char* why;
    // Makes the server's keys documents and publishes build 5 (or more) under them.
    std::function<void(Signing&, const QString& keys)> arrange;
    int walk;              // the keys documents a run follows, at most
    QString firstStatus;   // after the first run
    Phase last;            // after a second run
    qint64 keptVersion;    // the keys document the data folder keeps then
};
KORVEX_PRINTS_WHY(RotationCase)

class Rotations : public Signing, public ::testing::WithParamInterface<RotationCase> {
public:
    // korvex-publish keys ... with the private keys in `keys`.
    void keysTool(const QStringList& args) {
        int code = 0;
        const QString out = runProgramOutput(KORVEX_PUBLISH_BIN, QStringList{"keys"} + args, &code);
        ASSERT_EQ(code, 0) << out.toStdString();
    }
    Manifest publishWith(const QString& manifestKey, const QString& freshnessKey, qint64 build) {
        publish::Options o = releaseOf(makeBuild("b", {{"a", QByteArray::number(build)}}), srv(), build);
        o.app = "Game.app";
        o.signKey = manifestKey;
        o.freshnessKey = freshnessKey;
        o.replaceBuild = true;
        return publishRelease(o);
    }
};

// A launcher built with one key walks the keys documents the server offers,
// each signed by a threshold of the keys before it and of its own, and then
// takes only what the newest names; what does not follow is not trusted.
TEST_P(Rotations, AreWalkedFromTheBuiltInKey) {
    const RotationCase& c = GetParam();
    const QString keys = env.path() + "/private";
    u->setPublicKey(publicKey);
    Limits limits;
    limits.keysWalk = c.walk;
    u->setLimits(limits);
    c.arrange(*this, keys);
    runToEnd(*u);
    EXPECT_EQ(u->status(), c.firstStatus) << u->detail().toStdString();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), c.last) << u->status().toStdString() << " " << u->detail().toStdString();
    if (c.keptVersion > 0) {
        EXPECT_EQ(readFile(env.root() + "/keys.json"), readFile(srv() + "/keys/" + QString::number(c.keptVersion) + ".json"));
    } else {
        EXPECT_FALSE(QFileInfo::exists(env.root() + "/keys.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rotations,
    ::testing::Values(
        RotationCase{"walked over three versions: the newest keys sign", [](Signing& s, const QString& keys) {
            auto& t = static_cast<Rotations&>(s);
            t.keysTool({"init", t.srv(), "--private", keys, "--sign-key", t.key()});
            t.keysTool({"rotate", t.srv(), "--private", keys, "--role", "manifest"});
            t.keysTool({"rotate", t.srv(), "--private", keys, "--role", "freshness"});
            t.publishWith(keys + "/manifest-2.pem", keys + "/freshness-3.pem", 5);
        }, 64, texts::ready, Phase::ready, 3},
        RotationCase{"one signed by too few keys (not by the key before it)", [](Signing& s, const QString& keys) {
            auto& t = static_cast<Rotations&>(s);
            t.keysTool({"init", t.srv(), "--private", keys, "--sign-key", t.key()});
            const QString sig = t.signatureOf(readFile(t.srv() + "/keys/1.json"));
            writeFile(sig, readFile(sig).mid(64));  // its own signature alone
            t.publishWith(keys + "/manifest-1.pem", keys + "/freshness-1.pem", 5);
        }, 64, texts::badSignature, Phase::failed, 0},
        RotationCase{"one skipping a version", [](Signing& s, const QString& keys) {
            auto& t = static_cast<Rotations&>(s);
            t.keysTool({"init", t.srv(), "--private", keys, "--sign-key", t.key()});
            t.keysTool({"rotate", t.srv(), "--private", keys, "--role", "manifest"});
            QFile::remove(t.srv() + "/keys/1.json");
            t.publishWith(keys + "/manifest-2.pem", keys + "/freshness-1.pem", 5);
        }, 64, texts::badSignature, Phase::failed, 0},
        RotationCase{"more than a run walks: the next run goes on", [](Signing& s, const QString& keys) {
            auto& t = static_cast<Rotations&>(s);
            t.keysTool({"init", t.srv(), "--private", keys, "--sign-key", t.key()});
            t.keysTool({"rotate", t.srv(), "--private", keys, "--role", "manifest"});
            t.keysTool({"rotate", t.srv(), "--private", keys, "--role", "manifest"});
            t.publishWith(keys + "/manifest-3.pem", keys + "/freshness-1.pem", 5);
        }, 2, texts::badSignature, Phase::ready, 3},
        // A stolen key numbered a build as high as it goes, and a launcher
        // took it; the studio's new manifest key undoes that floor.
        RotationCase{"a fast-forward undone by a rotation", [](Signing& s, const QString& keys) {
            auto& t = static_cast<Rotations&>(s);
            t.publishWith(t.key(), QString(), std::numeric_limits<qint64>::max());
            runToEnd(*t.u);
            ASSERT_EQ(t.u->phase(), Phase::ready);
            t.keysTool({"init", t.srv(), "--private", keys, "--sign-key", t.key()});
            t.publishWith(keys + "/manifest-1.pem", keys + "/freshness-1.pem", 6);
        }, 64, texts::ready, Phase::ready, 1}),
    caseName<::testing::TestParamInfo<RotationCase>>);

// A launcher rebuilt with a new key (every documents key lost) starts from
// that key again, not from the keys document an older launcher walked to.
TEST_F(Signing, ANewBuiltInKeyStartsAWalkOfItsOwn) {
    const QString keys = env.path() + "/private";
    int code = 0;
    runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "init", srv(), "--private", keys, "--sign-key", key()}, &code);
    ASSERT_EQ(code, 0);
    publish::Options o = releaseOf(makeBuild("b", {{"a", "1"}}), srv(), 5);
    o.app = "Game.app";
    o.signKey = keys + "/manifest-1.pem";
    o.freshnessKey = keys + "/freshness-1.pem";
    publishRelease(o);
    u->setPublicKey(publicKey);
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    ASSERT_TRUE(QFileInfo::exists(env.root() + "/keys.json"));
    // A new server signed by a new launcher's key alone.
    host::removeItem(srv());
    const QString fresh = env.path() + "/fresh.pem";
    const QString freshPublic = Ed25519::hex(publish::generateKey(fresh));
    publishSigned(makeBuild("c", {{"a", "2"}}), 6, fresh);
    u->setPublicKey(freshPublic);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->detail().toStdString();
    EXPECT_EQ(readFile(bundle() + "/a"), "2");
}

// The keys commands keep private keys off the server, for their owner alone,
// never written over; `show` lists every version's roles.
TEST_F(Signing, KeysCommandsKeepPrivateKeysPrivate) {
    int code = 0;
    const QString keys = env.path() + "/private";
    runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "init", srv(), "--private", srv() + "/keys-private", "--sign-key", key()}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(QFileInfo::exists(srv() + "/keys/1.json"));
    EXPECT_FALSE(QFileInfo::exists(srv() + "/keys-private"));
    const QString made = runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "init", srv(), "--private", keys, "--sign-key", key()}, &code);
    ASSERT_EQ(code, 0) << made.toStdString();
    EXPECT_EQ(QFileInfo(keys).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    for (const QString& name : QDir(keys).entryList(QDir::Files)) {
        EXPECT_EQ(QFileInfo(keys + "/" + name).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions()) << name.toStdString();
        EXPECT_FALSE(made.contains(readFile(keys + "/" + name))) << "a private key printed";
    }
    // Again: refused, nothing written over.
    const QByteArray manifestKey = readFile(keys + "/manifest-1.pem");
    runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "init", srv(), "--private", keys, "--sign-key", key()}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(readFile(keys + "/manifest-1.pem"), manifestKey);
    runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "rotate", srv(), "--private", keys, "--role", "manifest"}, &code);
    ASSERT_EQ(code, 0);
    const QString shown = runProgramOutput(KORVEX_PUBLISH_BIN, {"keys", "show", srv()}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown.contains("version 1") && shown.contains("version 2")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(Ed25519::hex(publish::readPrivateKey(keys + "/manifest-2.pem").publicKey()).toLower())) << shown.toStdString();
}

// One signed server, two channels: a launcher follows the one chosen, and a
// switch either way installs that channel's build, a lower one too (as an
// update, said as a switch, never refused as a rollback).
TEST_F(Signing, SwitchesChannelsBothWays) {
    const QString stableBuild = makeBuild("stable", {{"a", "stable"}});
    publishSigned(stableBuild, 5, key());
    publish::Options beta = releaseOf(makeBuild("beta", {{"a", "beta"}}), srv(), 7);
    beta.app = "Game.app";
    beta.signKey = key();
    beta.channel = "beta";
    publishRelease(beta);
    EXPECT_TRUE(QFileInfo::exists(srv() + "/channels/beta/timestamp.json"));
    u->setPublicKey(publicKey);
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(readFile(bundle() + "/a"), "stable");

    Recorder rec(*u);
    u->chooseChannel("beta");  // kept, and looked for at once
    ASSERT_TRUE(spinUntil([&] { return u->isRunning(); }));
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->detail().toStdString();
    EXPECT_EQ(readFile(bundle() + "/a"), "beta");
    EXPECT_TRUE(rec.statuses().contains("Переходим на канал «beta»: версия 7 (сборка 7)…")) << rec.statuses().join('\n').toStdString();

    u->chooseChannel("stable");  // build 5, below the installed 7
    ASSERT_TRUE(spinUntil([&] { return u->isRunning(); }));
    ASSERT_TRUE(spinUntil([&] { return !u->isRunning(); }));
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->detail().toStdString();
    EXPECT_EQ(readFile(bundle() + "/a"), "stable");
    EXPECT_TRUE(rec.statuses().contains("Переходим на канал «stable»: версия 5 (сборка 5)…")) << rec.statuses().join('\n').toStdString();
    EXPECT_EQ(decodePlayerSettings(readFile(env.root() + "/settings.json")).channel, "stable");
}

// The rule itself: below either floor, or the same number with other contents.
TEST(Rollback, IsAnOlderBuildOrTheSameBuildWithOtherContents) {
    Manifest five;
    five.version = "5";
    five.build = 5;
    five.app = "G";
    Manifest fiveOther = five;
    // A different version text is enough to make two manifests of build 5 unequal, which the rows
    // without a digest depend on.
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
    // A build below the installed or the accepted one is a rollback. At an equal number the
    // accepted digest decides if there is one, else the installed record does. In the last row
    // build 6 is above the record's 5 and equals the accepted 6 with the same d6, so it passes;
    // d5b against an accepted d5 does not.
    for (const Case& c : cases) EXPECT_EQ(isRollback(c.server, c.digest, c.installed, c.accepted), c.rollback) << c.why;
    EXPECT_EQ(advancedTo(six, d6, AcceptedBuild{5, d5}), (AcceptedBuild{6, d6}));
    EXPECT_EQ(advancedTo(five, d5, AcceptedBuild{5, d5}), std::nullopt);
    EXPECT_EQ(advancedTo(five, d5, std::nullopt), (AcceptedBuild{5, d5}));
    EXPECT_EQ(decodeAccepted(encodeAccepted(AcceptedBuild{7, d6})), (AcceptedBuild{7, d6}));
    // Both texts are refused whole: the first because "../x" is no digest, the second because the
    // build is a string, although its digest is well formed.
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
    // And its freshness document, signed the same way.
    const QByteArray stamp = encodeFreshness(publish::nextFreshness(std::nullopt, m, 5, QDateTime::currentSecsSinceEpoch(), 3600));
    writeFile(srv() + "/timestamp.json", stamp);
    ASSERT_EQ(QProcess::execute("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", srv() + "/timestamp.json",
                                            "-out", signatureOf(stamp)}),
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
    // A key file cut short makes parsing fail while part of the key text is still in it, so the
    // error message has something it could leak. Owner-only permissions keep the file's mode from
    // being the cause of the refusal.
    writeFile(env.path() + "/broken.pem", readFile(pem).left(60));
    QFile::setPermissions(env.path() + "/broken.pem", QFile::ReadOwner);
    outputs << runProgramOutput(KORVEX_PUBLISH_BIN, {"--public-key", env.path() + "/broken.pem"});

    const QByteArray text = readFile(pem);
    QStringList secrets;
    // Takes the base64 lines of the PEM, plus their first 20 characters to catch output that shows
    // a line cut short. Lines of up to 8 characters are left out, as they could turn up by chance.
    for (const QByteArray& line : text.split('\n'))
        if (!line.startsWith("-----") && line.size() > 8) secrets << QString::fromLatin1(line) << QString::fromLatin1(line.left(20));
    QProcess raw;
    // The DER form of an Ed25519 private key ends with its 32 raw bytes; od prints them as 64 hex
    // digits, the other form in which the key might show.
    raw.start("sh", {"-c", "openssl pkey -in '" + pem + "' -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"});
    raw.waitForFinished();
    secrets << QString::fromLatin1(raw.readAllStandardOutput()).trimmed();
    // If the pipeline failed the secret would be empty, and an empty string is contained in every
    // output.
    ASSERT_EQ(secrets.last().size(), 64);
    for (const QString& out : outputs)
        for (const QString& secret : secrets) EXPECT_FALSE(out.contains(secret, Qt::CaseInsensitive)) << out.toStdString();
}

// The whole flow with the real programs and nginx: signed publish, install,
// update; then a tampered freshness document on the server is refused.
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

    QByteArray stamp = readFile(srv + "/timestamp.json");
    stamp.replace("\"build\":2", "\"build\":3");
    writeFile(srv + "/timestamp.json", stamp);
    lines = launch(&code);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({texts::badSignature, texts::refusedPlayable}));
}

}  // namespace
