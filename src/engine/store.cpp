#include "engine/store.h"

#include "host/files.h"
#include "model/layout.h"

#include <QFile>

#include <atomic>
#include <unistd.h>

namespace korvex {

QString ObjectStore::objectPath(const QString& h) const { return joinPath(folder_, h); }
QString ObjectStore::partialPath(const QString& h) const { return joinPath(folder_, h + QStringLiteral(".partial")); }

void ObjectStore::keep(const QString& h, CDC::Bytes bytes) const {
    static std::atomic<int> serial{0};
    const QString temp = joinPath(folder_, QStringLiteral(".keep-%1-%2").arg(::getpid()).arg(serial++));
    try {
        host::createFolder(folder_);
        host::writeFile(temp, bytes);
        host::renameItem(temp, objectPath(h));
    } catch (...) {
        host::removeQuietly(temp);
    }
}

std::optional<QByteArray> ObjectStore::take(const QString& h, qint64 s) const {
    const QString path = objectPath(h);
    if (host::regularFileSize(path) != s) {
        if (host::itemExists(path)) host::removeQuietly(path);
        return std::nullopt;
    }
    try {
        QByteArray bytes = host::readWholeFile(path);
        if (bytes.size() == s && CDC::sha256(CDC::asBytes(bytes)) == h) return bytes;
    } catch (...) {
    }
    host::removeQuietly(path);
    return std::nullopt;
}

void ObjectStore::remove(const QString& h) const { host::removeQuietly(objectPath(h)); }

void ObjectStore::prune(const QSet<QString>& needed) const {
    QStringList names;
    try {
        names = host::listFolder(folder_);
    } catch (const Error&) {
        return;
    }
    for (const QString& name : names) {
        QString h = name;
        if (h.endsWith(QLatin1String(".partial"))) h.chop(8);
        if (!needed.contains(h)) host::removeQuietly(joinPath(folder_, name));
    }
}

}  // namespace korvex
