// Every number that bounds an update's work in flight and what it holds in
// memory, in one place. The Updater holds one set; tests shrink them.
#pragma once

#include <QtGlobal>

namespace korvex {

struct Limits {
    // Files fetched at once: enough to keep a connection with a long round
    // trip busy, few enough to be polite to the server. A chunked file
    // counts as one and keeps its own chunk requests; one is assembled at a
    // time. Over HTTP/1.1 each takes a connection; over HTTP/2 they share
    // one, as streams (nginx allows 128 on a connection by default).
    int filesInFlight = 8;
    int filesInFlightHttp2 = 64;
    // Whole files held in memory while they arrive (those up to 1 MiB) add
    // up to at most this much, however many are in flight.
    qint64 wholeBytesInMemory = 16 << 20;
    // Chunk requests of the file being assembled in flight at once, over
    // HTTP/1.1 and over HTTP/2.
    int chunkRequestsInFlight = 8;
    int chunkRequestsInFlightHttp2 = 32;
    // Chunks asked for and not yet whole in the part file add up to at most
    // this much: eight of the largest fit (sixteen over HTTP/2). Asked is not
    // held: arrivals wait in memory only up to arrivalBytesWaiting.
    qint64 chunkBytesAsked = 32 << 20;
    qint64 chunkBytesAskedHttp2 = 64 << 20;
    // Arrived bytes waiting to be written: past this, replies are held back
    // (nothing more is read from them) until the writer has caught up. This,
    // not the bytes asked for, bounds the memory arrivals take.
    qint64 arrivalBytesWaiting = 8 << 20;
    // Arriving bytes are written and digested in batches of this much.
    qint64 arrivalBatch = 256 << 10;
    // The part file is handed to the disk in steps of this much as it grows,
    // so the flush before the record is written finds little left to do.
    qint64 writebackStep = 32 << 20;
    // Local pieces copied in one go at most: large copies cost less per
    // byte, and the writeback steps still come often enough.
    qint64 localRun = 32 << 20;
    // A fetched chunk is read back from the part file for the whole-file
    // digest in steps of this much.
    qint64 readBackStep = 256 << 10;
};

}  // namespace korvex
