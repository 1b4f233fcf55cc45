#include "model/layout.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <climits>

namespace korvex {

QString joinPath(const QString& base, const QString& component) {
    if (base.endsWith(QLatin1Char('/'))) return base + component;
    return base + QLatin1Char('/') + component;
}

QString resolveDataRoot() {
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) data = joinPath(QDir::homePath(), QStringLiteral(".local/share"));
    return joinPath(data, QStringLiteral("Tessaravell"));
}

bool encodesFaithfully(const QString& path) {
    // The system calls see the encoded bytes up to the first NUL; an unpaired
    // surrogate would be encoded as some other character.
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0') || QFile::decodeName(encoded) != path) return false;
    qsizetype start = 0;
    for (qsizetype slash; (slash = encoded.indexOf('/', start)) >= 0; start = slash + 1)
        if (slash - start > NAME_MAX) return false;
    return encoded.size() - start <= NAME_MAX;
}

bool isContainedPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == u"." || part == u"..") return false;
    }
    return encodesFaithfully(path);
}

bool hasControlCharacter(QStringView text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return true;
    }
    return false;
}

}  // namespace korvex
