// The C allocator tuned for the launcher's traffic: chunk bodies and write
// batches of a few hundred KiB to a few MiB, made and freed by the thousand.
#pragma once

namespace korvex::host {

// Serves such buffers from the heap again, instead of a fresh mapping each
// time whose every page faults in zeroed (a tenth of a fresh install's time
// went to that). The peak held stays the same; only its pages are reused.
// Call once, at the start of main.
void reuseLargeBuffers();

}  // namespace korvex::host
