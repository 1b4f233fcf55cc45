// The C allocator tuned for the launcher's traffic: chunk bodies and write
// batches of a few hundred KiB to a few MiB, made and freed by the thousand.
#pragma once

namespace korvex::host {

// Serves such buffers from the heap again, instead of a fresh mapping each
// time whose every page faults in zeroed (a tenth of a fresh install's time
// went to that), and faults in the main thread's heap for the first of them
// at once, before the window is up: the first burst of arriving chunks then
// no longer holds the main thread on page faults. Call once, at the start of
// main (before any other thread runs, so the heap warmed is the main one's).
void reuseLargeBuffers();

}  // namespace korvex::host
