#include "cdc/compress.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace korvex::CDC {
namespace {

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The smallest window that holds the reference and the content: a patch's
// matches reach back into the reference.
int windowFor(std::size_t bytes) {
    int log = 10;
    while (log < 31 && (std::size_t{1} << log) < bytes) ++log;
    return log;
}

}  // namespace

std::vector<std::uint8_t> compress(Bytes bytes, int level, Bytes reference) {
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> c(ZSTD_createCCtx());
    if (!c) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, std::clamp(level, 1, ZSTD_maxCLevel()));
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
    // Never a window a bounded decoder refuses.
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, std::min(maxWindowLog, windowFor(bytes.size() + reference.size())));
    if (!reference.empty()) ZSTD_CCtx_refPrefix(c.get(), reference.data(), reference.size());
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) throw std::bad_alloc();
    out.resize(n);
    return out;
}

std::optional<std::vector<std::uint8_t>> decompress(Bytes frame, std::int64_t size, Bytes reference) {
    if (size < 0 || static_cast<std::int64_t>(reference.size()) > maxReference) return std::nullopt;
    // Exactly one frame, and nothing after it.
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) return std::nullopt;
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> d(ZSTD_createDCtx());
    if (!d) return std::nullopt;
    ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, maxWindowLog);
    if (!reference.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(d.get(), reference.data(), reference.size()))) return std::nullopt;
    // One byte more than expected: a frame that fills it decodes to more than
    // the object, whatever its header said, and is refused.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) + 1);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    for (;;) {
        const std::size_t left = ZSTD_decompressStream(d.get(), &o, &in);
        if (ZSTD_isError(left)) return std::nullopt;
        if (left == 0) break;  // the frame is whole
        if (o.pos == o.size || in.pos == in.size) return std::nullopt;  // too long, or cut short
    }
    if (in.pos != in.size || o.pos != static_cast<std::size_t>(size)) return std::nullopt;
    out.resize(o.pos);
    return out;
}

}  // namespace korvex::CDC
