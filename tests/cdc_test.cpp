// Chunking and digests, checked against the plainly written rule.
#include "cdc/chunker.h"
#include "engine/texts.h"
#include "cdc/digest.h"
#include "host/files.h"

#include "support/helpers.h"
#include "support/reference_chunker.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

#include <thread>
#include <unordered_map>

using namespace korvex;
using CDC::Cut;
using test::randomBytes;

namespace {

// The result is a view into the array, which must outlive it; a temporary lasts until the end of
// the full expression it is passed in.
CDC::Bytes span(const QByteArray& a) { return CDC::asBytes(a); }

TEST(Gear, KnownEntriesAndSameTableFromEveryThread) {
    const std::array<std::uint64_t, 256>* seen[4];
    std::thread threads[4];
    // Each thread writes only its own slot, and i is captured by value because the loop goes on
    // changing it. The joins below make the slots ready to compare.
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = &CDC::gear(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(CDC::gear()[0], 0x6e340b9cffb37a98ULL);
    EXPECT_EQ(CDC::gear()[255], 0xa8100ae6aa1940d0ULL);
    // After one hashed byte the hash is that byte's table entry, so an entry with all tested bits
    // zero would allow a cut right there.
    for (std::uint64_t g : CDC::gear()) EXPECT_NE(g & CDC::mask, 0u);
}

TEST(Chunks, FixedShapes) {
    struct Case {
        const char* why;
        QByteArray data;
        std::vector<Cut> want;
    };
    const QByteArray zeros(10485760, '\0');
    const QByteArray ones(10485760, '\xff');
    // 10 MiB without a hash cut falls into forced chunks of 4 MiB, 4 MiB and the remaining 2 MiB.
    const std::vector<Cut> maxCuts{{0, 4194304}, {4194304, 4194304}, {8388608, 2097152}};
    const Case cases[] = {
        {"empty", QByteArray(), {}},
        {"one byte", QByteArray(1, 'x'), {{0, 1}}},
        {"exactly minSize", randomBytes(262144, 1), {{0, 262144}}},
        {"minSize + 1 is one chunk whatever its last byte", randomBytes(262145, 2), {{0, 262145}}},
        {"zeros never cut by hash", zeros, maxCuts},
        {"0xff never cut by hash", ones, maxCuts},
    };
    for (const Case& c : cases) EXPECT_EQ(CDC::chunks(span(c.data)), c.want) << c.why;
}

// Makes the hash zero in its tested bits just after position `at` by choosing
// the three bytes ending there, given everything before them. A hashing start
// `hashStart` bounds how far back bytes count.
bool plantCut(QByteArray& data, qsizetype hashStart, qsizetype at) {
    const auto& g = CDC::gear();
    auto hashBefore = [&](qsizetype endExclusive) {
        std::uint64_t h = 0;
        // Every further byte shifts the older ones left by one bit, so 19 bytes back is far enough
        // for the tested bits.
        for (qsizetype q = std::max(hashStart, endExclusive - 19); q < endExclusive; ++q)
            h = (h << 1) + g[static_cast<std::uint8_t>(data[q])];
        return h;
    };
    // The chosen bytes are at - 2, at - 1 and at. All three must be hashed ones, or changing them
    // would not steer the hash.
    const qsizetype first = at - 2;
    if (first < hashStart) return false;
    std::unordered_map<std::uint64_t, int> byLow;
    // When two byte values share their tested bits, emplace keeps the first; either would serve.
    for (int c = 0; c < 256; ++c) byLow.emplace(g[c] & CDC::mask, c);
    // Contributions of the bytes before the three chosen ones, as of position at.
    const std::uint64_t prefix = hashBefore(first) << 3;
    // Three steps of the hash turn h into 8h + 4g[a] + 2g[b] + g[c]. Trying each a and b leaves c
    // to be looked up instead of searched for.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::uint64_t partial = prefix + (g[a] << 2) + (g[b] << 1);
            // The last entry must cancel the rest in the tested bits. With three such bits, a
            // partial sum ending in 5 needs an entry ending in 3, as 5 + 3 = 8 leaves them zero.
            // Unsigned subtraction wraps, so 0 - partial is well defined.
            const auto it = byLow.find((0 - partial) & CDC::mask);
            if (it == byLow.end()) continue;
            data[first] = static_cast<char>(a);
            data[first + 1] = static_cast<char>(b);
            data[first + 2] = static_cast<char>(it->second);
            return true;
        }
    return false;
}

TEST(Chunks, MatchesThePlainRuleOnRandomData) {
    for (quint32 seed = 1; seed <= 6; ++seed) {
        // The odd extra length keeps the ends off round block sizes: seed 1 gives 3007919 bytes,
        // seed 6 gives 18047514.
        const QByteArray data = randomBytes(static_cast<qsizetype>(seed) * 3'000'000 + seed * 7919, seed);
        const auto got = CDC::chunks(span(data));
        ASSERT_EQ(got, test::referenceChunks(span(data))) << "seed " << seed;
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            sum += got[i].length;
            EXPECT_LE(got[i].length, CDC::maxSize);
            // The last chunk is exempt, as it is whatever remains. The others are strictly longer
            // than minSize, because a cut comes at the earliest behind the first hashed byte.
            if (i + 1 < got.size()) {
                EXPECT_GT(got[i].length, CDC::minSize);
            }
        }
        EXPECT_EQ(sum, data.size());
    }
}

