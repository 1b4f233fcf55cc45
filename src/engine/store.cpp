#include "engine/store.h"

#include "host/files.h"
#include "model/layout.h"

#include <QFile>


namespace korvex {

QString ObjectStore::objectPath(const QString& h) const { return joinPath(folder_, h); }
QString ObjectStore::partialPath(const QString& h) const { return joinPath(folder_, h + QStringLiteral(".partial")); }

std::optional<QByteArray> ObjectStore::take(const QString& h, qint64 s) const {
    const QString path = objectPath(h);
    // A chunk that arrived whole just before an interruption may not have
    // become its object yet.
    if (!host::itemExists(path) && host::regularFileSize(partialPath(h)) == s) {
        try {
            host::renameItem(partialPath(h), path);
        } catch (...) {
        }
    }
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

void ObjectStore::remove(const QString& h) const {
    host::removeQuietly(objectPath(h));
    host::removeQuietly(partialPath(h));
}

QByteArray ObjectStore::partialOf(const QString& h, qint64 s) const {
    const QString partial = partialPath(h);
    const std::optional<qint64> size = host::regularFileSize(partial);
    if (!size) return {};
    try {
        if (*size > 0 && *size < s) {
            QByteArray bytes = host::readWholeFile(partial);
            if (bytes.size() == *size) return bytes;
        }
    } catch (...) {
    }
    host::removeQuietly(partial);
    return {};
}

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
