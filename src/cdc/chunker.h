// Content-defined chunking: a gear-hash cut with a minimum and a maximum chunk
// size, so that an edit moves only the cuts near it. Manifests are cut with this
// exact rule; any deviation makes local chunks unrecognisable.
#pragma once

#include "cdc/digest.h"

#include <array>
#include <cstdint>
#include <vector>

namespace korvex::CDC {

inline constexpr std::int64_t minSize = 262144;   // bytes before this are never tested
inline constexpr std::int64_t maxSize = 4194304;  // a chunk is cut here at the latest
inline constexpr std::uint64_t mask = 0xfffff;    // cut where the hash has these bits zero

// Entry i: the first 8 bytes of SHA-256 of the single byte i, big-endian.
// Built once, on first use, from any thread.
const std::array<std::uint64_t, 256>& gear();

struct Cut {
    std::int64_t offset;
    std::int64_t length;
    bool operator==(const Cut&) const = default;
};

// The chunk list of a buffer: ascending, contiguous, covering it exactly.
std::vector<Cut> chunks(Bytes data);

// The chunks of a window that starts at a cut of a longer stream and whose
// cuts cannot change whatever follows it: all of them when `last` (the
// stream ends with the window), else those that end a full maximum chunk or
// less before the window does. Cutting a stream window by window, each next
// window starting where the settled chunks end, gives exactly the chunks of
// the whole; a window of at least maxSize bytes always settles one.
std::vector<Cut> settledChunks(Bytes window, bool last);

}  // namespace korvex::CDC
