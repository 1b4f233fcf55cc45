// The compressed forms of an object: zstd frames, alone or made against a
// reference (a patch: bytes the receiver already holds, used as zstd's
// prefix). Pure byte transforms. Decoding is bounded: the output never
// exceeds the size the caller expects (a frame's own content size is not
// trusted), the window never exceeds a named limit, and anything that is not
// exactly one frame of exactly the expected size is refused.
#pragma once

#include "cdc/digest.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvex::CDC {

// The largest window a frame may ask of a decoder (32 MiB): a patch's
// reference and its output together fit in it, and so does any object a
// chunked or whole file is cut into.
inline constexpr int maxWindowLog = 25;
// The largest reference a patch is made against or applied with.
inline constexpr std::int64_t maxReference = 16 << 20;

// A zstd frame of `bytes` at `level` (1 to 19), with its content size and a
// checksum; with `reference`, made against it.
std::vector<std::uint8_t> compress(Bytes bytes, int level, Bytes reference = {});

// The bytes a frame decodes to, when they are exactly `size` bytes; nothing
// for anything else (more or fewer bytes, a second frame or bytes after the
// frame, a window past maxWindowLog, a reference past maxReference, a broken
// frame). With `reference`, the frame is decoded against it.
std::optional<std::vector<std::uint8_t>> decompress(Bytes frame, std::int64_t size, Bytes reference = {});

}  // namespace korvex::CDC
