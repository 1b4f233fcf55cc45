// Every number that bounds an update run, in one place: its attempts, its
// work in flight, what it holds in memory and on disk, and what a server may
// send it. The Updater holds one set for its runs (tests shrink them); the
// caps on what comes from outside are fixed. The transport's own bounds (a
// head's size, redirects, connections a host) stay with their rules in net/.
#pragma once

#include <QtGlobal>

#include <chrono>

namespace korvex {

struct Limits {
    // A file, a chunk of one, a smaller form: asked this many times in all,
    // this long apart, before it fails.
    int attempts = 4;
    // With signing on, the keys documents a run follows past the one it starts
    // from (model/keys.h): a server offering more is walked on by the next run.
    int keysWalk = 64;
    std::chrono::milliseconds retryPause{1500};

    // Files fetched at once: enough to keep a connection with a long round
    // trip busy, few enough to be polite to the server. A chunked file
    // counts as one and keeps its own chunk requests; one is assembled at a
    // time. Over HTTP/1.1 each takes a connection; over HTTP/2 they share
    // one, as streams (nginx allows 128 on a connection by default).
    int filesInFlight = 8;
    // HTTP/1.1: connections to one host, a request each: the install keeps
    // eight files and eight chunks in flight, and none waits inside libcurl
    // behind another (time waiting there would count against its
    // connection's time).
    static constexpr long connectionsPerHost = 16;
    // HTTP/2: requests on one connection at once (nginx allows 128 by default).
    static constexpr long streamsPerConnection = 64;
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
    // Small files written behind their transfers wait up to this much (each
    // counted as at least a block): a full queue holds the next file's put.
    qint64 writesWaiting = 8 << 20;

    // Whole files up to this size arrive into memory and are written straight
    // into the staging folder (no partial file, no rename); those up to
    // digestInLine are tested on the main thread (a trip to a worker and
    // back costs more).
    static constexpr qint64 smallWholeFile = 1 << 20;
    static constexpr qint64 digestInLine = 64 << 10;
    // What smaller forms hold in memory at once, all together and shared by
    // every fetch of the process: their bytes as they arrive, the reference
    // of a patch, and the object they decode to (one larger goes alone);
    // decoded bytes are handed to the object's sink in steps of this much.
    static constexpr qint64 formBytesInMemory = 16 << 20;
    static constexpr qint64 formFeedStep = 1 << 20;
    // Room kept free on the disk beyond what the stage or the self-update needs.
    static constexpr qint64 diskMargin = 64 << 20;
    // Installed files placed at once.
    static constexpr unsigned placingThreads = 4;
    // Flushes at once: each mostly waits on the disk and its journal, and
    // many at once share each commit (at 50,000 files, 32 at once took half
    // the time of 8).
    static constexpr unsigned flushThreads = 32;

    // What a server may send: the manifest (within its deadline; its
    // signature is Ed25519::signatureSize), a patch document (far past the
    // patches of any build), the launcher's package (a real one is about
    // 31 MiB) and what that unpacks to: at most so many times its size, and
    // within bytes and entries, so that a zip bomb stops there instead of
    // filling the temporary folder (a real bundle compresses about 3:1, and
    // the room asked for is the package and that much again per byte).
    static constexpr qint64 manifestMaxBytes = 64 << 20;
    // The freshness document (model/freshness.h): a few fields.
    static constexpr qint64 freshnessMaxBytes = 4096;
    // A keys document (model/keys.h): three roles of up to 16 keys.
    static constexpr qint64 keysDocumentMaxBytes = 16384;
    static constexpr qint64 patchDocumentMaxBytes = 32 << 20;
    static constexpr qint64 packageMaxBytes = qint64(512) << 20;
    static constexpr qint64 unpackMaxFactor = 16;
    static constexpr qint64 unpackMaxBytes = qint64(2) << 30;
    static constexpr qint64 unpackMaxEntries = 16384;
    static constexpr qint64 unpackedPerPackageByte = 3;
    // A reply's head (a longer one fails the reply), the redirects one
    // request follows, and a body's floor: slower than this over the window
    // it fails like a stall, since a server dripping a byte now and then
    // would otherwise hold the run, and the data folder's lock, for ever.
    static constexpr qint64 headMaxBytes = 64 << 10;
    // An object's transfer that brings nothing this long is given up (and
    // its next try continues what arrived, from this base or another): a
    // base that stalls mid-body costs a player this, not a minute a try.
    static constexpr std::chrono::milliseconds objectSilence{20000};
    static constexpr long redirectsAtMost = 10;
    static constexpr qint64 floorBytesPerSecond = 1024;
    static constexpr std::chrono::milliseconds floorWindow{60000};
    // Trust files: a bundle named by SSL_CERT_FILE, and one hashed
    // certificate file, far past any real one.
    static constexpr qint64 trustBundleMaxBytes = 16 << 20;
    static constexpr qint64 trustCertificateMaxBytes = 1 << 20;
};

}  // namespace korvex
