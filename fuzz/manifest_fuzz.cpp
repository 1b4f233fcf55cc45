// The manifest decoder and the checks a run makes before it acts on one:
// any bytes either decode or not, as Qt's document tree reads them, the
// checks never crash or hang, and what decodes encodes back to the same
// record.
#include "model/manifest.h"
#include "model/manifest_check.h"
#include "support/reference_manifest.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(data, static_cast<qsizetype>(size));
    const auto m = korvex::decodeManifest(text);
    const auto qt = korvex::test::decodeManifestWithQt(text);
    // The same record or none; only ours refuses an escaped byte outside ASCII.
    bool escapedHigh = false;
    for (std::size_t i = 0; i + 1 < size; ++i) escapedHigh = escapedHigh || (data[i] == '\\' && data[i + 1] >= 0x80);
    if (m.has_value() != qt.has_value() && !(qt && escapedHigh)) std::abort();
    if (m && !(*m == *qt)) std::abort();
    if (!m) return 0;
    const korvex::CheckFolders folders{QStringLiteral("/home/player/.local/share/Tessaravell/game"),
                                       QStringLiteral("/home/player/.local/share/Tessaravell/staging")};
    korvex::checkManifest(*m, folders);
    const auto again = korvex::decodeManifest(korvex::encodeManifest(*m));
    if (!again || !(*again == *m)) std::abort();
    return 0;
}
