// SHA-256 digests as 64 lower-case hex characters, the form every digest in the
// launcher is compared in.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvex::CDC {

using Bytes = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Each byte as "%02x", in order.
QString hex(Bytes bytes);

// The raw digest of a buffer, read in place.
Digest sha256Raw(Bytes bytes);

// The digest text of a buffer, read in place.
QString sha256(Bytes bytes);

// True for digest text exactly as this launcher writes it: 64 characters,
// each 0-9 or a-f. Only such a text may name an object or a file.
bool isDigestText(QStringView text);

// Incremental SHA-256 for streamed input.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(Bytes bytes);
    QString finishHex();

private:
    struct State;
    State* state_;
};

inline Bytes asBytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

}  // namespace korvex::CDC
