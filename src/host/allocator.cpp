#include "host/allocator.h"

#include <malloc.h>

namespace korvex::host {

void reuseLargeBuffers() {
    // Above the largest buffer (a 4 MiB chunk plus slack) and fixed, so the
    // threshold no longer moves on its own; the heap's top is given back to
    // the system only past a size well beyond what an update holds at once.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace korvex::host
