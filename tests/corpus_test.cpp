// Every input of the fuzzers' seed corpora, crashes they once found included,
// replayed with the fuzzers' own checks as ordinary tests.
#include "host/unzip.h"
#include "model/manifest.h"
#include "model/manifest_check.h"
#include "model/freshness.h"
#include "model/game_move.h"
#include "model/keys.h"
#include "model/player_settings.h"

#include "support/helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

QStringList corpus(const QString& target) {
    QStringList files;
    QDirIterator it(QStringLiteral(KORVEX_SOURCE_DIR "/fuzz/corpus/") + target, QDir::Files);
    while (it.hasNext()) files.append(it.next());
    files.sort();
    return files;
}

TEST(Corpus, ManifestsDecodeCheckAndRoundTrip) {
    const QStringList files = corpus("manifest");
    ASSERT_FALSE(files.isEmpty());
    for (const QString& path : files) {
        SCOPED_TRACE(path.toStdString());
        const auto m = decodeManifest(readFile(path));
        if (!m) continue;
        const auto refusal =
            checkManifest(*m, CheckFolders{"/home/p/.local/share/Tessaravell/game", "/home/p/.local/share/Tessaravell/staging"});
        // The sound seeds pass; every other seed that decodes is one a run must refuse.
        const bool sound = path.endsWith("/sound") || path.endsWith("/empty");
        EXPECT_EQ(refusal.has_value(), !sound) << (refusal ? refusal->toStdString() : std::string("passed"));
        const auto again = decodeManifest(encodeManifest(*m));
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == *m);
    }
}

TEST(Corpus, PackagesUnpackInsideTheirFolderAndWithinLimits) {
    const QStringList files = corpus("unzip");
    ASSERT_FALSE(files.isEmpty());
    for (const QString& path : files) {
        SCOPED_TRACE(path.toStdString());
        TempEnv env;
        const QString folder = env.path() + "/unpack";
        QDir().mkpath(folder);
        const host::UnzipLimits limits{1 << 20, 256};
        const auto problem = host::unzipMemory(readFile(path), folder, limits);
        EXPECT_EQ(QDir(env.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList({"data", "tmp", "unpack"}));
        qint64 bytes = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (!it.fileInfo().isSymLink()) bytes += it.fileInfo().size();
        }
        if (!problem) {
            EXPECT_LE(bytes, limits.maxBytes);
        }
        // Found by fuzzing: a declared size with no data behind it made a
        // sparse file as large as the header said.
        if (path.endsWith("crash-declared-size-hole")) {
            EXPECT_TRUE(problem);
        }
        if (path.endsWith("/sound")) {
            EXPECT_FALSE(problem) << problem->toStdString();
        }
    }
}

// The trust fuzzer's seeds: its first byte picks the reader; what a reader
// takes writes back as itself, and a refused seed is refused.
TEST(Corpus, TrustDocumentsRoundTrip) {
    const QStringList files = corpus("trust");
    ASSERT_FALSE(files.isEmpty());
    for (const QString& path : files) {
        SCOPED_TRACE(path.toStdString());
        const QByteArray all = readFile(path);
        ASSERT_FALSE(all.isEmpty());
        const QByteArray bytes = all.mid(1);
        const bool refused = QFileInfo(path).fileName().contains("-");  // the seeds named for a fault
        switch (static_cast<unsigned char>(all[0]) % 5) {
        case 0: {
            const auto d = decodeKeys(bytes);
            EXPECT_EQ(d.has_value(), !refused);
            if (d) EXPECT_EQ(decodeKeys(encodeKeys(*d)), d);
            break;
        }
        case 1: {
            const auto f = decodeFreshness(bytes);
            EXPECT_EQ(f.has_value(), !refused);
            if (f) EXPECT_EQ(decodeFreshness(encodeFreshness(*f)), f);
            break;
        }
        case 2: EXPECT_EQ(decodeFreshnessSeen(bytes).has_value(), !refused); break;
        case 3: EXPECT_EQ(decodeMoveJournal(bytes).has_value(), !refused); break;
        default: {
            const PlayerSettings s = decodePlayerSettings(bytes);
            EXPECT_EQ(s.channel.isEmpty(), refused);
            EXPECT_EQ(decodePlayerSettings(encodePlayerSettings(s)), s);
        }
        }
    }
}

}  // namespace
