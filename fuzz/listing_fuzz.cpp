// A listing as rclone's daemon answers it, from a remote anyone may have
// written into: whatever JSON arrives, each entry kept has a plain name and a
// size that is a whole number of bytes, or -1.
#include "model/layout.h"
#include "publish/remote.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QJsonObject answer =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))).object();
    for (const korvex::publish::Remote::Entry& e : korvex::publish::Remote::entriesOf(answer)) {
        if (e.name.isEmpty() || e.name == QLatin1String(".") || e.name == QLatin1String("..") || e.name.contains(QLatin1Char('/')) ||
            korvex::hasControlCharacter(e.name))
            std::abort();
        if (e.size < -1) std::abort();
    }
    return 0;
}
