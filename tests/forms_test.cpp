// Objects in their smaller forms: compressed frames and patches against what
// the player holds, published by the real publisher and taken by the real
// launcher from the in-process server; each falls back to the next way when
// it cannot serve, and whatever arrives is tested by the object's own digest.
#include "cdc/compress.h"
#include "cdc/digest.h"
#include "model/patches.h"
#include "publish/forms.h"
#include "publish/publisher.h"

#include "support/updater_fixture.h"
#include "support/release.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

constexpr qint64 MiB = 1 << 20;

// Text that compresses well, and bytes that do not.
QByteArray text(qsizetype n, int seed) {
    QByteArray out;
    for (int i = 0; out.size() < n; ++i) out += "line " + QByteArray::number(i * seed % 977) + " of the level script\n";
    return out.left(n);
}

class Forms : public UpdaterFixture {
public:
    // A 6 MiB pak of words (compressible, chunked), a script, a random blob.
    QByteArray pak = text(6 * MiB, 7);
    QString v1() {
        return makeBuild("v1", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", pak}, {"data/script.txt", text(400'000, 3)},
                                {"data/noise.bin", randomBytes(300'000, 5)}});
    }
    // The pak edited in a few places, the script changed.
    QString v2() {
        QByteArray edited = pak;
        for (qint64 at : {qint64(1 * MiB), qint64(3 * MiB + 12345), qint64(5 * MiB)}) edited.replace(at, 40, QByteArray(40, 'Q'));
        return makeBuild("v2", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", edited}, {"data/script.txt", text(400'000, 4)},
                                {"data/noise.bin", randomBytes(300'000, 5)}});
    }
    Manifest publishForms(const QString& folder, qint64 build) { return publish(folder, QString::number(build), build, 4 * MiB); }
    const ManifestFile& entry(const Manifest& m, const QString& p) {
        return *std::find_if(m.files.begin(), m.files.end(), [&](const ManifestFile& f) { return f.p == p; });
    }
    bool fetched(const QString& h) const { return server->hits("/files/" + h) > 0; }
    std::optional<PatchDocument> document(const Manifest& m, qint64 from) {
        for (const PatchSet& p : m.patches)
            if (p.from == from) return decodePatchDocument(readFile(srv() + "/files/" + p.h));
        return std::nullopt;
    }
    // Installs build 1 and publishes build 2 beside it.
    std::pair<Manifest, Manifest> installedOneServingTwo() {
        const QString one = v1();
        const Manifest m1 = publishForms(one, 1);
        runToEnd(*u);
        EXPECT_EQ(u->phase(), Phase::ready);
        const Manifest m2 = publishForms(v2(), 2);
        server->resetCounters();
        return {m1, m2};
    }
    void expectBuild(const QString& folder) {
        EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->logDetail().toStdString();
        EXPECT_EQ(treeOf(bundle()), treeOf(folder));
    }
};

// A fresh install: what compresses comes compressed, what does not comes as it is.
TEST_F(Forms, FreshInstallTakesCompressedFormsWhereThereAreSome) {
    const QString one = v1();
    const Manifest m = publishForms(one, 1);
    const ManifestFile& script = entry(m, "data/script.txt");
    const ManifestFile& noise = entry(m, "data/noise.bin");
    ASSERT_TRUE(script.z);
    EXPECT_LT(script.z->s, script.s / 4);
    EXPECT_FALSE(noise.z);  // random bytes: no form worth its request
    ASSERT_TRUE(isChunked(entry(m, "data/game.pak")));
    runToEnd(*u);
    expectBuild(one);
    EXPECT_TRUE(fetched(script.z->h));
    EXPECT_FALSE(fetched(script.h));
    EXPECT_TRUE(fetched(noise.h));
    for (const Chunk& c : *entry(m, "data/game.pak").c) {
        ASSERT_TRUE(c.z);
        EXPECT_TRUE(fetched(c.z->h));
        EXPECT_FALSE(fetched(c.h));
    }
    // Far less over the network than the build holds.
    EXPECT_LT(server->bodyBytesSent(), 3 * MiB);
}

// An update: changed chunks and files come as patches against what the
// player holds, and the document for its build is fetched once.
TEST_F(Forms, UpdateTakesPatchesAgainstWhatThePlayerHolds) {
    const auto [m1, m2] = installedOneServingTwo();
    ASSERT_EQ(m2.patches.size(), 1);
    const std::optional<PatchDocument> doc = document(m2, 1);
    ASSERT_TRUE(doc);
    ASSERT_FALSE(doc->patches.isEmpty());
    runToEnd(*u);
    expectBuild(builds() + "/v2");
    EXPECT_EQ(server->hits("/files/" + m2.patches.first().h), 1);
    for (const Patch& p : doc->patches) {
        EXPECT_TRUE(fetched(p.h)) << p.target.toStdString();
        EXPECT_FALSE(fetched(p.target));
    }
    EXPECT_LT(server->bodyBytesSent(), 64 << 10);
}

// Ways that cannot serve: each falls back to the next, costs no attempt
// (no retry is shown), and the build installs.
struct Fallback {
    const char* why;
    enum What { formMissing, formWrongBytes, patchMissing, patchWrongBytes, documentMissing, referenceDamaged } what;
};
KORVEX_PRINTS_WHY(Fallback)

class FormFallbacks : public Forms, public ::testing::WithParamInterface<Fallback> {};

TEST_P(FormFallbacks, TakeTheNextWay) {
    const Fallback& c = GetParam();
    const auto [m1, m2] = installedOneServingTwo();
    const std::optional<PatchDocument> doc = document(m2, 1);
    ASSERT_TRUE(doc);
    const Patch& patch = doc->patches.first();
    QString expectedWay;  // what the object then comes as
    switch (c.what) {
    case Fallback::formMissing:
    case Fallback::formWrongBytes: {
        // The script, updated, is patched; a fresh player would take its form. Here both go.
        for (const Patch& p : doc->patches) server->fail("/files/" + p.h, Fault::answer(404));
        const ManifestFile& script = entry(m2, "data/script.txt");
        ASSERT_TRUE(script.z);
        server->fail("/files/" + script.z->h, c.what == Fallback::formMissing ? Fault::answer(404) : Fault::sending(QByteArray(script.z->s, 'x')));
        expectedWay = script.h;
        break;
    }
    case Fallback::patchMissing: server->fail("/files/" + patch.h, Fault::answer(404)); break;
    case Fallback::patchWrongBytes: server->fail("/files/" + patch.h, Fault::sending(QByteArray(patch.s, 'x'))); break;
    case Fallback::documentMissing: server->fail("/files/" + m2.patches.first().h, Fault::answer(404)); break;
    case Fallback::referenceDamaged: {
        // A reference chunk of the installed pak damaged behind the record's back.
        const QString path = bundle() + "/data/game.pak";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        for (qint64 at = 0; at < f.size(); at += 256 << 10) {
            f.seek(at);
            f.write("damage");
        }
        break;
    }
    }
    Recorder rec(*u);
    runToEnd(*u);
    expectBuild(builds() + "/v2");
    for (const QString& d : rec.details()) EXPECT_FALSE(d.startsWith("Повтор")) << d.toStdString();
    if (!expectedWay.isEmpty()) {
        EXPECT_TRUE(fetched(expectedWay));
    }
    if (c.what == Fallback::patchMissing || c.what == Fallback::patchWrongBytes) {
        EXPECT_TRUE(fetched(patch.target) || std::any_of(m2.files.begin(), m2.files.end(), [&](const ManifestFile& f) {
                        return f.c && std::any_of(f.c->begin(), f.c->end(), [&](const Chunk& ch) { return ch.h == patch.target && ch.z && fetched(ch.z->h); });
                    }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormFallbacks,
    ::testing::Values(Fallback{"a compressed form missing (404)", Fallback::formMissing},
                      Fallback{"a compressed form with wrong bytes", Fallback::formWrongBytes},
                      Fallback{"a patch missing", Fallback::patchMissing},
                      Fallback{"a patch with wrong bytes", Fallback::patchWrongBytes},
                      Fallback{"the patch document missing", Fallback::documentMissing},
                      // The reference is tested before use: the chunk comes another way.
                      Fallback{"a reference chunk damaged on disk", Fallback::referenceDamaged}),
    caseName<::testing::TestParamInfo<Fallback>>);

// The players of a build the server has no document for fetch none, and take
// the compressed forms.
TEST_F(Forms, PlayersOfAnotherBuildFetchNoDocument) {
    const auto [m1, m2] = installedOneServingTwo();
    QString three = makeBuild("v3", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", pak}, {"data/script.txt", text(400'000, 9)},
                                     {"data/noise.bin", randomBytes(300'000, 5)}});
    // Build 3 patches from build 2 only: the player is on build 1.
    publish::Options o = releaseOf(three, srv(), 3, "3");
    o.chunkFrom = 4 * MiB;
    o.app = "Game.app";
    o.forms.patchBuilds = 1;
    const Manifest m3 = publishRelease(o);
    ASSERT_EQ(m3.patches.size(), 1);
    EXPECT_EQ(m3.patches.first().from, 2);
    runToEnd(*u);
    expectBuild(three);
    EXPECT_EQ(server->hits("/files/" + m3.patches.first().h), 0);
    EXPECT_TRUE(fetched(entry(m3, "data/script.txt").z->h));
}

// A hostile server: forms that are not the object, whatever their digests say.
struct Hostile {
    const char* why;
    enum What { bomb, shortFrame, twoFrames, referenceTooLarge } what;
};
KORVEX_PRINTS_WHY(Hostile)

class HostileForms : public Forms, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileForms, AreRefusedAndTheObjectTaken) {
    const Hostile& c = GetParam();
    const QString one = v1();
    Manifest m = publishForms(one, 1);
    ManifestFile& script = *std::find_if(m.files.begin(), m.files.end(), [](const ManifestFile& f) { return f.p == "data/script.txt"; });
    QByteArray form;
    switch (c.what) {
    case Hostile::bomb: {
        // A frame of 64 MiB of zeros, a few kilobytes on the wire.
        const std::vector<std::uint8_t> zeros(64 * MiB, 0);
        const std::vector<std::uint8_t> frame = CDC::compress(zeros, 3);
        form = QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
        break;
    }
    case Hostile::shortFrame: {
        const QByteArray half = readFile(one + "/data/script.txt").left(1000);
        const std::vector<std::uint8_t> frame = CDC::compress(CDC::asBytes(half), 3);
        form = QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
        break;
    }
    case Hostile::twoFrames: {
        const QByteArray whole = readFile(one + "/data/script.txt");
        const std::vector<std::uint8_t> frame = CDC::compress(CDC::asBytes(whole), 3);
        form = QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
        form += form;  // the object, and then more
        break;
    }
    case Hostile::referenceTooLarge: {
        // The player is on build 0, whose script differs; build 1's document
        // for it asks for more reference than any launcher holds.
        const QString zero = makeBuild("v0", {{"AppRun", "#!/bin/sh\n"}, {"data/game.pak", pak}, {"data/script.txt", text(400'000, 11)},
                                              {"data/noise.bin", randomBytes(300'000, 5)}});
        Manifest old = publishForms(zero, 0);
        install(zero, old);
        PatchDocument d{0, m.build, {Patch{script.h, script.s, QString(64, 'e'), 10, {}}}};
        for (int i = 0; i < 5; ++i) d.patches.first().reference.append(PatchReference{QString(64, QLatin1Char('a' + i)), 4 * MiB});
        const QByteArray bytes = encodePatchDocument(d);
        writeFile(srv() + "/files/" + sha(bytes), bytes);
        m.patches = {PatchSet{0, sha(bytes), bytes.size()}};
        break;
    }
    }
    if (!form.isEmpty()) {
        writeFile(srv() + "/files/" + sha(form), form);
        script.z = Form{sha(form), form.size()};
    }
    serve(m);
    server->resetCounters();
    runToEnd(*u);
    expectBuild(one);
    if (c.what == Hostile::referenceTooLarge) {
        // The document is refused whole: the form serves, no patch is asked for.
        EXPECT_TRUE(fetched(script.z->h));
        EXPECT_FALSE(fetched(QString(64, 'e')));
    } else {
        EXPECT_TRUE(fetched(script.h));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileForms,
    ::testing::Values(Hostile{"a frame that decodes to 64 MiB", Hostile::bomb},
                      Hostile{"a frame that decodes to less than the object", Hostile::shortFrame},
                      Hostile{"a second frame after the object's", Hostile::twoFrames},
                      Hostile{"a patch whose reference is past the limit", Hostile::referenceTooLarge}),
    caseName<::testing::TestParamInfo<Hostile>>);

// A cut transfer of a form continues from what arrived, with Range, and no
// byte comes twice.
TEST_F(Forms, CutFormsContinueWhereTheyStopped) {
    server->setRanges(true);
    const auto [m1, m2] = installedOneServingTwo();
    const std::optional<PatchDocument> doc = document(m2, 1);
    ASSERT_TRUE(doc);
    const Patch& patch = *std::max_element(doc->patches.begin(), doc->patches.end(), [](const Patch& a, const Patch& b) { return a.s < b.s; });
    const ManifestFile& script = entry(m2, "data/script.txt");
    const QString cut = patch.target == script.h ? patch.h : patch.h;
    server->fail("/files/" + cut, Fault::cutShort().once());
    server->fail("/files/" + m2.patches.first().h, Fault::cutShort().once());
    runToEnd(*u);
    expectBuild(builds() + "/v2");
    EXPECT_EQ(server->hits("/files/" + cut), 2);
    EXPECT_TRUE(server->lastHead("/files/" + cut).contains("Range: bytes=")) << server->lastHead("/files/" + cut).toStdString();
    EXPECT_EQ(server->hits("/files/" + m2.patches.first().h), 2);
    EXPECT_FALSE(fetched(patch.target));
}

// The same for a compressed form, in a fresh install.
TEST_F(Forms, CutCompressedFormContinuesWhereItStopped) {
    server->setRanges(true);
    const QString one = v1();
    const Manifest m = publishForms(one, 1);
    const ManifestFile& script = entry(m, "data/script.txt");
    ASSERT_TRUE(script.z);
    server->fail("/files/" + script.z->h, Fault::cutShort().once());
    runToEnd(*u);
    expectBuild(one);
    EXPECT_EQ(server->hits("/files/" + script.z->h), 2);
    EXPECT_TRUE(server->lastHead("/files/" + script.z->h).contains("Range: bytes="));
    EXPECT_FALSE(fetched(script.h));
}

// While a smaller form arrives, the bar moves with it, and the amount is what
// comes over the network: the form's bytes, not the file's.
TEST_F(Forms, TheBarFollowsAFormAsItArrives) {
    // Hexadecimal text: a form half its size.
    const QString one = makeBuild("one", {{"AppRun", "#!/bin/sh\n"}, {"data/script.txt", randomBytes(200'000, 9).toHex()}});
    const Manifest m = publishForms(one, 1);
    const ManifestFile& script = entry(m, "data/script.txt");
    ASSERT_TRUE(script.z);
    server->fail("/files/" + script.z->h, Fault::drip(5, 8192));
    QList<double> whileArriving;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] {
        if (u->phase() == Phase::downloading && server->hits("/files/" + script.z->h) > 0) whileArriving.append(u->progress());
    });
    runToEnd(*u);
    expectBuild(one);
    EXPECT_LT(script.z->s, script.s * 3 / 4);
    EXPECT_TRUE(std::any_of(whileArriving.begin(), whileArriving.end(), [](double p) { return p > 0.2 && p < 0.9; }));
    EXPECT_EQ(u->progressBytes(), script.z->s + entry(m, "AppRun").s);
}

// A manifest with forms, read by a launcher that knows none of the new keys:
// the objects are all there, and the build installs from them.
TEST_F(Forms, LaunchersThatKnowNoFormsStillInstall) {
    const QString one = v1();
    Manifest m = publishForms(one, 1);
    for (ManifestFile& f : m.files) {
        f.z.reset();
        if (f.c)
            for (Chunk& c : *f.c) c.z.reset();
    }
    m.patches.clear();
    serve(m);
    runToEnd(*u);
    expectBuild(one);
    EXPECT_TRUE(fetched(entry(m, "data/script.txt").h));
}

// The publisher makes each form once: a second publish of the same content
// into the same folder finds every one there.
TEST_F(Forms, PublishingAgainMakesNoFormTwice) {
    const QString one = v1();
    publishForms(one, 1);
    const QStringList before = QDir(srv() + "/files").entryList(QDir::Files);
    publish::Options o = releaseOf(one, srv(), 2, "2");
    o.chunkFrom = 4 * MiB;
    o.app = "Game.app";
    const publish::Summary s = publish::publish(o);
    EXPECT_EQ(s.formsMade, 0);
    EXPECT_GT(s.formsReused, 0);
    EXPECT_EQ(QDir(srv() + "/files").entryList(QDir::Files), before);
    const Manifest two = *decodeManifest(readFile(srv() + "/manifest.json"));
    EXPECT_EQ(entry(two, "data/script.txt").z, entry(*decodeManifest(readFile(srv() + "/manifests/1.json")), "data/script.txt").z);
}

}  // namespace
