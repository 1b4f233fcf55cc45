#include "host/allocator.h"

#include <cstdlib>
#include <malloc.h>

namespace korvex::host {

namespace {
constexpr std::size_t warmHeap = std::size_t{32} << 20;
}

void reuseLargeBuffers() {
    // Above the largest buffer (a 4 MiB chunk plus slack) and fixed, so the
    // threshold no longer moves on its own; the heap's top is given back to
    // the system only past a size well beyond what an update holds at once.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The main thread's heap, faulted in once now: the first burst of chunk
    // bodies then finds its pages ready instead of faulting them in one by
    // one while the window waits.
    if (auto* warm = static_cast<volatile char*>(std::malloc(warmHeap))) {
        for (std::size_t at = 0; at < warmHeap; at += 4096) warm[at] = 0;
        std::free(const_cast<char*>(warm));
    }
}

}  // namespace korvex::host
