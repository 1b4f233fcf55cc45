// The server's manifest and whether it is to be trusted: fetched within
// bounds of size and time, its signature (with a key set) tested against its
// exact bytes before a byte is decoded, decoded and checked before anything
// is fetched or written, and never a replay of an older or other build.
#pragma once

#include "cdc/signature.h"
#include "engine/update_run.h"
#include "net/http.h"
#include "model/freshness.h"
#include "model/keys.h"
#include "model/manifest.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QUrl>

#include <chrono>
#include <optional>

namespace korvex {

// The server's manifest as a run judged it: the manifest when it is usable
// and trusted; else, with signing on, why it is not trusted.
struct ServerManifest {
    std::optional<Manifest> manifest;
    std::optional<QString> refusal;
    std::optional<QString> problem;  // why it could not be had, where the player can act on it (a refused certificate)
    QString digest;  // of its exact bytes, with signing on
    // The base that gave it and the HTTP version it spoke (11 or 20), so
    // that the fetch stage knows from its first file how much to ask at once.
    int base = -1;
    int httpVersion = 0;
    std::optional<Freshness> freshness;  // with signing on: the document that named it
    std::optional<KeysDocument> keys;    // and the keys it was trusted under
    std::optional<QByteArray> newerKeys;  // when newer than those started from
};

// With signing on, what the freshness document must say: the game and the
// channel this launcher follows, and the time the run began (seconds, UTC).
struct FreshnessAsk {
    QString game;
    QString channel;
    qint64 now = 0;
    // The keys documents followed past the one started from, at most.
    int keysWalk = 64;
};

// A manifest's bytes as one base served them, its signature (with a key)
// tested: nothing decoded yet, so that the fetch needs nothing of the run and
// may go while the records are read. With a key, the freshness document
// comes first (signed, for this game and channel, within its time), and the
// manifest is the one it names, taken from the build's immutable history
// entry (manifests/<build>.json) with the digest and size it names: a mirror
// or cache that froze manifest.json, or serves an old signed one, is found out.
struct FetchedManifest {
    std::optional<QByteArray> body;  // when it came whole and, with a key, signed
    std::optional<QString> refusal;
    std::optional<QString> problem;
    QString digest;
    int httpVersion = 0;
    std::optional<Freshness> freshness;  // with a key: the document that named it
    // With signing on, the keys trusted for it: the document started from,
    // or the newest one the base offered that follows it (its bytes then, to
    // be kept for the next runs).
    std::optional<KeysDocument> keys;
    std::optional<QByteArray> newerKeys;
};
// With `keys` (signing on), the base's keys documents above it are followed
// first, each signed by a threshold of the one before and of its own; the
// freshness document and the manifest then count only with a threshold of
// their roles' keys.
QCoro::Task<FetchedManifest> fetchManifest(net::Http& http, QUrl base, std::optional<KeysDocument> keys,
                                           std::chrono::milliseconds deadline, net::Cancel* cancel = nullptr,
                                           FreshnessAsk ask = {});

// From the first of the bases that gives a usable, trusted manifest; the
// first refusal (a bad signature, an older build) when none does. `first`:
// what the first base gave already.
// A freshness document older than one taken before is a replay: refused.
QCoro::Task<ServerManifest> trustedManifest(net::Http& http, const UpdateRun& run, QList<QUrl> bases,
                                            std::optional<KeysDocument> keys, std::chrono::milliseconds deadline,
                                            std::optional<FetchedManifest> first = std::nullopt, FreshnessAsk ask = {});

}  // namespace korvex
