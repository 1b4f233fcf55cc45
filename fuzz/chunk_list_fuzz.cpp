// The chunk-list check against plain wide arithmetic: the input is read as
// the entry's size followed by its chunk sizes, 8 bytes each; a chunk may be
// no larger than the chunking rule makes.
#include "cdc/chunker.h"
#include "model/manifest_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    auto next = [&](std::size_t at) {
        std::int64_t v;
        std::memcpy(&v, data + at, 8);
        return v;
    };
    korvex::ManifestFile f;
    f.p = QStringLiteral("data/game.pak");
    f.s = next(0);
    QList<korvex::Chunk> chunks;
    bool nonNegative = true;
    __int128 sum = 0;
    for (std::size_t at = 8; at + 8 <= size; at += 8) {
        const std::int64_t s = next(at);
        chunks.append(korvex::Chunk{QString(), s});
        nonNegative = nonNegative && s >= 0 && s <= korvex::CDC::maxSize;
        sum += s;
    }
    f.c = chunks;
    const bool expected = nonNegative && sum <= INT64_MAX && (chunks.isEmpty() || sum == f.s);
    if (korvex::checkChunkList(f).has_value() == expected) std::abort();
    return 0;
}
