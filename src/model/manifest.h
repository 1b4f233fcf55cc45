// The records of one game build as the update server publishes them, and their
// JSON form. Plain values: decoding either yields a whole record or nothing.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace korvex {

// Another form of an object, smaller on the network: its bytes as one zstd
// frame, an object of its own named by the digest of those bytes ("z").
// Launchers that do not know the key fetch the object itself.
struct Form {
    QString h;
    qint64 s = 0;
    bool operator==(const Form&) const = default;
};

struct Chunk {
    QString h;  // digest of the chunk's bytes
    qint64 s = 0;
    std::optional<Form> z;
    bool operator==(const Chunk&) const = default;
};

struct ManifestFile {
    QString p;  // path relative to the bundle folder, "/" separated
    qint64 s = 0;
    QString h;  // digest of the whole file
    std::optional<bool> x;
    std::optional<QList<Chunk>> c;
    std::optional<Form> z;  // of a file fetched whole
    bool operator==(const ManifestFile&) const = default;
};

// The patches for the players of an earlier build: a document of its own
// (model/patches.h), named by its digest and size so that the signed
// manifest covers every byte of it, fetched only by those players.
struct PatchSet {
    qint64 from = 0;  // the build the patches apply to
    QString h;
    qint64 s = 0;
    bool operator==(const PatchSet&) const = default;
};

// An entry with a chunk list that is present and not empty is fetched chunk
// by chunk; without one (or with an empty one) it is fetched whole.
inline bool isChunked(const ManifestFile& f) { return f.c && !f.c->isEmpty(); }

struct LauncherInfo {
    qint64 v = 0;
    QString h;
    qint64 s = 0;
    bool operator==(const LauncherInfo&) const = default;
};

struct Manifest {
    QString version;
    qint64 build = 0;
    std::optional<qint64> protocolVersion;
    QString app;
    std::optional<qint64> min_launcher;
    QList<ManifestFile> files;
    std::optional<LauncherInfo> launcher;
    QList<PatchSet> patches;  // none: absent
    bool operator==(const Manifest&) const = default;
};

// Decodes a JSON document: strict JSON (RFC 8259, UTF-8, an optional
// byte-order mark, at most 1024 nested containers), no key twice in one
// object. Unknown keys are ignored, null equals absent for optional keys, and
// any fault anywhere fails the whole document.
std::optional<Manifest> decodeManifest(QByteArrayView json);
// The same, reading the text where it is when the array has room for the
// parser's look past its end (else from a copy).
std::optional<Manifest> decodeManifestInPlace(const QByteArray& json);

// Compact JSON with keys in their canonical order; absent optionals left out.
QByteArray encodeManifest(const Manifest& m);

}  // namespace korvex