TEST(Chunks, MatchesThePlainRuleOnRunsOfEveryByteValue) {
    // Runs of each value, long enough to cross several lanes and cuts.
    QByteArray data;
    // The runs grow from 70001 to 70256 bytes, so the places where the value changes drift against
    // any fixed block size.
    for (int v = 0; v < 256; ++v) data.append(QByteArray(70001 + v, static_cast<char>(v)));
    EXPECT_EQ(CDC::chunks(span(data)), test::referenceChunks(span(data)));
    // Steps of 15 take in both 0 and 255. Each run is longer than maxSize, so it has to be cut at
    // least once.
    for (int v = 0; v < 256; v += 15) {
        const QByteArray run(5'000'000, static_cast<char>(v));
        EXPECT_EQ(CDC::chunks(span(run)), test::referenceChunks(span(run))) << v;
    }
}

TEST(Chunks, CutsPlantedAtTheEdges) {
    // Cuts within the first 19 hashed bytes (the hash has not yet seen a full
    // window), at 16 KiB steps where a fast scanner might split its work, and at
    // the last byte before the forced cut.
    std::vector<qsizetype> offsets;
    // Starts at 3 because plantCut needs three hashed bytes to choose.
    for (qsizetype k = 3; k <= 21; ++k) offsets.push_back(k);
    for (qsizetype lane = 1; lane <= 12; ++lane)
        for (qsizetype d : {-2, -1, 0, 1, 2, 19, 20}) offsets.push_back(lane * 16384 + d);
    offsets.push_back(CDC::maxSize - CDC::minSize);      // the last possible byte
    offsets.push_back(CDC::maxSize - CDC::minSize - 1);  // one before it
    int planted = 0;
    for (const qsizetype k : offsets) {
        QByteArray data = randomBytes(CDC::maxSize + 600000, static_cast<quint32>(k));
        // k counts hashed bytes: the cut lies just behind byte minSize + k - 1.
        if (!plantCut(data, CDC::minSize, CDC::minSize + k - 1)) continue;
        ++planted;
        const auto want = test::referenceChunks(span(data));
        ASSERT_EQ(CDC::chunks(span(data)), want) << "planted after " << k << " hashed bytes";
    }
    // plantCut may find no fitting bytes, and those offsets are skipped. Of the 105 offsets at
    // least 79 must be planted, so the test cannot pass by skipping nearly everything.
    EXPECT_GT(planted, static_cast<int>(offsets.size()) * 3 / 4);
}

