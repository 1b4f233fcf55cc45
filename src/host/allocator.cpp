#include "host/allocator.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvex::host {

namespace {
constexpr std::size_t warmHeap = std::size_t{16} << 20;
}

void reuseLargeBuffers() {
    // Above the largest buffer (a 4 MiB chunk plus slack) and fixed, so the
    // threshold no longer moves on its own; the heap's top is given back to
    // the system only past a size well beyond what an update holds at once.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Two heaps for every thread: bodies are made on the network thread and
    // let go of on others, and a heap per thread would each keep its own
    // high-water mark (16 MiB more at the peak of a start with 50,000 files
    // installed); one heap alone makes the threads wait on each other.
    ::mallopt(M_ARENA_MAX, 2);
    // The main thread's heap, faulted in once now: the first burst of
    // arriving chunk data then finds its pages ready instead of faulting them
    // in one by one while the window waits. One call asks the kernel for
    // every page at once; a fault per page costs far more (about 120 ms for
    // 32 MiB on a virtual machine), and the first paint would wait for it.
    if (auto* warm = static_cast<char*>(std::malloc(warmHeap))) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto from = (reinterpret_cast<std::uintptr_t>(warm) + page - 1) & ~(page - 1);
        const auto to = (reinterpret_cast<std::uintptr_t>(warm) + warmHeap) & ~(page - 1);
        if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
            // An older kernel: by hand, a page at a time.
            auto* bytes = static_cast<volatile char*>(warm);
            for (std::size_t at = 0; at < warmHeap; at += page) bytes[at] = 0;
        }
        std::free(warm);
    }
}

}  // namespace korvex::host
