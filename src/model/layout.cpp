#include "model/layout.h"

#include <QDir>
#include <QStandardPaths>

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

bool isContainedPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == u"." || part == u"..") return false;
    }
    return true;
}

bool isSafeObjectName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

}  // namespace korvex
