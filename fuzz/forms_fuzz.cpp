// The readers of a server's smaller forms: a patch document (any bytes
// either decode or not, what decodes encodes back to the same record, and
// its check never crashes), and a zstd frame decoded against a reference
// (the first byte of the input says how large the object is said to be, the
// next how much of the rest is the reference): the output is never more than
// the size asked for, and is exactly that size when there is one.
#include "cdc/compress.h"
#include "model/manifest.h"
#include "model/patches.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(data, static_cast<qsizetype>(size));
    if (const auto d = korvex::decodePatchDocument(text)) {
        const auto again = korvex::decodePatchDocument(korvex::encodePatchDocument(*d));
        if (!again || !(*again == *d)) std::abort();
        korvex::Manifest m;
        m.build = d->to;
        m.files = {korvex::ManifestFile{QStringLiteral("a"), 10, QString(64, QLatin1Char('a')), std::nullopt, std::nullopt, std::nullopt}};
        korvex::checkPatchDocument(*d, m);
    }
    if (size < 2) return 0;
    const std::int64_t expected = static_cast<std::int64_t>(data[0]) << 8;
    const std::size_t split = std::min<std::size_t>(data[1], size - 2);
    const korvex::CDC::Bytes reference(data + 2, split), frame(data + 2 + split, size - 2 - split);
    if (const auto out = korvex::CDC::decompress(frame, expected, reference))
        if (static_cast<std::int64_t>(out->size()) != expected) std::abort();
    return 0;
}
