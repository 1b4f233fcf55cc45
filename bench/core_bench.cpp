// Chunking, digests and manifest coding. The chunker runs beside the plain
// byte-by-byte rule (the baseline) and a plain read of the same memory (the floor).
#include "cdc/chunker.h"
#include "cdc/digest.h"
#include "host/files.h"
#include "model/manifest.h"
#include "model/update_cost.h"

#include "support/reference_chunker.h"

#include <QTemporaryDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace korvex;

namespace {

// Filled once, on the first call, and shared by the benchmarks that ask for it. The fixed seed
// gives each run the same bytes, so chunk boundaries and timings can be compared between builds.
// Callers fetch it before their timed loop, which keeps the filling out of the figures.
const std::vector<std::uint8_t>& randomBuffer() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(256u << 20);
        std::mt19937_64 rng(42);
        // Steps by whole 64-bit words: the size, 268,435,456 bytes, must stay a multiple of 8 or
        // the last copy would run past the end.
        for (std::size_t i = 0; i < d.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(d.data() + i, &v, 8);
        }
        return d;
    }();
    return data;
}

void BM_Chunks(benchmark::State& state) {
    const auto& d = randomBuffer();
    for (auto _ : state) benchmark::DoNotOptimize(CDC::chunks(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_ChunksPlainRule(benchmark::State& state) {
    const auto& d = randomBuffer();
    // Same buffer and same byte count as BM_Chunks, so the two throughputs divide directly into a
    // speedup.
    for (auto _ : state) benchmark::DoNotOptimize(test::referenceChunks(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_MemoryRead(benchmark::State& state) {
    const auto& d = randomBuffer();
    for (auto _ : state) {
        const auto* p = reinterpret_cast<const std::uint64_t*>(d.data());
        std::uint64_t acc = 0;
        // The XOR makes the result depend on each word; without it and DoNotOptimize below, the
        // compiler could drop the loads and time an empty loop.
        for (std::size_t i = 0; i < d.size() / 8; ++i) acc ^= p[i];
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_Sha256Buffer(benchmark::State& state) {
    const auto& d = randomBuffer();
    // The first 64 MiB, the same bytes BM_Sha256File writes out, so the gap between the two
    // results is the cost of going through a file.
    const CDC::Bytes slice(d.data(), 64u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(CDC::sha256(slice));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(slice.size()));
}

void BM_Sha256File(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/f";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(reinterpret_cast<const char*>(randomBuffer().data()), 64 << 20);
    // Closing flushes what QFile still buffers; the hash opens the file by path and would
    // otherwise miss the tail.
    f.close();
    for (auto _ : state) benchmark::DoNotOptimize(host::sha256OfFile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

Manifest bigManifest() {
    Manifest m;
    m.version = "1.0";
    m.build = 1;
    m.app = "Game.app";
    for (int i = 0; i < 100000; ++i) {
        ManifestFile f;
        // A hundred files to a folder: i = 12345 gives data/folder123/file12345.bin with size
        // 13345.
        f.p = QStringLiteral("data/folder%1/file%2.bin").arg(i / 100).arg(i);
        f.s = 1000 + i;
        // Hashing the counter's own bytes gives each entry a different digest without making any
        // file contents.
        f.h = CDC::sha256(CDC::Bytes(reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
        if (i % 10 == 0) f.x = true;
        m.files.append(f);
    }
    return m;
}

void BM_ManifestDecode100k(benchmark::State& state) {
    // Encoded once, outside the loop; throughput is counted in bytes of this JSON.
    const QByteArray json = encodeManifest(bigManifest());
    for (auto _ : state) benchmark::DoNotOptimize(decodeManifest(json));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * json.size());
}

void BM_ManifestEncode100k(benchmark::State& state) {
    const Manifest m = bigManifest();
    for (auto _ : state) benchmark::DoNotOptimize(encodeManifest(m));
}

// What the publisher reports for two builds of 50,000 files with every file
// changed (the report's worst case): moved files are found by digest.
void BM_UpdateCost50k(benchmark::State& state) {
    auto buildOf = [](quint32 salt) {
        Manifest m;
        m.version = QString::number(salt);
        m.build = salt;
        m.app = QStringLiteral("Game.app");
        for (quint32 i = 0; i < 50'000; ++i) {
            // The salt fills the high half and the index the low: file 5 has key 0x100000005 in
            // build 1 and 0x200000005 in build 2. Paths and sizes therefore agree between the
            // builds while the digests differ.
            const quint64 key = (quint64{salt} << 32) | i;
            m.files.append(ManifestFile{QStringLiteral("data/%1/%2.bin").arg(i % 97).arg(i), 1000 + i,
                                        CDC::sha256(CDC::Bytes(reinterpret_cast<const std::uint8_t*>(&key), sizeof key)),
                                        std::nullopt, std::nullopt});
        }
        return m;
    };
    const Manifest one = buildOf(1), two = buildOf(2);
    for (auto _ : state) benchmark::DoNotOptimize(updateCost(one, two));
}

}  // namespace

// One pass covers 256 MiB, so a two-second minimum leaves more passes to average over.
BENCHMARK(BM_Chunks)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ChunksPlainRule)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256Buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestDecode100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestEncode100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateCost50k)->Unit(benchmark::kMillisecond);

// Supplies main and reads the library's flags; --benchmark_filter=BM_Chunks, being a pattern, also
// selects BM_ChunksPlainRule.
BENCHMARK_MAIN();
