// The manifest decoder and the checks a run makes before it acts on one:
// any bytes either decode or not, the checks never crash or hang, and what
// decodes encodes back to the same record.
#include "model/manifest.h"
#include "model/manifest_check.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto m = korvex::decodeManifest(QByteArrayView(data, static_cast<qsizetype>(size)));
    if (!m) return 0;
    const korvex::CheckFolders folders{QStringLiteral("/home/player/.local/share/Tessaravell/game"),
                                       QStringLiteral("/home/player/.local/share/Tessaravell/staging")};
    korvex::checkManifest(*m, folders);
    const auto again = korvex::decodeManifest(korvex::encodeManifest(*m));
    if (!again || !(*again == *m)) std::abort();
    return 0;
}
