// Several update bases: the manifest from the first that gives a trusted one,
// every object from whichever serves it, each base that fails an object set
// aside for that object. Real nginx instances and the real programs.
#include "model/manifest.h"

#include "support/helpers.h"
#include "support/launcher.h"
#include "support/nginx.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QProcess>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

TEST(Mirrors, EachObjectFromSomeBaseExactlyOnceAndNoUntrustedManifest) {
    TempEnv env;
    const QString key = env.path() + "/key.pem";
    ProgramRun made = runProgram(KORVEX_PUBLISH_BIN, {"--generate-key", key});
    const QString pub = made.out.trimmed();
    ASSERT_EQ(pub.size(), 64) << made.err.toStdString();
    const QString b = env.path() + "/build";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    for (int i = 0; i < 12; ++i) writeFile(b + QStringLiteral("/data/%1.bin").arg(i), randomBytes(50'000 + i, static_cast<quint32>(i)));
    writeFile(b + "/data/big.pak", randomBytes(12'000'000, 99));
    const QString complete = env.path() + "/complete";
    made = runProgram(KORVEX_PUBLISH_BIN, {b, complete, "--version", "1", "--build", "1", "--app", "Game.app",
                                           "--chunk-from", "4194304", "--sign-key", key});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();

    // One base lacks every other object (an edge the release has not reached
    // yet); one serves a manifest changed after signing.
    const QString half = env.path() + "/half", tampered = env.path() + "/tampered";
    for (const QString& copy : {half, tampered}) ASSERT_EQ(QProcess::execute("cp", {"-a", complete, copy}), 0);
    const QStringList objects = QDir(complete + "/files").entryList(QDir::Files, QDir::Name);
    ASSERT_GT(objects.size(), 20);
    for (int i = 0; i < objects.size(); i += 2) ASSERT_TRUE(QFile::remove(half + "/files/" + objects[i]));
    QByteArray manifest = readFile(tampered + "/manifest.json");
    manifest.replace("\"version\":\"1\"", "\"version\":\"9\"");
    writeFile(tampered + "/manifest.json", manifest);

    Nginx first(tampered), second(half), third(complete);
    ASSERT_TRUE(first.running() && second.running() && third.running());
    const QString bases = QStringList{first.url().toString(), closedPort().toString(), second.url().toString(),
                                      third.url().toString()}.join("  ");
    const Outcome o = runHeadless(QUrl(), {}, {{"KORVEX_UPDATE_URL", bases}, {"KORVEX_UPDATE_PUBLIC_KEY", pub}});
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.contains("Скачиваем игру…"));
    EXPECT_EQ(treeOf(env.root() + "/game/Game.app"), treeOf(b));
    EXPECT_EQ(readFile(env.root() + "/installed.json"), readFile(complete + "/manifest.json"));

    // Every object the install needed was sent whole exactly once, by one
    // base or another; the half base answered 404 for what it lacks.
    QMap<QString, int> whole;
    int notFound = 0;
    for (const Nginx* n : {&first, &second, &third})
        for (const QString& line : n->requests()) {
            const QStringList f = line.split(' ');
            if (!f[0].startsWith("/files/")) continue;
            const QString name = f[0].mid(7);
            if (f[1] == "404") ++notFound;
            if (f[1] == "200" && f[2].toLongLong() == QFileInfo(complete + "/files/" + name).size()) whole[name] += 1;
        }
    QSet<QString> needed;
    const Manifest m = *decodeManifest(readFile(complete + "/manifest.json"));
    for (const ManifestFile& f : m.files) {
        if (!f.c) needed.insert(f.h);
        else
            for (const auto& c : *f.c) needed.insert(c.h);
    }
    ASSERT_GT(needed.size(), 14);
    for (const QString& name : needed) EXPECT_EQ(whole.value(name), 1) << name.toStdString();
    EXPECT_EQ(whole.size(), needed.size());
    EXPECT_GE(notFound, 1);
    EXPECT_LE(notFound, objects.size() / 2 + 1);
}

}  // namespace
