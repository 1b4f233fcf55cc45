// The cutting rule written out plainly, one byte at a time: the yardstick the
// real chunker is checked and measured against.
#pragma once

#include "cdc/chunker.h"

#include <algorithm>

namespace korvex::test {

inline std::vector<CDC::Cut> referenceChunks(CDC::Bytes data) {
    std::vector<CDC::Cut> out;
    const auto n = static_cast<std::int64_t>(data.size());
    if (n == 0) return out;
    const auto& gear = CDC::gear();
    std::int64_t start = 0;
    for (;;) {
        std::int64_t cut = start + CDC::minSize;
        const std::int64_t end = std::min(start + CDC::maxSize, n);
        if (cut < end) {
            std::uint64_t hash = 0;
            while (cut != end) {
                hash = (hash << 1) + gear[data[static_cast<std::size_t>(cut)]];
                cut += 1;
                if ((hash & CDC::mask) == 0) break;
            }
        } else {
            cut = end;
        }
        out.push_back({start, cut - start});
        if (cut >= n) return out;
        start = cut;
    }
}

}  // namespace korvex::test
