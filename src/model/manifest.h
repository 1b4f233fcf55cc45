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

struct Chunk {
    QString h;  // digest of the chunk's bytes
    qint64 s = 0;
    bool operator==(const Chunk&) const = default;
};

struct ManifestFile {
    QString p;  // path relative to the bundle folder, "/" separated
    qint64 s = 0;
    QString h;  // digest of the whole file
    std::optional<bool> x;
    std::optional<QList<Chunk>> c;
    bool operator==(const ManifestFile&) const = default;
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
