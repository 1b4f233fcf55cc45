// Bringing files into the staging folder: whole, chunked, and the install
// stage with its retries, texts and endings.
#include "cdc/chunker.h"
#include "engine/assembly/arrival_writer.h"
#include "engine/progress.h"
#include "host/files.h"
#include "host/mapped_file.h"
#include "host/part_file.h"
#include "host/write_behind.h"
#include "model/limits.h"
#include "net/failure.h"

#include "support/clock_driver.h"
#include "support/updater_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <QTimer>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace {

class Download : public UpdaterFixture {
public:
    Download() {
        QDir().mkpath(env.root() + "/staging");
        u->http().setIdleTimeout(std::chrono::milliseconds(800));
    }
    QString staged(const QString& h) const { return env.root() + "/staging/" + h; }
    // Stores an object on the server and returns its digest.
    QString object(const QByteArray& bytes) {
        const QString h = sha(bytes);
        writeFile(srv() + "/files/" + h, bytes);
        return h;
    }
    ManifestFile whole(const QString& p, const QByteArray& bytes) {
        return ManifestFile{p, bytes.size(), object(bytes), std::nullopt, std::nullopt};
    }
    // An entry cut into the given pieces, each stored as a chunk.
    ManifestFile chunked(const QString& p, const QList<QByteArray>& pieces) {
        QByteArray all;
        QList<Chunk> chunks;
        for (const QByteArray& piece : pieces) {
            all += piece;
            chunks.append(Chunk{object(piece), piece.size()});
        }
        return ManifestFile{p, all.size(), sha(all), std::nullopt, chunks};
    }
};

// An object's transfer that brings nothing is given up after the source's
// own silence, shorter than the client's idle bound: a stalled base costs
// that, not the client's minute.
TEST_F(Download, AStalledObjectIsGivenUpAfterTheSourcesSilence) {
    const ManifestFile f = whole("f", randomBytes(2 << 20, 91));
    server->fail("/files/" + f.h, Fault::stalled());
    for (const auto& [silence, limit] : {std::pair<int, qint64>{200, 200}, std::pair<int, qint64>{5000, 800}}) {
        SCOPED_TRACE(silence);
        source = std::make_unique<ObjectSource>(u->http(), QList<QUrl>{server->url()}, std::chrono::milliseconds(silence));
        const auto error = await(download(f, 0, f.s));
        ASSERT_TRUE(error);
        EXPECT_EQ(net::failureOf(*error), net::Failure::timedOut) << texts::describe(*error).toStdString();
        EXPECT_EQ(error->limit, limit);  // the shorter of the two bounds
    }
}

TEST_F(Download, ValidStagedCopyIsKeptWithoutARequest) {
    const ManifestFile f = whole("a", "content");
    writeFile(staged(f.h), "content");
    u->setProgress(0.25);
    EXPECT_FALSE(await(download(f, 0, 7)));
    EXPECT_EQ(server->totalHits(), 0);
    EXPECT_EQ(u->progress(), 0.25);
}

TEST_F(Download, WholeFileIsFetchedVerifiedAndStaged) {
    const QByteArray data = randomBytes(3'000'000, 1);
    const ManifestFile f = whole("a", data);
    writeFile(staged(f.h), "stale copy");
    EXPECT_FALSE(await(download(f, 0, data.size())));
    EXPECT_EQ(readFile(staged(f.h)), data);
    EXPECT_EQ(server->hits("/files/" + f.h), 1);
    // Only the staged file is left: no temporary download beside it.
    EXPECT_EQ(QDir(env.root() + "/staging").entryList(QDir::Files | QDir::Hidden), QStringList{f.h});
}

// A staged copy that cannot be written (a folder with something in it
// stands at its name) ends the fetch stage at once: a disk that refuses a
// write is not asked again, and the line names the file and the system's
// words.
TEST_F(Download, StagedCopyThatCannotBeWrittenEndsTheStage) {
    const ManifestFile a = whole("a", "aaa");
    writeFile(staged(a.h) + "/in the way", "x");
    Recorder rec(*u);
    const auto fetched = awaitValue(fetchAll({a}, a.s));
    ASSERT_TRUE(std::holds_alternative<bool>(fetched));
    EXPECT_FALSE(std::get<bool>(fetched));
    EXPECT_EQ(server->hits("/files/" + a.h), 1);
    EXPECT_TRUE(u->detail().startsWith("a: ")) << u->detail().toStdString();
    EXPECT_TRUE(rec.logDetails().last().contains(staged(a.h))) << rec.logDetails().last().toStdString();
}

namespace {
QCoro::Task<> putAll(host::WriteBehind& writes, QList<std::pair<QString, QByteArray>> files) {
    for (auto& [path, bytes] : files) co_await writes.put(path, bytes);
}
}  // namespace

// Files written behind the fetch: far more than the bound holds all land
// whole (the queue waits for room and is woken), and after a failed write
// nothing more is written; the end reports that first failure and its path.
TEST(WriteBehind, WritesPastItsBoundAndStopsAtTheFirstFailure) {
    QTemporaryDir dir;
    QList<std::pair<QString, QByteArray>> files;
    for (int i = 0; i < 300; ++i)
        files.append({dir.path() + QStringLiteral("/%1").arg(i), randomBytes(100 + 37 * i, static_cast<quint32>(i))});
    {
        host::WriteBehind writes(16 << 10);
        ASSERT_FALSE(await(putAll(writes, files)));
        const auto end = awaitValue(writes.finish());
        ASSERT_TRUE(std::holds_alternative<std::optional<host::WriteBehind::WriteFailed>>(end));
        EXPECT_FALSE(std::get<0>(end));
        for (const auto& [path, bytes] : files) ASSERT_EQ(readFile(path), bytes) << path.toStdString();
    }
    {
        host::WriteBehind writes(Limits{}.writesWaiting);
        const QString refused = dir.path() + "/no such folder/x";
        ASSERT_FALSE(await(putAll(writes, {{refused, "x"}, {dir.path() + "/after", "y"}})));
        const auto end = awaitValue(writes.finish());
        ASSERT_TRUE(std::holds_alternative<std::optional<host::WriteBehind::WriteFailed>>(end));
        const auto& failure = std::get<0>(end);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->path, refused);
        EXPECT_TRUE(texts::describe(failure->error).contains(refused)) << texts::describe(failure->error).toStdString();
        EXPECT_FALSE(QFile::exists(dir.path() + "/after"));
        EXPECT_TRUE(writes.failure());
    }
}

// The installed copy cut short after it was opened (another program of the
// player's writing it): copying from it fails with its path, where reading
// through the mapping would have killed the process.
TEST(PartFileCopy, SourceCutShortSinceOpenedFailsInsteadOfFaulting) {
    QTemporaryDir dir;
    const QString from = dir.path() + "/installed";
    writeFile(from, randomBytes(1 << 20, 7));
    host::MappedFile source(from);
    ASSERT_TRUE(QFile::resize(from, 4096));
    host::PartFile part(dir.path() + "/part", host::PartFile::Open::empty);
    try {
        part.copyAt(0, source, 8192, 256 << 10);
        FAIL() << "copied past the end of the source";
    } catch (const Error& e) {
        EXPECT_TRUE(texts::describe(e).contains(from)) << texts::describe(e).toStdString();
    }
}

