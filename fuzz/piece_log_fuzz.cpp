// A part file's piece log as an earlier run, a crash or another program left
// it: the input's first byte gives the number of pieces, the rest is the
// log's file. Whatever it holds, the counts read are never negative, the log
// takes new counts, and what it then reads back is what was set.
#include "host/piece_log.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/korvex-fuzz-XXXXXX"));
    const QString path = dir.path() + QStringLiteral("/log");
    const qsizetype count = data[0] % 9;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<qint64>(size - 1));
    }
    const QByteArray key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    {
        korvex::host::PieceLog log(path, key, count);
        if (static_cast<qsizetype>(log.found().size()) != count) std::abort();
        for (const qint64 v : log.found())
            if (v < 0) std::abort();
        for (qsizetype i = 0; i < count; ++i) log.set(i, i * 7);
        log.clearFrom(count / 2);
    }
    korvex::host::PieceLog again(path, key, count);
    if (again.startedOver()) std::abort();
    for (qsizetype i = 0; i < count; ++i)
        if (again.found()[static_cast<std::size_t>(i)] != (i < count / 2 ? i * 7 : 0)) std::abort();
    return 0;
}
