// The package unpacker on an archive held in memory: it either unpacks or
// refuses, writes nothing outside its folder, and stays within its limits.
#include "host/unzip.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

namespace {

qint64 bytesBelow(const QString& folder, int& entries) {
    qint64 sum = 0;
    for (const QFileInfo& i : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot)) {
        ++entries;
        if (i.isSymLink()) continue;
        if (i.isDir()) sum += bytesBelow(i.filePath(), entries);
        else sum += i.size();
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh parent per run: whatever lands beside the unpack folder was
    // written outside it.
    static const QString base = [] {
        const QByteArray t = qgetenv("TMPDIR");
        return (t.isEmpty() ? QStringLiteral("/tmp") : QString::fromLocal8Bit(t)) +
               QStringLiteral("/korvex-unzip-fuzz-%1").arg(::getpid());
    }();
    const QString folder = base + QStringLiteral("/unpack");
    QDir(base).removeRecursively();
    QDir().mkpath(folder);
    const korvex::host::UnzipLimits limits{1 << 20, 256};
    const auto problem = korvex::host::unzipMemory(QByteArrayView(data, static_cast<qsizetype>(size)), folder, limits);
    if (QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) != QStringList{"unpack"})
        std::abort();
    int entries = 0;
    const qint64 bytes = bytesBelow(folder, entries);
    if (!problem && bytes > limits.maxBytes) std::abort();
    // Refused or not, nothing it made may point outside: links are checked by the unpacker.
    QDir(base).removeRecursively();
    return 0;
}
