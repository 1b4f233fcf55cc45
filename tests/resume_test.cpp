// Resuming an interrupted update: what the store keeps is tested again before
// it is used, partial downloads continue with Range requests, the store holds
// only what the update in progress names, and a checked game repairs itself.
#include "host/files.h"

#include "support/updater_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

using namespace korvex;
using namespace korvex::test;

namespace {

class Resume : public UpdaterFixture {
public:
    Resume() { QDir().mkpath(env.root() + "/staging"); }
    QString objects() const { return env.root() + "/objects"; }
    QString staged(const QString& h) const { return env.root() + "/staging/" + h; }
    // A chunked entry stored on the server, cut into the given pieces.
    ManifestFile chunked(const QString& p, const QList<QByteArray>& pieces) {
        QByteArray all;
        QList<Chunk> chunks;
        for (const QByteArray& piece : pieces) {
            all += piece;
            writeFile(srv() + "/files/" + sha(piece), piece);
            chunks.append(Chunk{sha(piece), piece.size()});
        }
        return ManifestFile{p, all.size(), sha(all), std::nullopt, chunks};
    }
    ManifestFile whole(const QString& p, const QByteArray& bytes) {
        writeFile(srv() + "/files/" + sha(bytes), bytes);
        return ManifestFile{p, bytes.size(), sha(bytes), std::nullopt, std::nullopt};
    }
};

struct StoredChunk {
    const char* why;
    std::function<QByteArray(const QByteArray& good)> stored;  // what the store holds for the second chunk
    int requests;                                             // for that chunk
};
KORVEX_PRINTS_WHY(StoredChunk)

class StoredChunks : public Resume, public ::testing::WithParamInterface<StoredChunk> {};

TEST_P(StoredChunks, AreTestedAgainBeforeTheyAreUsed) {
    const QByteArray second = randomBytes(300'000, 2);
    const ManifestFile f = chunked("big", {randomBytes(300'000, 1), second});
    // An empty stored object stands for none, the chunk whole in its partial download.
    const QByteArray stored = GetParam().stored(second);
    if (stored.isEmpty()) writeFile(objects() + "/" + f.c->at(1).h + ".partial", second);
    else writeFile(objects() + "/" + f.c->at(1).h, stored);
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(readFile(staged(f.h)), readFile(srv() + "/files/" + f.c->at(0).h) + second);
    EXPECT_EQ(server->hits("/files/" + f.c->at(1).h), GetParam().requests);
    EXPECT_EQ(server->hits("/files/" + f.c->at(0).h), 1);
    // A fetched chunk is written once, into its file: the store keeps a sound
    // object it held, and no copy of what was fetched.
    EXPECT_FALSE(QFile::exists(objects() + "/" + f.c->at(0).h));
    EXPECT_EQ(QFile::exists(objects() + "/" + f.c->at(1).h), GetParam().requests == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredChunks,
    ::testing::Values(
        StoredChunk{"a sound stored chunk saves its request", [](const QByteArray& good) { return good; }, 0},
        StoredChunk{"a damaged stored chunk is fetched again", [](const QByteArray& good) { QByteArray b = good; b[1000] = static_cast<char>(b[1000] ^ 1); return b; }, 1},
        StoredChunk{"a stored chunk cut short is fetched again", [](const QByteArray& good) { return good.left(1000); }, 1},
        StoredChunk{"a whole partial download is used", [](const QByteArray&) { return QByteArray(); }, 0}),
    caseName<::testing::TestParamInfo<StoredChunk>>);

// A chunk the file repeats is fetched for each occurrence, as without a store;
// the stored copy serves its first one only, so the count never depends on
// which request ends first, and the repeat leaves the stored copy alone.
TEST_F(Resume, StoredChunkServesTheFirstOfItsOccurrences) {
    const QByteArray a = randomBytes(300'000, 3);
    const ManifestFile f = chunked("big", {a, randomBytes(300'000, 4), a});
    writeFile(objects() + "/" + f.c->at(0).h, a);
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(readFile(staged(f.h)), a + readFile(srv() + "/files/" + f.c->at(1).h) + a);
    EXPECT_EQ(server->hits("/files/" + f.c->at(0).h), 1);
    EXPECT_EQ(readFile(objects() + "/" + f.c->at(0).h), a);
}

struct Partial {
    const char* why;
    bool ranges;                    // the server answers Range requests
    std::optional<Fault> fault;     // on the first request only
    bool damaged;                   // the partial download holds other bytes
    qint64 served;                  // body bytes the server sends in all (for a whole file, -1: the file once,
                                    // -2: the rest once)
    bool firstAttemptFails;
};
KORVEX_PRINTS_WHY(Partial)

class Partials : public Resume, public ::testing::WithParamInterface<Partial> {};

// A large whole file interrupted half way goes on from where it stopped.
TEST_P(Partials, ContinueFromWhereTheyStopped) {
    const Partial& c = GetParam();
    const QByteArray bytes = randomBytes(9'000'000, 3);
    const ManifestFile f = whole("big.bin", bytes);
    QByteArray half = bytes.left(4'000'000);
    if (c.damaged) half[100] = static_cast<char>(half[100] ^ 1);
    writeFile(objects() + "/" + f.h + ".partial", half);
    server->setRanges(c.ranges);
    if (c.fault) server->fail("/files/" + f.h, c.fault->once());
    server->resetCounters();
    const auto first = await(download(f, 0, f.s));
    EXPECT_EQ(first.has_value(), c.firstAttemptFails) << (first ? texts::describe(*first).toStdString() : "");
    if (first) {
        EXPECT_FALSE(await(download(f, 0, f.s)));
    }
    EXPECT_TRUE(readFile(staged(f.h)) == bytes);
    EXPECT_FALSE(QFile::exists(objects() + "/" + f.h + ".partial"));
    const qint64 served = c.served == -1 ? bytes.size() : c.served == -2 ? bytes.size() - half.size() : c.served;
    EXPECT_EQ(server->bodyBytesSent(), served);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Partials,
    ::testing::Values(
        Partial{"a 206 carries on", true, std::nullopt, false, -2, false},
        Partial{"a server without Range sends it whole", false, std::nullopt, false, -1, false},
        // Claims to start at 0 again: what is kept cannot be continued.
        Partial{"a 206 with a wrong Content-Range starts over",
                true, Fault::rawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-8999999/9000000\r\nContent-Length: 5\r\n\r\n"),
                false, 9'000'000, true},
        // The kept bytes are tested with the whole: a damaged start fails the
        // file once, and it is then fetched whole.
        Partial{"a damaged partial download is dropped", true, std::nullopt, true, 5'000'000 + 9'000'000, true}),
    caseName<::testing::TestParamInfo<Partial>>);


class PartialChunks : public Resume, public ::testing::WithParamInterface<Partial> {};

// What an interrupted fetch left of a chunk is continued, and tested with the
// rest: the store never makes a chunk the server did not send.
TEST_P(PartialChunks, AreContinuedAndTestedWithTheRest) {
    const Partial& c = GetParam();
    const QByteArray second = randomBytes(300'000, 12);
    const ManifestFile f = chunked("big", {randomBytes(300'000, 11), second});
    const QString h = f.c->at(1).h;
    QByteArray head = second.left(100'000);
    if (c.damaged) head[500] = static_cast<char>(head[500] ^ 1);
    writeFile(objects() + "/" + h + ".partial", head);
    server->setRanges(c.ranges);
    if (c.fault) server->fail("/files/" + h, c.fault->once());
    server->resetCounters();
    const auto first = await(download(f, 0, f.s));
    EXPECT_EQ(first.has_value(), c.firstAttemptFails) << (first ? texts::describe(*first).toStdString() : "");
    if (first) {
        EXPECT_EQ(texts::describe(*first), "часть файла повреждена");
        EXPECT_FALSE(await(download(f, 0, f.s)));
    }
    EXPECT_TRUE(readFile(staged(f.h)) == readFile(srv() + "/files/" + f.c->at(0).h) + second);
    EXPECT_EQ(server->bodyBytesSent() - 300'000, c.served);
    EXPECT_FALSE(QFile::exists(objects() + "/" + h));
    EXPECT_FALSE(QFile::exists(objects() + "/" + h + ".partial"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialChunks,
    ::testing::Values(
        Partial{"a 206 carries on", true, std::nullopt, false, 200'000, false},
        Partial{"a server without Range sends it whole", false, std::nullopt, false, 300'000, false},
        // A chunk that fails is asked again as a chunk: the file's attempt goes on.
        Partial{"a 206 with a wrong Content-Range is asked again whole",
                     true, Fault::rawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-299999/300000\r\nContent-Length: 5\r\n\r\n"),
                     false, 300'000, false},
        Partial{"a damaged partial chunk is asked again whole", true, std::nullopt, true, 200'000 + 300'000, false}),
    caseName<::testing::TestParamInfo<Partial>>);

struct LeftPart {
    const char* why;
    // Changes what the failed first pass left: the part file and its log.
    std::function<void(QByteArray& part, QByteArray& log)> change;
    // Body bytes of the second pass; -2: nothing is kept, the whole file
    // comes again.
    qint64 served;
};
KORVEX_PRINTS_WHY(LeftPart)

class LeftParts : public Resume, public ::testing::WithParamInterface<LeftPart> {};

// The log's count for piece i: after a header of 80 bytes, one 64-bit count per piece.
void setLogged(QByteArray& log, int i, qint64 n) { std::memcpy(log.data() + 80 + 8 * i, &n, 8); }

// An assembly that failed on its third chunk left the two before it in the
// part file; the next pass takes what is sound there, as its log says, and
// fetches only the rest.
TEST_P(LeftParts, NextPassTakesWhatIsSound) {
    const QList<QByteArray> pieces{randomBytes(300'000, 21), randomBytes(300'000, 22), randomBytes(300'000, 23)};
    const ManifestFile f = chunked("big", pieces);
    server->fail("/files/" + f.c->at(2).h, Fault::answer(404));
    const auto error = await(download(f, 0, f.s));
    ASSERT_TRUE(error);
    const QString part = staged(f.h) + ".part", log = part + ".pieces";
    ASSERT_EQ(readFile(part), pieces[0] + pieces[1]);
    QByteArray partBytes = readFile(part), logBytes = readFile(log);
    GetParam().change(partBytes, logBytes);
    writeFile(part, partBytes);
    writeFile(log, logBytes);

    server->clearFaults();
    server->setRanges(true);
    server->resetCounters();
    const auto second = await(download(f, 0, f.s));
    EXPECT_FALSE(second);
    EXPECT_EQ(server->bodyBytesSent(), GetParam().served == -2 ? 900'000 : GetParam().served);
    EXPECT_EQ(server->hits("/files/" + f.c->at(0).h), GetParam().served == -2 ? 1 : 0);
    EXPECT_TRUE(readFile(staged(f.h)) == pieces[0] + pieces[1] + pieces[2]);
    EXPECT_FALSE(QFile::exists(part));
    EXPECT_FALSE(QFile::exists(log));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftParts,
    ::testing::Values(
        LeftPart{"sound pieces are not fetched again", [](QByteArray&, QByteArray&) {}, 300'000},
        LeftPart{"a piece damaged in the part file is fetched again",
                 [](QByteArray& part, QByteArray&) { part[400'000] = static_cast<char>(part[400'000] ^ 1); }, 600'000},
        // The whole-file digest is taken from the pieces: bytes past them must not stay.
        LeftPart{"bytes past the last piece are cut off", [](QByteArray& part, QByteArray&) { part += "junk"; }, 300'000},
        LeftPart{"a piece the log counts beyond the part file's end is fetched again",
                 [](QByteArray& part, QByteArray&) { part.truncate(500'000); }, 600'000},
        // A kill leaves a chunk cut short: it goes on with a Range request.
        LeftPart{"a piece cut short is continued",
                 [](QByteArray& part, QByteArray& log) {
                     part.truncate(400'000);
                     setLogged(log, 1, 100'000);
                 },
                 200'000 + 300'000},
        // Its continuation fails the chunk's test: the chunk is asked again whole, in the same pass.
        LeftPart{"a piece cut short with damaged bytes is asked again whole",
                 [](QByteArray& part, QByteArray& log) {
                     part.truncate(400'000);
                     part[350'000] = static_cast<char>(part[350'000] ^ 1);
                     setLogged(log, 1, 100'000);
                 },
                 200'000 + 300'000 + 300'000},
        LeftPart{"a log of another chunk list counts for nothing",
                 [](QByteArray&, QByteArray& log) { log[20] = static_cast<char>(log[20] ^ 1); }, -2},
        LeftPart{"a log that cannot be read counts for nothing", [](QByteArray&, QByteArray& log) { log.truncate(50); },
                 -2}),
    caseName<::testing::TestParamInfo<LeftPart>>);

// The store holds only what the update in progress names, and nothing after
// it is installed.
TEST_F(Resume, StoreHoldsOnlyWhatTheUpdateNeeds) {
    const QString b = makeBuild("b", {{"a.bin", randomBytes(2'000'000, 4)}, {"small", "x"}});
    const Manifest m = publish(b, "1", 1, 1'000'000);
    const ManifestFile& a = m.files[0];
    ASSERT_TRUE(a.c);
    // Left by an interrupted run: one chunk this update names, one it does
    // not, and a staged file of an older build.
    const QByteArray chunk = readFile(srv() + "/files/" + a.c->at(0).h);
    writeFile(objects() + "/" + a.c->at(0).h, chunk);
    writeFile(objects() + "/" + QString(64, 'e'), "stale");
    writeFile(staged(QString(64, 'f')), "stale");
    server->resetCounters();
    Recorder rec(*u);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->hits("/files/" + a.c->at(0).h), 0);  // taken from the store
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    EXPECT_FALSE(QFileInfo::exists(objects()));
    EXPECT_FALSE(QFileInfo::exists(env.root() + "/staging"));
}

TEST_F(Resume, StaleStoreEntriesGoBeforeAnythingIsFetched) {
    const QString b = makeBuild("b", {{"a", "12"}});
    const Manifest m = publish(b, "1", 1);
    writeFile(objects() + "/" + QString(64, 'e'), "stale");
    writeFile(objects() + "/" + m.files[0].h + ".partial", "1");
    server->fail("/files/" + m.files[0].h, Fault::cutShort());  // every attempt cut off: the run stops after pruning
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    // What the update names stays for the next attempt; the rest is gone.
    EXPECT_EQ(QDir(objects()).entryList(QDir::Files | QDir::Hidden), QStringList{m.files[0].h + ".partial"});
}

// --verify: every installed file checked by its digest; the damaged ones are
// named and fetched again, a chunked one through its chunks.
TEST_F(Resume, VerifyNamesAndRepairsDamagedFiles) {
    const QByteArray pak = randomBytes(6'000'000, 5);
    const QString b = makeBuild("b", {{"data/game.pak", pak}, {"data/a.txt", "aaaa"}, {"data/b.txt", "bbbb"}});
    const Manifest m = publish(b, "1", 1, 1'000'000);
    install(b, m);
    QByteArray damaged = pak;
    damaged[3'000'000] = static_cast<char>(damaged[3'000'000] ^ 1);
    writeFile(bundle() + "/data/game.pak", damaged);
    writeFile(bundle() + "/data/a.txt", "AAAA");  // same size: only the digest tells
    QFile::remove(bundle() + "/data/b.txt");
    QStringList named;
    QObject::connect(u.get(), &Updater::damagedFile, [&](const QString& p, bool missing) {
        named.append((missing ? "missing " : "damaged ") + p);
    });
    server->resetCounters();
    Recorder rec(*u);
    bool finished = false;
    QObject::connect(u.get(), &Updater::runFinished, [&] { finished = true; });
    u->startVerify();
    spinUntil([&] { return finished; });
    EXPECT_EQ(u->phase(), Phase::ready);
    named.sort();
    EXPECT_EQ(named, QStringList({"damaged data/a.txt", "damaged data/game.pak", "missing data/b.txt"}));
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    EXPECT_TRUE(rec.statuses().contains("Проверяем файлы игры…"));
    EXPECT_TRUE(rec.details().contains("Проверено 6 МБ из 6 МБ"));
    // The result, then a repair that says so under the line the check started with.
    EXPECT_TRUE(rec.details().contains("Повреждено файлов: 2, не найдено: 1."));
    EXPECT_TRUE(rec.statuses().contains("Восстанавливаем файлы игры…"));
    EXPECT_FALSE(rec.statuses().contains("Скачиваем обновление 1 (сборка 1)…"));
    EXPECT_FALSE(QFile::exists(env.root() + "/damaged.json"));
    // The pak through its chunks: only the damaged one came over the network.
    const ManifestFile& pakEntry = *std::find_if(m.files.cbegin(), m.files.cend(), [](const ManifestFile& f) { return f.c.has_value(); });
    int chunkRequests = 0;
    for (const Chunk& c : *pakEntry.c) chunkRequests += server->hits("/files/" + c.h);
    EXPECT_EQ(chunkRequests, 1);
}

// A check that finds nothing says so; one that finds damage while the server
// is away leaves the game playable, says the files wait for a repair, and the
// record of them outlives the launcher: the next run with a server repairs
// them without being asked to check again.
TEST_F(Resume, VerifyResultAndDamageKeptUntilTheServerIsBack) {
    const QString b = makeBuild("b", {{"AppRun", "run"}, {"data/a.txt", "aaaa"}, {"data/b.txt", "bbbb"}});
    const Manifest m = publish(b, "1", 1);
    install(b, m);
    auto verify = [&] {
        Recorder rec(*u);
        bool finished = false;
        QObject::connect(u.get(), &Updater::runFinished, [&] { finished = true; });
        u->startVerify();
        spinUntil([&] { return finished; });
        return rec.details();
    };
    EXPECT_TRUE(verify().contains("Все файлы в порядке."));
    EXPECT_EQ(u->phase(), Phase::ready);

    writeFile(bundle() + "/data/a.txt", "AAAA");
    u = std::make_unique<Updater>();
    u->setServerBase(QUrl("http://127.0.0.1:1/"));
    verify();
    EXPECT_EQ(u->phase(), Phase::offline);
    EXPECT_EQ(u->status(), texts::offline);
    EXPECT_EQ(u->detail(), "Повреждено файлов: 1. Он будет восстановлен при следующем подключении.");
    EXPECT_EQ(readFile(bundle() + "/data/a.txt"), "AAAA");

    u = std::make_unique<Updater>();  // a new start of the launcher
    u->setServerBase(server->url());
    Recorder rec(*u);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_TRUE(rec.statuses().contains("Восстанавливаем файлы игры…"));
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    EXPECT_FALSE(QFile::exists(env.root() + "/damaged.json"));
}

}  // namespace