namespace {

// Whether any extent of the file is shared with another file (FIEMAP).
bool sharesAnExtent(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    constexpr quint32 most = 64;
    std::vector<std::uint8_t> buffer(sizeof(struct fiemap) + most * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = most;
    if (::ioctl(f.handle(), FS_IOC_FIEMAP, map) != 0) return false;
    for (quint32 i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return true;
    return false;
}

}  // namespace

// Where the file system shares extents, a copy whose two offsets are whole
// blocks apart shares them even when the range starts inside a block (as a
// chunk boundary does): the bytes up to the block go first. One whose
// offsets are not blocks apart is written, and both come out exact.
TEST(PartFileCopy, SharesExtentsWhenBothOffsetsAreWholeBlocksApart) {
    QTemporaryDir dir;
    const QString image = dir.path() + "/xfs.img", mounted = dir.path() + "/mnt";
    QDir().mkpath(mounted);
    if (::geteuid() != 0 || QProcess::execute("truncate", {"-s", "320M", image}) != 0 ||
        QProcess::execute("mkfs.xfs", {"-q", "-m", "reflink=1", image}) != 0 ||
        QProcess::execute("mount", {"-o", "loop", image, mounted}) != 0)
        GTEST_SKIP() << "needs root, mkfs.xfs and a loop device to make an XFS with reflink";
    struct Unmount {
        QString at;
        ~Unmount() { QProcess::execute("umount", {at}); }
    } unmount{mounted};
    const QByteArray bytes = randomBytes(1 << 20, 11);
    writeFile(mounted + "/installed", bytes);
    host::MappedFile source(mounted + "/installed");
    struct Case {
        const char* why;
        qint64 at, from, length;
        bool shared;
    };
    for (const Case& c : {Case{"starts inside a block, two blocks on in the part file", 8192 + 1000, 1000, 600 << 10, true},
                          Case{"offsets not whole blocks apart: written", 1000, 1001, 600 << 10, false}}) {
        const QString partPath = mounted + "/part-" + QString::number(c.at);
        {
            host::PartFile part(partPath, host::PartFile::Open::empty);
            part.copyAt(c.at, source, c.from, c.length);
            part.close();
        }
        EXPECT_EQ(sharesAnExtent(partPath), c.shared) << c.why;
        EXPECT_EQ(readFile(partPath).mid(c.at), bytes.mid(c.from, c.length)) << c.why;
    }
}

// The gate in front of the arrival lane: bytes handed in on one thread and
// written on another, in any interleaving, leave it open once all are
// written (a gate left shut holds every transfer of the file for good).
TEST(ArrivalQueue, GateEndsOpenHoweverHandingAndWritingInterleave) {
    for (int round = 0; round < 20; ++round) {
        ArrivalQueue queue(100);
        std::mutex mutex;
        std::deque<qint64> handedOver;
        std::condition_variable ready;
        bool done = false;
        std::thread lane([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return done || !handedOver.empty(); });
                if (handedOver.empty()) return;
                const qint64 n = handedOver.front();
                handedOver.pop_front();
                lock.unlock();
                queue.written(n);
            }
        });
        for (int i = 0; i < 20000; ++i) {
            const qint64 n = 1 + (i * 37 + round) % 90;
            queue.handed(n);
            {
                const std::lock_guard lock(mutex);
                handedOver.push_back(n);
            }
            ready.notify_one();
        }
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        ready.notify_one();
        lane.join();
        ASSERT_FALSE(queue.gate()->isShut()) << "round " << round;
    }
}

struct WholeFault {
    const char* why;
    Fault fault;
    ErrorKind kind;
    int code;  // -1: any
    bool staleCopyStays;
};
KORVEX_PRINTS_WHY(WholeFault)

class WholeFaults : public Download, public ::testing::WithParamInterface<WholeFault> {};

TEST_P(WholeFaults, RaiseAndLeaveTheDestinationAsTheTableSays) {
    const WholeFault& c = GetParam();
    const ManifestFile f = whole("a", randomBytes(200'000, 2));
    writeFile(staged(f.h), "stale copy");
    server->fail("/files/" + f.h, c.fault);
    const auto error = await(download(f, 0, f.s));
    ASSERT_TRUE(error) << c.why;
    EXPECT_EQ(error->kind, c.kind);
    if (c.code != -1) {
        EXPECT_EQ(error->code, c.code);
    }
    EXPECT_FALSE(texts::describe(*error).isEmpty());
    EXPECT_EQ(QFile::exists(staged(f.h)), c.staleCopyStays);
    if (c.staleCopyStays) {
        EXPECT_EQ(readFile(staged(f.h)), "stale copy");
    }
    EXPECT_EQ(QDir(env.root() + "/staging").entryList(QDir::Files | QDir::Hidden).size(), c.staleCopyStays ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeFaults,
    ::testing::Values(WholeFault{"not found", Fault::answer(404), ErrorKind::network, static_cast<int>(net::Failure::httpStatus), true},
                      WholeFault{"partial content is refused", Fault::answer(206), ErrorKind::network, static_cast<int>(net::Failure::httpStatus), true},
                      WholeFault{"other bytes", Fault::sending("other bytes"), ErrorKind::launcher, 1, false},
                      WholeFault{"cut short", Fault::cutShort(), ErrorKind::network, -1, true},
                      WholeFault{"stalled past the idle timeout", Fault::stalled(), ErrorKind::network, -1, true}),
    caseName<::testing::TestParamInfo<WholeFault>>);

// A shut gate holds a body back: nothing of it is taken until the gate opens,
// and then all of it, in order, though Qt held only part of it meanwhile.
TEST_F(Download, ShutGateHoldsTheBodyUntilItOpens) {
    const QByteArray body = randomBytes(8 << 20, 77);
    const QString h = object(body);
    net::Gate gate;
    gate.shut();
    QByteArray taken;
    net::FetchOptions options;
    options.keepBody = false;
    options.gate = &gate;
    options.onBody = [&](qint64 at, QByteArrayView piece) {
        EXPECT_EQ(at, taken.size());
        taken.append(piece);
    };
    qint64 takenWhileShut = -1;
    QTimer::singleShot(300, [&] {
        takenWhileShut = taken.size();
        gate.open();
    });
    const auto result = awaitValue(u->http().fetch(server->url().resolved(QUrl("files/" + h)), options));
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result));
    const auto& fetched = std::get<net::FetchResult>(result);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.size, body.size());
    EXPECT_TRUE(fetched.body.isEmpty());
    EXPECT_EQ(takenWhileShut, 0);
    EXPECT_TRUE(taken == body);
}

TEST_F(Download, MismatchSaysSo) {
    const ManifestFile f = whole("a", "good");
    server->fail("/files/" + f.h, Fault::sending("evil"));
    const auto error = await(download(f, 0, 4));
    ASSERT_TRUE(error);
    EXPECT_EQ(texts::describe(*error), "контрольная сумма не совпала");
}

