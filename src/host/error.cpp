#include "host/error.h"

#include <cstring>

namespace korvex {

Error checksumMismatch() {
    return Error{QString::fromLatin1(launcherDomain), 1, QStringLiteral("контрольная сумма не совпала")};
}

Error badChunk() {
    return Error{QString::fromLatin1(launcherDomain), 2, QStringLiteral("часть файла повреждена")};
}

Error posixError(int errnum, const QString& path) {
    return Error{QStringLiteral("posix"), errnum,
                 QString::fromLocal8Bit(std::strerror(errnum)) + QStringLiteral(": ") + path};
}

void throwPosix(int errnum, const QString& path) { throw posixError(errnum, path); }

}  // namespace korvex