TEST(Chunks, EarlyCutsOnlyDependOnEarlierBytesAndSlicesStartAtZero) {
    QByteArray data = randomBytes(12'000'000, 99);
    const auto before = CDC::chunks(span(data));
    // The edit below needs a third chunk, with at least one more behind it.
    ASSERT_GE(before.size(), 4u);
    const qsizetype edit = before[2].offset + 1000;
    // XOR with a nonzero value always changes the byte. It lies 1000 bytes into the third chunk,
    // so the first two must stay as they were.
    data[edit] = static_cast<char>(data[edit] ^ 0x5a);
    const auto after = CDC::chunks(span(data));
    EXPECT_EQ(std::vector<Cut>(after.begin(), after.begin() + 2), std::vector<Cut>(before.begin(), before.begin() + 2));

    const auto slice = span(data).subspan(123457, 5'000'000);
    // The copy holds the same bytes at another address, so equal cuts show that neither the
    // address nor the data around the slice matters.
    const QByteArray copy(reinterpret_cast<const char*>(slice.data()), static_cast<qsizetype>(slice.size()));
    EXPECT_EQ(CDC::chunks(slice), CDC::chunks(span(copy)));
    EXPECT_EQ(CDC::chunks(slice).front().offset, 0);
}

TEST(Digest, HexAndBuffers) {
    const std::uint8_t bytes[] = {10, 255, 0};
    // 10 must become "0a": a dropped leading zero would shorten the text.
    EXPECT_EQ(CDC::hex(bytes), "0aff00");
    EXPECT_EQ(CDC::hex({}), "");
    EXPECT_EQ(CDC::sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CDC::sha256(span("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FilesStreamedInBlocksMatchTheBuffer) {
    QTemporaryDir dir;
    // The sizes include an empty file, one byte either side of 4 MiB, and one that is no multiple
    // of it.
    for (const qsizetype size : {0, 1, 4194303, 4194304, 4194305, 9000000}) {
        const QByteArray data = randomBytes(size, static_cast<quint32>(size));
        const QString path = dir.path() + "/f";
        test::writeFile(path, data);
        EXPECT_EQ(host::sha256OfFile(path), CDC::sha256(span(data))) << size;
    }
}

TEST(Digest, MissingFileFailsWithTheSystemsDescription) {
    try {
        host::sha256OfFile("/nonexistent/file");
        FAIL() << "no error";
    } catch (const Error& e) {
        // Kind and code are checked apart from the text, so a changed wording fails only the last
        // line.
        EXPECT_EQ(e.kind, ErrorKind::system);
        EXPECT_EQ(e.code, ENOENT);
        EXPECT_EQ(texts::describe(e), "нет такого файла или папки: /nonexistent/file");
    }
}

// The failures a player can meet read in Russian; any other in the system's words.
TEST(SystemErrors, CommonOnesInRussianOthersInTheSystemsWords) {
    const std::pair<int, const char*> common[] = {
        {ENOSPC, "нет места на диске"}, {EACCES, "нет доступа"}, {EPERM, "действие не разрешено"},
        {ENOENT, "нет такого файла или папки"}, {EEXIST, "файл уже существует"},
        {EROFS, "диск доступен только для чтения"}, {EIO, "ошибка чтения или записи на диске"},
        {ENOTDIR, "это не папка"}, {EISDIR, "это папка"}, {EXDEV, "нельзя перенести на другой диск"},
        {EMFILE, "открыто слишком много файлов"}};
    for (const auto& [errnum, text] : common) EXPECT_EQ(texts::systemErrorText(errnum), QString::fromUtf8(text)) << errnum;
    // E2BIG stands for the errors without a Russian text. strerror answers in the locale's
    // encoding, hence fromLocal8Bit.
    EXPECT_EQ(texts::systemErrorText(E2BIG), QString::fromLocal8Bit(std::strerror(E2BIG)));
    EXPECT_EQ(texts::describe(posixError(EEXIST, "/a/b")), "файл уже существует: /a/b");
}

TEST(Digest, FolderFailsOnRead) {
    QTemporaryDir dir;
    // Linux lets a folder be opened for reading and refuses only the read itself, so this reaches
    // a later failure than a missing file does.
    EXPECT_THROW(host::sha256OfFile(dir.path()), Error);
}

}  // namespace