TEST_F(Download, ProgressRelayAppliesOnTheMainLoopAndDropsLateReports) {
    struct Case {
        qint64 base, total, n;
        double want;
    } cases[] = {{1000, 4000, 500, 0.375}, {3, 0, 2, 5.0}, {0, 1, 2, 2.0}};
    for (const Case& c : cases) {
        const Progress p = progressRelay(*u, c.base, c.total);
        p.onBytes(c.n);
        EXPECT_NE(u->progress(), c.want);  // not applied inside the callback
        spinUntil([&] { return u->progress() == c.want; }, std::chrono::seconds(2));
        EXPECT_EQ(u->progress(), c.want);
    }
    // A report that reaches the loop after its Updater is gone is dropped:
    // the loop runs it (an event queued after it runs too) and nothing breaks.
    const Progress late = progressRelay(*u, 0, 1);
    u.reset();
    late.onBytes(1);
    bool after = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { after = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(spinUntil([&] { return after; }, std::chrono::seconds(5)));
}

TEST_F(Download, ChunkListDecidesTheWayNotTheSize) {
    // A one-chunk list on a tiny file goes chunk by chunk; an empty list fetches whole.
    ManifestFile tiny = chunked("tiny", {"abc"});
    EXPECT_FALSE(await(download(tiny, 0, 3)));
    EXPECT_EQ(server->hits("/files/" + tiny.c->at(0).h), 1);
    EXPECT_EQ(readFile(staged(tiny.h)), "abc");

    ManifestFile big = whole("big", randomBytes(100'000, 3));
    big.c = QList<Chunk>{};
    EXPECT_FALSE(await(download(big, 0, big.s)));
    EXPECT_EQ(server->hits("/files/" + big.h), 1);
}

class Chunked : public Download {
public:
    // Installs `old` at p under an installed manifest.
    void installOld(const QString& p, const QByteArray& old) {
        Manifest m;
        m.version = "1";
        m.build = 1;
        m.app = "Game.app";
        m.files = {ManifestFile{p, old.size(), sha(old), std::nullopt, std::nullopt}};
        writeFile(bundle() + "/" + p, old);
        run->installed = m;
    }
    // Cuts data by the real rule, storing each chunk.
    ManifestFile cutAndStore(const QString& p, const QByteArray& data) {
        QList<QByteArray> pieces;
        for (const auto& c : CDC::chunks(CDC::asBytes(data))) pieces.append(data.mid(c.offset, c.length));
        return chunked(p, pieces);
    }
    int chunkRequests(const ManifestFile& f) {
        int n = 0;
        QSet<QString> seen;
        for (const Chunk& c : *f.c)
            if (!seen.contains(c.h)) {
                seen.insert(c.h);
                n += server->hits("/files/" + c.h);
            }
        return n;
    }
};

TEST_F(Chunked, FetchesOnlyWhatTheInstalledCopyLacks) {
    const QByteArray old = randomBytes(12'000'000, 7);
    QByteArray next = old;
    next.insert(5'000'000, randomBytes(100'000, 8));
    next.replace(10'000'000, 4096, randomBytes(4096, 9));
    installOld("data/big.pak", old);
    const ManifestFile f = cutAndStore("data/big.pak", next);
    QSet<QString> local;
    for (const auto& c : CDC::chunks(CDC::asBytes(old))) local.insert(sha(old.mid(c.offset, c.length)));
    int lacking = 0;
    for (const Chunk& c : *f.c) lacking += local.contains(c.h) ? 0 : 1;
    ASSERT_GT(lacking, 0);
    ASSERT_LT(lacking, f.c->size());

    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(readFile(staged(f.h)), next);
    EXPECT_EQ(server->totalHits(), lacking);
    EXPECT_FALSE(QFile::exists(staged(f.h) + ".part"));
}

TEST_F(Chunked, SameChunksLocallyMeanNoRequestAtAll) {
    const QByteArray data = randomBytes(6'000'000, 10);
    installOld("big", data);
    const ManifestFile f = cutAndStore("big", data);
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(server->totalHits(), 0);
    EXPECT_EQ(readFile(staged(f.h)), data);
}

// The installed record's chunk list stands in for reading the local copy, but
// only the time depends on it: a copy changed behind the record's back is
// caught by the whole-file check and then indexed from its own bytes.
TEST_F(Chunked, CopyChangedBehindTheRecordIsIndexedFromItsBytes) {
    const QByteArray old = randomBytes(8'000'000, 13);
    QByteArray next = old;
    next.replace(6'000'000, 4096, randomBytes(4096, 14));
    const QString oldB = makeBuild("old", {{"big.pak", old}});
    install(oldB, publish(oldB, "1", 1, 1'000'000));
    run->installed = readManifestFile(env.root() + "/installed.json");
    ASSERT_TRUE(run->installed && run->installed->files[0].c);
    // Same size, other bytes at the start: the record's offsets now lie.
    QByteArray altered = old;
    altered.replace(0, 100'000, randomBytes(100'000, 15));
    writeFile(bundle() + "/big.pak", altered);
    const ManifestFile f = cutAndStore("big.pak", next);
    server->resetCounters();
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_TRUE(readFile(staged(f.h)) == next);
    // The first chunk differs on disk now and is fetched; the rest still comes from the copy.
    EXPECT_EQ(server->hits("/files/" + f.c->at(0).h), 1);
    EXPECT_LT(server->totalHits(), f.c->size());
}

TEST_F(Chunked, WithoutAnInstalledManifestEveryChunkIsFetched) {
    const QByteArray data = randomBytes(3'000'000, 11);
    writeFile(bundle() + "/big", data);  // on disk, but not recorded
    const ManifestFile f = cutAndStore("big", data);
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(chunkRequests(f), f.c->size());
}

TEST_F(Chunked, RepeatedMissingChunkIsFetchedEachTime) {
    const ManifestFile f = chunked("f", {"same", "other", "same"});
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(server->hits("/files/" + f.c->at(0).h), 2);
    EXPECT_EQ(readFile(staged(f.h)), "sameothersame");
}

// Eight chunk requests are under way at once even when every chunk has the
// largest size, and the file still comes together in order.
TEST_F(Chunked, LargestChunksStillGoEightAtOnce) {
    QList<QByteArray> pieces;
    for (int i = 0; i < 12; ++i) pieces.append(randomBytes(4 << 20, 40 + static_cast<quint32>(i)));
    const ManifestFile f = chunked("big", pieces);
    // Every answer waits until eight requests are open: fewer would never finish.
    server->holdUntilOpen(8);
    const auto error8 = await(download(f, 0, f.s));
    EXPECT_FALSE(error8) << texts::describe(*error8).toStdString();
    EXPECT_EQ(readFile(staged(f.h)), pieces.join());
    EXPECT_EQ(server->mostOpen(), 8);

    // The bound is the limit set: shrunk, it holds as exactly.
    Limits limits;
    limits.chunkRequestsInFlight = 3;
    run->limits = limits;
    host::removeQuietly(staged(f.h));
    server->holdUntilOpen(3);
    const auto error3 = await(download(f, 0, f.s));
    EXPECT_FALSE(error3) << texts::describe(*error3).toStdString();
    EXPECT_EQ(server->mostOpen(), 3);
}

TEST_F(Chunked, ProgressMovesOncePerChunk) {
    const ManifestFile f = chunked("f", {QByteArray(300, 'a'), QByteArray(700, 'b')});
    // The signal fires before each value is stored: seen directly, it shows
    // the value before every assignment, and the last one stays after.
    QList<double> before;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] { before.append(u->progress()); }, Qt::DirectConnection);
    EXPECT_FALSE(await(download(f, 0, 1000)));
    const QList<double> assigned = before.mid(1) << u->progress();
    // Once per chunk, in the order they land.
    ASSERT_EQ(assigned.size(), 2);
    EXPECT_TRUE(assigned[0] == 0.3 || assigned[0] == 0.7) << assigned[0];
    EXPECT_EQ(assigned[1], 1.0);
}

// The bar counts a chunk once it has passed its own test, in whatever order
// chunks land: a slow first chunk does not hold back those behind it.
TEST_F(Chunked, ProgressRisesWithEachTestedChunkInAnyOrder) {
    const ManifestFile f = chunked("f", {QByteArray(300, 'a'), QByteArray(700, 'b')});
    // The first chunk fails once and comes after its retry's pause: the
    // second, answered at once, lands first.
    server->fail("/files/" + f.c->at(0).h, Fault::answer(503).once());
    host::ManualClock clock;
    run->clock = &clock;
    const ClockDriver pauses(clock, [&] { return u->progress() >= 0.7; });
    QList<double> before;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] { before.append(u->progress()); }, Qt::DirectConnection);
    EXPECT_FALSE(await(download(f, 0, 1000)));
    const QList<double> assigned = before.mid(1) << u->progress();
    EXPECT_EQ(assigned, QList<double>({0.7, 1.0}));
}

