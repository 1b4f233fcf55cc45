#include "cdc/chunker.h"

#include <algorithm>

namespace korvex::CDC {
namespace {

std::array<std::uint64_t, 256> buildGear() {
    std::array<std::uint64_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        const Digest d = sha256Raw(Bytes(&byte, 1));
        std::uint64_t value = 0;
        for (int k = 0; k < 8; ++k) value = (value << 8) | d[k];
        table[i] = value;
    }
    return table;
}

// A cut depends only on the last 20 bytes fed to the hash (older bytes are
// shifted out of the tested bits), so the hash region can be scanned in several
// independent lanes at once, each primed with the 19 bytes before it. The lanes
// break the one long dependency chain of the plain loop into four.
constexpr std::int64_t laneBytes = 16384;
constexpr int lanes = 4;
constexpr int window = 19;

inline std::uint64_t step(const std::uint64_t* g, std::uint64_t h, std::uint8_t b) {
    return (h << 1) + g[b];
}

// Hash state at `from`, given that hashing began at `hashStart`.
inline std::uint64_t primed(const std::uint64_t* g, const std::uint8_t* p, std::int64_t hashStart,
                            std::int64_t from) {
    std::uint64_t h = 0;
    for (std::int64_t q = std::max(hashStart, from - window); q < from; ++q) h = step(g, h, p[q]);
    return h;
}

// Scans [from, to) with hash state h; returns the position just past the first
// byte that makes the tested bits zero, or -1.
inline std::int64_t scan(const std::uint64_t* g, const std::uint8_t* p, std::uint64_t h, std::int64_t from,
                         std::int64_t to) {
    for (std::int64_t q = from; q < to; ++q) {
        h = step(g, h, p[q]);
        if ((h & mask) == 0) return q + 1;
    }
    return -1;
}

// The end of the chunk whose hashing starts at hashStart and which ends at
// `end` at the latest.
std::int64_t findCut(const std::uint64_t* g, const std::uint8_t* p, std::int64_t hashStart, std::int64_t end) {
    std::int64_t pos = hashStart;
    while (end - pos >= lanes * laneBytes) {
        const std::uint8_t* b0 = p + pos;
        const std::uint8_t* b1 = b0 + laneBytes;
        const std::uint8_t* b2 = b1 + laneBytes;
        const std::uint8_t* b3 = b2 + laneBytes;
        std::uint64_t h[lanes];
        for (int k = 0; k < lanes; ++k) h[k] = primed(g, p, hashStart, pos + k * laneBytes);
        for (std::int64_t i = 0; i < laneBytes; ++i) {
            h[0] = step(g, h[0], b0[i]);
            h[1] = step(g, h[1], b1[i]);
            h[2] = step(g, h[2], b2[i]);
            h[3] = step(g, h[3], b3[i]);
            const bool hit = ((h[0] & mask) == 0) | ((h[1] & mask) == 0) | ((h[2] & mask) == 0) |
                             ((h[3] & mask) == 0);
            if (__builtin_expect(hit, 0)) {
                int first = 0;
                while ((h[first] & mask) != 0) ++first;
                // Lanes before `first` have no cut up to i but may have one later
                // in their block, which still comes before this one.
                for (int k = 0; k < first; ++k) {
                    const std::int64_t laneStart = pos + k * laneBytes;
                    const std::int64_t c = scan(g, p, h[k], laneStart + i + 1, laneStart + laneBytes);
                    if (c >= 0) return c;
                }
                return pos + first * laneBytes + i + 1;
            }
        }
        pos += lanes * laneBytes;
    }
    const std::int64_t c = scan(g, p, primed(g, p, hashStart, pos), pos, end);
    return c >= 0 ? c : end;
}

}  // namespace

const std::array<std::uint64_t, 256>& gear() {
    static const std::array<std::uint64_t, 256> table = buildGear();
    return table;
}

std::vector<Cut> chunks(Bytes data) {
    std::vector<Cut> out;
    const auto n = static_cast<std::int64_t>(data.size());
    if (n == 0) return out;
    const std::uint64_t* g = gear().data();
    const std::uint8_t* p = data.data();
    out.reserve(static_cast<std::size_t>(n / (minSize + 1048576) + 1));
    std::int64_t start = 0;
    for (;;) {
        const std::int64_t hashStart = start + minSize;
        const std::int64_t end = std::min(start + maxSize, n);
        const std::int64_t cut = hashStart < end ? findCut(g, p, hashStart, end) : end;
        out.push_back(Cut{start, cut - start});
        if (cut >= n) return out;
        start = cut;
    }
}

std::vector<Cut> settledChunks(Bytes window, bool last) {
    std::vector<Cut> out = chunks(window);
    if (last) return out;
    // A chunk is settled when its own maximum fits in the window: its cut
    // was then found, or forced at the maximum, without the window's end.
    const auto n = static_cast<std::int64_t>(window.size());
    while (!out.empty() && out.back().offset + maxSize > n) out.pop_back();
    return out;
}

}  // namespace korvex::CDC
