// The manifest decoder and the checks a run makes before it acts on one:
// any bytes either decode or not, as Qt's document tree reads them but for
// what strict JSON refuses (support/strict_json.h lists it), the
// checks never crash or hang, and what decodes encodes back to the same
// record.
#include "model/manifest.h"
#include "model/manifest_check.h"
#include "support/reference_manifest.h"
#include "support/strict_json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(data, static_cast<qsizetype>(size));
    const auto m = korvex::decodeManifest(text);
    auto qt = korvex::test::decodeManifestWithQt(text);
    const korvex::test::StrictReading strict = korvex::test::readStrictly(text);
    if (qt && strict.refuses) qt.reset();
    // The same record or none.
    if (!(!qt && strict.readsUnderflowAsZero)) {
        if (m.has_value() != qt.has_value()) std::abort();
        if (m && !strict.keepsLeadingMark && !(*m == *qt)) std::abort();
    }
    if (!m) return 0;
    const korvex::CheckFolders folders{QStringLiteral("/home/player/.local/share/Tessaravell/game"),
                                       QStringLiteral("/home/player/.local/share/Tessaravell/staging")};
    korvex::checkManifest(*m, folders);
    const auto again = korvex::decodeManifest(korvex::encodeManifest(*m));
    if (!again || !(*again == *m)) std::abort();
    return 0;
}