struct ChunkCut {
    const char* why;
    int cuts;        // replies of the second chunk cut short
    bool completes;
};
KORVEX_PRINTS_WHY(ChunkCut)

class ChunkCuts : public Chunked, public ::testing::WithParamInterface<ChunkCut> {};

// A chunk cut short is asked again as a chunk, continued from what arrived,
// up to four times; the file's attempt fails only once it used all four.
TEST_P(ChunkCuts, AreRetriedAsChunksWithRange) {
    const ChunkCut& c = GetParam();
    const QByteArray second = randomBytes(200'000, 31);
    const ManifestFile f = chunked("f", {randomBytes(100'000, 30), second});
    const QString path = "/files/" + f.c->at(1).h;
    server->setRanges(true);
    server->fail(path, Fault::cutShort().once(c.cuts));
    const auto error = await(download(f, 0, f.s));
    EXPECT_EQ(!error, c.completes) << (error ? texts::describe(*error).toStdString() : "");
    EXPECT_EQ(server->hits(path), std::min(c.cuts + 1, 4));
    // Every try after the first continues from what the last one left.
    EXPECT_TRUE(server->lastHead(path).toLower().contains("range: bytes=")) << server->lastHead(path).toStdString();
    if (c.completes) {
        EXPECT_EQ(readFile(staged(f.h)).mid(100'000), second);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkCuts,
                         ::testing::Values(ChunkCut{"cut once", 1, true}, ChunkCut{"cut twice", 2, true},
                                           ChunkCut{"cut four times", 4, false}),
                         caseName<::testing::TestParamInfo<ChunkCut>>);

struct ReasonCase {
    const char* why;
    Error error;
    const char* said;
};
KORVEX_PRINTS_WHY(ReasonCase)

class Reasons : public ::testing::TestWithParam<ReasonCase> {};

// What the player reads of each failure inside "Повтор k… (…)".
TEST_P(Reasons, TellWhatHappened) {
    const ReasonCase& c = GetParam();
    EXPECT_EQ(texts::playerReason(c.error), QString::fromUtf8(c.said));
    // One pair of brackets around it, whatever it says.
    const QString retry = texts::retryLine(1, texts::playerReason(c.error));
    EXPECT_EQ(retry.count('('), 1) << retry.toStdString();
    EXPECT_EQ(retry.count(')'), 1) << retry.toStdString();
}

const QUrl at("http://updates.example/files/x");

INSTANTIATE_TEST_SUITE_P(
    Table, Reasons,
    ::testing::Values(
        ReasonCase{"a reply cut short is the server's doing", net::cutShort(at, 10, 100), "сервер прервал передачу"},
        ReasonCase{"a connection that broke off", net::failure(net::Failure::reset, at), "соединение с сервером оборвалось"},
        ReasonCase{"a server error with its number", net::badServerResponse(at, 500), "сервер обновлений не справляется, ошибка 500"},
        ReasonCase{"another status with its number", net::badServerResponse(at, 403), "сервер обновлений ответил ошибкой 403"},
        ReasonCase{"a chunk that failed its test", badChunk(), "часть файла повреждена"},
        ReasonCase{"a certificate signed by itself", net::tlsRefused(at, net::TlsProblem::selfSigned, "x"),
                   "Сертификат сервера не прошёл проверку: он подписан сам собой"},
        ReasonCase{"a certificate for another name", net::tlsRefused(at, net::TlsProblem::otherName, "x"),
                   "Сертификат сервера не прошёл проверку: он выдан для другого имени"},
        ReasonCase{"no connection could be made: only here no link", net::failure(net::Failure::refused, at),
                   "нет связи с сервером обновлений"}),
    caseName<::testing::TestParamInfo<ReasonCase>>);

struct ChunkFault {
    const char* why;
    Fault fault;
    qint64 code;             // the launcher's fault it ends in, or 0
    const char* said = "";   // else the start of what the log says
};
KORVEX_PRINTS_WHY(ChunkFault)

class ChunkFaults : public Chunked, public ::testing::WithParamInterface<ChunkFault> {};

TEST_P(ChunkFaults, BadSecondChunkKeepsThePartFileWithTheFirst) {
    const ManifestFile f = chunked("f", {"first-", "second"});
    writeFile(staged(f.h), "old staged");
    server->fail("/files/" + f.c->at(1).h, GetParam().fault);
    const auto error = await(download(f, 0, f.s));
    ASSERT_TRUE(error);
    if (GetParam().code) {
        EXPECT_EQ(error->kind, ErrorKind::launcher);
        EXPECT_EQ(error->code, GetParam().code);
        EXPECT_EQ(texts::describe(*error), "часть файла повреждена");
    }
    EXPECT_TRUE(texts::describe(*error).startsWith(QString::fromUtf8(GetParam().said))) << texts::describe(*error).toStdString();
    // Asked four times, as a chunk, before the file fails.
    EXPECT_EQ(server->hits("/files/" + f.c->at(1).h), 4);
    EXPECT_EQ(readFile(staged(f.h) + ".part"), "first-");
    EXPECT_EQ(readFile(staged(f.h)), "old staged");

    // The next call goes on from what the part file holds.
    server->clearFaults();
    EXPECT_FALSE(await(download(f, 0, f.s)));
    EXPECT_EQ(readFile(staged(f.h)), "first-second");
    EXPECT_FALSE(QFile::exists(staged(f.h) + ".part"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkFaults,
    ::testing::Values(ChunkFault{"not found is the server's answer", Fault::answer(404), 0, "сервер ответил HTTP 404: "},
                      ChunkFault{"a server error is the server's answer", Fault::answer(500), 0, "сервер ответил HTTP 500: "},
                      ChunkFault{"one byte too many", Fault::sending("second!"), 2},
                      ChunkFault{"one byte too few", Fault::sending("secon"), 2},
                      ChunkFault{"same length other bytes", Fault::sending("SECOND"), 2},
                      ChunkFault{"stalled", Fault::stalled(), 0}),
    caseName<::testing::TestParamInfo<ChunkFault>>);

// The chunks passed their own tests, so the part file keeps them: another
// attempt checks the whole again without fetching them a second time.
TEST_F(Chunked, WholeFileMismatchKeepsTheOldCopyAndTheTestedChunks) {
    ManifestFile f = chunked("f", {"a", "b"});
    f.h = sha("something else");
    writeFile(staged(f.h), "old staged");
    const auto error = await(download(f, 0, 2));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(readFile(staged(f.h)), "old staged");
    EXPECT_EQ(readFile(staged(f.h) + ".part"), "ab");
    server->resetCounters();
    ASSERT_TRUE(await(download(f, 0, 2)));
    EXPECT_EQ(server->hits("/files/" + sha("a")) + server->hits("/files/" + sha("b")), 0);
    EXPECT_EQ(readFile(staged(f.h)), "old staged");
}

TEST_F(Chunked, EmptyListChecksAnEmptyFile) {
    ManifestFile f{"e", 0, sha(""), std::nullopt, QList<Chunk>{}};
    EXPECT_FALSE(await(downloadChunked(f, {}, staged(f.h), 0, 0)));
    EXPECT_EQ(QFileInfo(staged(f.h)).size(), 0);
}

TEST_F(Chunked, UpperCaseDigestsNeverMatch) {
    const QByteArray data = randomBytes(400'000, 12);
    installOld("big", data);
    ManifestFile f = cutAndStore("big", data);
    const QString lower = f.c->at(0).h;
    QFile::rename(srv() + "/files/" + lower, srv() + "/files/" + lower.toUpper());
    (*f.c)[0].h = lower.toUpper();
    const auto error = await(download(f, 0, f.s));
    ASSERT_TRUE(error);  // not found locally, fetched, and the fetched digest is lower case
    EXPECT_EQ(error->code, 2);
}

// The install stage.
class Install : public UpdaterFixture {};

TEST_F(Install, FreshInstallLaysOutTheBuildAndRecordsIt) {
    const QString b = makeBuild("b", {{"AppRun", "#!/bin/sh\n"}, {"data/x.bin", randomBytes(2'500'000, 1)}, {".cfg", "c"}});
    QFile(b + "/AppRun").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const Manifest m = publish(b, "0.4.2", 38, 1'000'000);
    Recorder rec(*u);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(u->status(), "Готово к игре");
    EXPECT_EQ(u->versionLine(), "Версия 0.4.2 · сборка 38");
    EXPECT_EQ(u->progress(), 1.0);
    EXPECT_EQ(u->detail(), "");
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    struct stat st {};
    ::stat(QFile::encodeName(bundle() + "/AppRun").constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(decodeManifest(readFile(env.root() + "/installed.json")), m);
    EXPECT_EQ(u->installed(), m);
    EXPECT_FALSE(QFile::exists(env.root() + "/staging"));
    EXPECT_EQ(rec.statuses(), QStringList({"Проверяем обновления…", "Скачиваем игру…", "Готово к игре"}));
    EXPECT_EQ(rec.details().first(), "");
    EXPECT_TRUE(rec.details().contains("Файл 1 из 3 · 0 МБ из 2 МБ"));
}

// A speed cap holds the sum of every transfer, whole files and chunks alike,
// to its rate: 40 MiB at 4 MiB/s take ten seconds, and every file arrives.
TEST_F(Install, SpeedCapHoldsTheWholeInstallToIt) {
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 4; ++i) files.insert(QStringLiteral("data/%1.bin").arg(i), randomBytes(6 << 20, 40 + i));
    files.insert("data/big.pak", randomBytes(16 << 20, 50));
    const QString b = makeBuild("b", files);
    publish(b, "1", 1, 8 << 20);
    u->http().setRateLimit(4 << 20);
    QElapsedTimer clock;
    clock.start();
    runToEnd(*u);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << u->detail().toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    EXPECT_GE(seconds, 10 * 0.85);
#ifndef KORVEX_SANITIZE  // the sanitizers' own cost is not the cap's
    EXPECT_LE(seconds, 10 * 1.15);
#endif
}

// Mirrors: every object one base sends has the wrong bytes (of the right
// size); each is then asked of the next base, within the same attempt.
struct BadBase {
    const char* why;
    QMap<QString, QByteArray> files;
};
KORVEX_PRINTS_WHY(BadBase)

class BadBases : public Install, public ::testing::WithParamInterface<BadBase> {};

TEST_P(BadBases, ObjectFailingItsDigestIsAskedOfTheNextBase) {
    const QString b = makeBuild("b", GetParam().files);
    const Manifest m = publish(b, "1", 1, 1'000'000);
    const QString bad = env.path() + "/srv-bad";
    ASSERT_EQ(QProcess::execute("cp", {"-a", srv(), bad}), 0);
    const QStringList objects = QDir(bad + "/files").entryList(QDir::Files);
    ASSERT_GE(objects.size(), 2);
    for (const QString& name : objects) {
        const QString path = bad + "/files/" + name;
        writeFile(path, randomBytes(QFileInfo(path).size(), 64));
    }
    HttpServer wrong(bad);
    u->setServerBases({wrong.url(), server->url()});
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready) << u->status().toStdString() << " " << u->detail().toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    int askedOfTheBadOne = 0;
    for (const QString& name : objects) {
        askedOfTheBadOne += wrong.hits("/files/" + name);
        EXPECT_EQ(server->hits("/files/" + name), 1) << name.toStdString();
    }
    EXPECT_GE(askedOfTheBadOne, 1);
    EXPECT_EQ(decodeManifest(readFile(env.root() + "/installed.json")), m);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadBases,
    ::testing::Values(
        // The first base is asked first while nothing has failed there yet.
        BadBase{"whole files", {{"data/a.bin", randomBytes(300'000, 61)}, {"data/b.bin", randomBytes(200'000, 62)}}},
        BadBase{"the chunks of one file", {{"data/big.pak", randomBytes(3'000'000, 63)}}}),
    caseName<::testing::TestParamInfo<BadBase>>);

// Mirrors that fail in the middle of an object, or crawl: a base ahead of a
// good one sends wrong bytes and closes, or drips; the stage still brings
// every file in its first attempt, from what the good base sends.
struct BaseAhead {
    const char* why;
    std::optional<Fault> fault;  // what the first base does with the large file (else it serves it)
    bool dripsEverything;        // it crawls for every object
    bool largeOnly;              // the build is the large file alone: the first base is asked for it first
    bool chunked = false;        // the large file is fetched chunk by chunk
};
KORVEX_PRINTS_WHY(BaseAhead)

class BasesAhead : public Install, public ::testing::WithParamInterface<BaseAhead> {};

TEST_P(BasesAhead, StillBringEveryFileInItsFirstAttempt) {
    const BaseAhead& c = GetParam();
    const QByteArray large = randomBytes(3'000'000, 71);
    QMap<QString, QByteArray> files{{"data/large.bin", large}};
    if (!c.largeOnly) files.insert({{"data/a.bin", randomBytes(200'000, 72)}, {"data/b.bin", randomBytes(150'000, 73)}});
    const QString b = makeBuild("b", files);
    const Manifest m = publish(b, "1", 1, c.chunked ? 1'000'000 : 10'000'000);
    HttpServer ahead(srv());
    ahead.setRanges(true);
    server->setRanges(true);
    if (c.fault) ahead.fail("/files/" + sha(large), *c.fault);
    QStringList objects;
    for (const ManifestFile& f : m.files)
        if (f.c)
            for (const Chunk& chunk : *f.c) objects.append(chunk.h);
        else
            objects.append(f.h);
    if (c.dripsEverything)
        for (const QString& h : objects) ahead.fail("/files/" + h, Fault::drip(50, 100, std::nullopt, 20'000));  // 20 KB, then 2 KB/s
    source = std::make_unique<ObjectSource>(u->http(), QList<QUrl>{ahead.url(), server->url()});
    run->limits.retryPause = std::chrono::milliseconds(20);
    QDir().mkpath(env.root() + "/staging");
    Recorder rec(*u);
    qint64 total = 0;
    for (const ManifestFile& f : m.files) total += f.s;
    const auto fetched = awaitValue(fetchAll(m.files, total));
    ASSERT_TRUE(std::holds_alternative<bool>(fetched));
    EXPECT_TRUE(std::get<bool>(fetched)) << u->logDetail().toStdString();
    for (const ManifestFile& f : m.files) EXPECT_EQ(sha(readFile(env.root() + "/staging/" + f.h)), f.h) << f.p.toStdString();
    for (const QString& d : rec.details()) EXPECT_FALSE(d.startsWith("Повтор")) << d.toStdString();
    if (!c.fault && !c.dripsEverything) {
        // Two good bases: each object came whole from one of them, once.
        for (const QString& h : objects) EXPECT_EQ(ahead.hits("/files/" + h) + server->hits("/files/" + h), 1) << h.toStdString();
    }
    if (c.dripsEverything) {
        // What the crawling base had sent was continued, not asked for again.
        bool continued = false;
        for (const QString& h : objects) continued |= server->lastHead("/files/" + h).contains("Range: bytes=");
        EXPECT_TRUE(continued);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BasesAhead,
    ::testing::Values(
        // Half a wrong file, then a close: the good base's rest cannot mend
        // it, so the file comes whole from one base, and the bad base goes last.
        BaseAhead{"wrong bytes then a close", [] { Fault f = Fault::sending(randomBytes(3'000'000, 99)); f.shortBody = true; return f; }(), false, true},
        // Left where it stands after a few seconds, the rest asked of the other base.
        BaseAhead{"a base crawling at 2 KB/s", std::nullopt, true, true},
        BaseAhead{"chunks from a base crawling at 2 KB/s", std::nullopt, true, true, true},
        BaseAhead{"both complete", std::nullopt, false, false}),
    caseName<::testing::TestParamInfo<BaseAhead>>);

// What the new build no longer lists goes: its files, and the folders the old
// build had that it has not, once empty; the player's link and folder stay.
TEST_F(Install, UpdateRemovesUnlistedFilesButKeepsLinksAndFolders) {
    const QString oldB = makeBuild("old", {{"keep", "k"}, {"drop", "d"}, {".hidden-drop", "h"}, {"sub/drop", "s"},
                                           {"deep/er/still", "d"}, {"kept/a", "a"}, {"kept/gone/b", "b"}, {"linked/x", "x"}});
    const Manifest old = publish(oldB, "1", 1);
    install(oldB, old);
    writeFile(bundle() + "/.user-hidden", "u");
    QDir().mkpath(bundle() + "/empty");
    QFile::link("keep", bundle() + "/link");
    QFile::link("../keep", bundle() + "/linked/mine");  // not a file of ours: its folder stays
    const QString newB = makeBuild("new", {{"keep", "k"}, {"added", "a"}, {"kept/a", "a"}});
    publish(newB, "2", 2);
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(newB));
    EXPECT_TRUE(QFileInfo(bundle() + "/link").isSymLink());
    EXPECT_TRUE(QFileInfo(bundle() + "/empty").isDir());  // the player's own
    for (const char* gone : {"/sub", "/deep", "/kept/gone"}) EXPECT_FALSE(QFileInfo::exists(bundle() + gone)) << gone;
    EXPECT_TRUE(QFileInfo(bundle() + "/kept").isDir());
    EXPECT_TRUE(QFileInfo(bundle() + "/linked/mine").isSymLink());
}

TEST_F(Install, SharedDigestIsFetchedOnceAndCopiedToBoth) {
    const QString b = makeBuild("b", {{"one", "same"}, {"two/deep/er", "same"}});
    const Manifest m = publish(b, "1", 1);
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->hits("/files/" + m.files[0].h), 1);
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    // Each file is its own: nothing written to one (the game's own writes,
    // a mode) shows in the other, and no staged name is left on either.
    for (const char* p : {"/one", "/two/deep/er"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(bundle() + p).constData(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << p;
    }
}

TEST_F(Install, MovedFileIsCopiedLocallyNotFetched) {
    const QByteArray blob = randomBytes(500'000, 5);
    const QString oldB = makeBuild("old", {{"old/place.bin", blob}});
    install(oldB, publish(oldB, "1", 1));
    const QString newB = makeBuild("new", {{"new/place.bin", blob}});
    publish(newB, "2", 2);
    server->resetCounters();
    runToEnd(*u);
    ASSERT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->totalHits(), 1);  // the manifest only
    EXPECT_EQ(treeOf(bundle()), treeOf(newB));
}

TEST_F(Install, FailingOnceThenSucceedingShowsTheRetryText) {
    const QString b = makeBuild("b", {{"a", "aaa"}, {"b", "bbb"}});
    const Manifest m = publish(b, "1", 1);
    server->fail("/files/" + m.files[0].h, Fault::answer(500).once());
    // The other file is answered only once the first has been asked for
    // again: nothing else can change the detail line during the pause.
    server->fail("/files/" + m.files[1].h, Fault::afterHits("/files/" + m.files[0].h, 2));
    Recorder rec(*u);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->hits("/files/" + m.files[0].h), 2);
    // Files are fetched side by side: the retry text shows until another file
    // finishes (then the file line follows it) or the stage ends.
    const QStringList details = rec.details();
    const qsizetype retry = details.indexOf(QRegularExpression("^Повтор 1… \\(a: сервер обновлений не справляется, ошибка 500\\)$"));
    ASSERT_GE(retry, 0) << details.join(" / ").toStdString();
    ASSERT_LT(retry + 1, details.size());
    EXPECT_TRUE(details[retry + 1] == "Файл 2 из 2 · 0 МБ из 0 МБ" || details[retry + 1] == "") << details[retry + 1].toStdString();
}

// Several files are in flight at once; the first to fail four times ends the
// stage, and the others are called off at once.
TEST_F(Install, FilesGoSideBySideAndOneGivingUpStopsTheRest) {
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 12; ++i) files.insert(QStringLiteral("f%1").arg(i), randomBytes(1000, static_cast<quint32>(i)));
    const QString b = makeBuild("b", files);
    const Manifest m = publish(b, "1", 1);
    // Every answer waits until eight files are asked for at once.
    server->holdUntilOpen(8);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(server->mostOpen(), 8);
    server->holdUntilOpen(0);

    // One file fails for good while the others stall: the stage ends without
    // waiting for them (their timeouts lie far past the minute the run is given).
    host::removeQuietly(env.root());
    u = std::make_unique<Updater>();
    u->setServerBase(server->url());
    u->setRetryPause(std::chrono::milliseconds(20));
    u->http().setIdleTimeout(std::chrono::minutes(10));
    u->http().setRateFloor(1, std::chrono::minutes(10));
    server->fail("/files/" + m.files[0].h, Fault::answer(404));
    for (int i = 1; i < m.files.size(); ++i) server->fail("/files/" + m.files[i].h, Fault::stalled());
    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_EQ(u->status(), "Загрузка прервалась. Попробуйте ещё раз позже.");
    EXPECT_EQ(server->hits("/files/" + m.files[0].h), 4);
    EXPECT_EQ(QDir(env.root() + "/staging").entryList(QDir::Files | QDir::Hidden), QStringList{});
}

TEST_F(Install, GivingUpAfterFourAttempts) {
    for (const bool withGame : {false, true}) {
        SCOPED_TRACE(withGame ? "installed game" : "nothing installed");
        host::removeQuietly(env.root());
        host::removeQuietly(srv());
        const QString oldB = makeBuild("old", {{"a", "old"}});
        if (withGame) install(oldB, publish(oldB, "1", 1));
        const QString newB = makeBuild("new", {{"a", "new"}});
        const Manifest m = publish(newB, "2", 2);
        server->fail("/files/" + m.files[0].h, Fault::sending("bad"));
        server->resetCounters();
        u = std::make_unique<Updater>();
        u->setServerBase(server->url());
        u->setRetryPause(std::chrono::milliseconds(20));
        Recorder rec(*u);
        runToEnd(*u);
        EXPECT_EQ(u->phase(), withGame ? Phase::offline : Phase::failed);
        EXPECT_EQ(u->status(), "Загрузка прервалась. Попробуйте ещё раз позже.");
        EXPECT_EQ(server->hits("/files/" + m.files[0].h), 4);
        QStringList retries;
        for (const QString& d : rec.details())
            if (d.startsWith("Повтор")) retries.append(d);
        // The file that failed is named in each.
        EXPECT_EQ(retries, QStringList({"Повтор 1… (a: контрольная сумма не совпала)", "Повтор 2… (a: контрольная сумма не совпала)",
                                        "Повтор 3… (a: контрольная сумма не совпала)", "Повтор 4… (a: контрольная сумма не совпала)"}));
        // Once it has given up, what is left is the file and why: no longer a retry.
        EXPECT_EQ(u->detail(), "a: контрольная сумма не совпала");
        if (withGame) {
            EXPECT_EQ(readFile(bundle() + "/a"), "old");
        } else {
            EXPECT_FALSE(QFile::exists(bundle()));
        }
        server->clearFaults();
    }
}

TEST_F(Install, PauseBetweenAttemptsKeepsTheLoopAlive) {
    const QString b = makeBuild("b", {{"a", "aaa"}});
    const Manifest m = publish(b, "1", 1);
    server->fail("/files/" + m.files[0].h, Fault::answer(404).once());
    u->setRetryPause(std::chrono::milliseconds(1500));
    // An event queued the moment the retry text appears runs while the run
    // is still in its pause: the file has been asked for once, not twice.
    std::optional<int> hitsSeen;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] {
        if (!hitsSeen && u->detail().startsWith("Повтор 1"))
            QMetaObject::invokeMethod(u.get(), [&] { hitsSeen = server->hits("/files/" + m.files[0].h); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(hitsSeen, 1);
}

TEST_F(Install, FileWhereAFolderMustGoIsAnInstallError) {
    const QString oldB = makeBuild("old", {{"x", "old"}});
    const Manifest old = publish(oldB, "1", 1);
    install(oldB, old);
    const QByteArray record = readFile(env.root() + "/installed.json");
    writeFile(bundle() + "/blocker", "a file");
    const QString newB = makeBuild("new", {{"x", "new"}, {"blocker/inside", "n"}});
    publish(newB, "2", 2);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::failed);
    EXPECT_TRUE(u->status().startsWith("Не удалось установить обновление: ")) << u->status().toStdString();
    EXPECT_TRUE(u->status().contains("blocker")) << u->status().toStdString();
    // The fetch's figures do not outlive it: "Файл 2 из 2 · …" would read as done.
    EXPECT_EQ(u->detail(), "");
    EXPECT_EQ(readFile(env.root() + "/installed.json"), record);
    EXPECT_TRUE(QFileInfo(env.root() + "/staging").isDir());
    EXPECT_EQ(u->versionLine(), "Установлена версия 1 · сборка 1");

    // The next run mends it once the obstacle is gone.
    QFile::remove(bundle() + "/blocker");
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(treeOf(bundle()), treeOf(newB));
}

TEST_F(Install, ZeroTotalEndsAtOne) {
    const QString b = makeBuild("b", {{"empty1", ""}, {"empty2", ""}});
    publish(b, "1", 1);
    QList<double> seen;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] { seen.append(u->progress()); }, Qt::QueuedConnection);
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    EXPECT_EQ(seen.last(), 1.0);
    EXPECT_FALSE(seen.contains(0.5));
}

// A whole-file check that fails for good (the entry's digest names no
// concatenation of its chunks) costs one extra pass in the run, not two per
// attempt: chunks fetched and tested stay in the part file for the next pass
// and the next attempt, and the record, once found wrong, is not trusted again.
TEST_F(Install, FailingWholeFileCheckFetchesAChangedChunkOnce) {
    const QByteArray old = randomBytes(6'000'000, 31);
    QByteArray next = old;
    next.replace(3'000'000, 4096, randomBytes(4096, 32));
    const QString oldB = makeBuild("old", {{"big.pak", old}});
    install(oldB, publish(oldB, "1", 1, 1'000'000));
    // Same size, other bytes: the record's chunk list no longer describes the copy.
    QByteArray altered = old;
    altered.replace(0, 100'000, randomBytes(100'000, 33));
    writeFile(bundle() + "/big.pak", altered);
    const QString nextB = makeBuild("next", {{"big.pak", next}});
    Manifest m = publish(nextB, "2", 2, 1'000'000);
    m.files[0].h = sha("not the concatenation of its chunks");
    serve(m);
    const Manifest was = *decodeManifest(readFile(env.root() + "/installed.json"));
    QSet<QString> before;
    for (const Chunk& c : *was.files[0].c) before.insert(c.h);
    server->resetCounters();
    runToEnd(*u);
    EXPECT_EQ(u->status(), texts::interrupted);
    int changed = 0;
    for (const Chunk& c : *m.files[0].c) {
        if (before.contains(c.h)) continue;
        ++changed;
        EXPECT_LE(server->hits("/files/" + c.h), 2) << c.h.toStdString();
    }
    EXPECT_GT(changed, 0);
}

// What the player sees while several files are fetched, some failing: the
// line "Файл i из N · X МБ из Y МБ" and the bar tell one story, i and X never
// go back while failures keep their bytes, and a retry text stands for its
// whole pause; small files go on while a chunked file waits or retries.
struct StoryCase {
    const char* why;
    // Makes some objects fail; returns their paths on the server.
    std::function<QStringList(Install&, const Manifest&)> arrange;
    int mb;  // size of the chunked file in MiB (0: none)
};
KORVEX_PRINTS_WHY(StoryCase)

class Stories : public Install, public ::testing::WithParamInterface<StoryCase> {};

TEST_P(Stories, LineAndBarAgreeAndNeverGoBack) {
    const StoryCase& c = GetParam();
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 6; ++i) files.insert(QStringLiteral("small%1.bin").arg(i), randomBytes(300'000, 50 + static_cast<quint32>(i)));
    if (c.mb > 0) files.insert("big.pak", randomBytes(c.mb << 20, 60));
    const QString b = makeBuild("b", files);
    const Manifest m = publish(b, "1", 1, 1 << 20);
    server->setRanges(true);
    const QStringList failing = c.arrange(*this, m);
    // A retry's pause lasts until its text has been seen.
    host::ManualClock clock;
    u->setClock(clock);
    struct Seen {
        QString detail;
        double progress;
        qint64 total;
        int retried;  // the fewest requests of any failing object so far
    };
    QList<Seen> seen;
    QObject::connect(u.get(), &Updater::changed, u.get(), [&] {
        int fewest = INT_MAX;
        for (const QString& path : failing) fewest = std::min(fewest, server->hits(path));
        if (u->phase() == Phase::downloading) seen.append({u->detail(), u->progress(), u->progressBytes(), fewest});
    }, Qt::QueuedConnection);
    const ClockDriver pauses(clock, [&] { return !seen.isEmpty() && seen.last().detail.startsWith("Повтор"); });
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready) << u->status().toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(b));

    static const QRegularExpression line("^Файл (\\d+) из (\\d+) · (\\d+) МБ из (\\d+) МБ$");
    qint64 lastI = 0, lastX = 0;
    double lastBar = 0;
    bool retried = false, retrying = false;
    for (const Seen& s : seen) {
        if (s.detail.startsWith("Повтор")) {
            retried = retrying = true;
            continue;
        }
        // A retry text stands through its pause: a file line comes back only
        // once every failing object has been asked for again.
        if (retrying) {
            EXPECT_GE(s.retried, 2) << s.detail.toStdString();
        }
        retrying = false;
        const QRegularExpressionMatch match = line.match(s.detail);
        if (!match.hasMatch()) continue;
        const qint64 i = match.captured(1).toLongLong(), n = match.captured(2).toLongLong();
        const qint64 x = match.captured(3).toLongLong();
        EXPECT_LE(i, n);
        EXPECT_GE(i, lastI) << s.detail.toStdString();
        EXPECT_GE(x, lastX) << s.detail.toStdString();
        EXPECT_GE(s.progress, lastBar) << s.detail.toStdString();
        // The line's X is the bar's bytes, rounded as the line rounds.
        EXPECT_EQ(texts::mb(static_cast<qint64>(std::llround(s.progress * static_cast<double>(s.total)))),
                  QString::number(x) + " МБ")
            << s.detail.toStdString() << " at " << s.progress;
        lastI = i;
        lastX = x;
        lastBar = s.progress;
    }
    EXPECT_GT(lastI, 0);
    EXPECT_TRUE(retried);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stories,
    ::testing::Values(
        // Cut off after half its bytes: the retry continues from them.
        StoryCase{"one file failing after partial bytes", [](Install& t, const Manifest& m) {
            t.server->fail("/files/" + m.files[0].h, Fault::cutShort().once());
            return QStringList{"/files/" + m.files[0].h};
        }, 0},
        StoryCase{"two files failing together", [](Install& t, const Manifest& m) {
            t.server->fail("/files/" + m.files[0].h, Fault::cutShort().once());
            t.server->fail("/files/" + m.files[1].h, Fault::answer(404).once());
            return QStringList{"/files/" + m.files[0].h, "/files/" + m.files[1].h};
        }, 0},
        // The chunked file's first chunk fails once: its pause holds no small file back.
        StoryCase{"a chunked file with small files queued behind it", [](Install& t, const Manifest& m) {
            QStringList failing;
            for (const ManifestFile& f : m.files)
                if (f.c) failing.append("/files/" + f.c->first().h);
            for (const QString& path : failing) t.server->fail(path, Fault::answer(404).once());
            return failing;
        }, 4}),
    caseName<::testing::TestParamInfo<StoryCase>>);

// While a chunked file waits out its pause, the small files are asked for:
// none waits until the chunked file is done.
TEST_F(Install, SmallFilesAreNotHeldBehindAChunkedFile) {
    // Two chunked files: the second waits its turn while the first is assembled.
    QMap<QString, QByteArray> files{{"a.pak", randomBytes(4 << 20, 70)}, {"b.pak", randomBytes(2 << 20, 69)}};
    for (int i = 0; i < 10; ++i) files.insert(QStringLiteral("s%1").arg(i), randomBytes(1000, 71 + static_cast<quint32>(i)));
    const QString b = makeBuild("b", files);
    const Manifest m = publish(b, "1", 1, 1 << 20);
    QString firstChunk;
    for (const ManifestFile& f : m.files)
        if (f.c && f.p == "a.pak") firstChunk = "/files/" + f.c->first().h;
    // The pak's first chunk is refused until every small file has been asked for.
    QStringList small;
    for (const ManifestFile& f : m.files)
        if (!f.c) small.append("/files/" + f.h);
    server->fail(firstChunk, Fault::answer(404).once());
    // Its pause ends once every small file was asked for.
    host::ManualClock clock;
    u->setClock(clock);
    const ClockDriver pauses(clock, [&] {
        return std::all_of(small.cbegin(), small.cend(), [&](const QString& path) { return server->hits(path) > 0; });
    });
    runToEnd(*u);
    EXPECT_EQ(u->phase(), Phase::ready);
    // Every small file was asked for before the pak's first chunk was asked again.
    const QStringList log = server->log();
    const qsizetype again = log.indexOf("GET " + firstChunk, log.indexOf("GET " + firstChunk) + 1);
    ASSERT_GT(again, 0);
    for (const QString& path : small) {
        const qsizetype at = log.indexOf("GET " + path);
        EXPECT_GE(at, 0);
        EXPECT_LT(at, again) << path.toStdString();
    }
}

// What a check found, said without promising a repair the server may not
// allow, and in the number it has.
TEST(Texts, DamageInItsNumber) {
    const std::pair<QString, QString> cases[] = {
        {texts::damagedFound(1, 0), "Повреждено файлов: 1."},
        {texts::damagedFound(0, 3), "Не найдено файлов: 3."},
        {texts::damagedFound(2, 1), "Повреждено файлов: 2, не найдено: 1."},
        {texts::damagedOffline(1), "Повреждено файлов: 1. Он будет восстановлен при следующем подключении."},
        {texts::damagedOffline(21), "Повреждено файлов: 21. Они будут восстановлены при следующем подключении."},
    };
    for (const auto& [said, want] : cases) EXPECT_EQ(said, want);
}

TEST(Mb, RoundsHalvesToEven) {
    struct Case {
        qint64 bytes;
        const char* want;
    } cases[] = {{0, "0 МБ"},
                 {262'144'000, "250 МБ"},
                 {1'572'864, "2 МБ"},  // 1.5: to the even 2
                 {2'621'440, "2 МБ"},  // 2.5: to the even 2
                 {3'670'016, "4 МБ"},  // 3.5
                 {524'287, "0 МБ"},
                 {524'289, "1 МБ"}};
    for (const Case& c : cases) EXPECT_EQ(texts::mb(c.bytes), QString::fromUtf8(c.want)) << c.bytes;
}

}  // namespace
