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
        host::removeEntryQuietly(path);
        return std::nullopt;
    }
    try {
        QByteArray bytes = host::readWholeFile(path);
        if (bytes.size() == s && CDC::sha256(CDC::asBytes(bytes)) == h) return bytes;
    } catch (...) {
    }
    host::removeEntryQuietly(path);
    return std::nullopt;
}

void ObjectStore::remove(const QString& h) const {
    host::removeEntryQuietly(objectPath(h));
    host::removeEntryQuietly(partialPath(h));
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
    host::removeEntryQuietly(partial);
    return {};
}

QSet<QString> ObjectStore::prune(const QSet<QString>& needed) const {
    // Only a real folder is pruned: anything else at its name (a link to
    // somewhere else) is removed, and nothing through it.
    QSet<QString> kept;
    const host::ItemKind kind = host::kindOf(folder_);
    if (kind == host::ItemKind::none) return kept;
    if (kind != host::ItemKind::folder) {
        host::removeEntryQuietly(folder_);
        return kept;
    }
    QStringList names;
    try {
        names = host::listFolder(folder_);
    } catch (const Error&) {
        return kept;
    }
    // Names read from the folder itself: what is not a regular file of ours
    // alone (a second name of another file), or not needed, goes with
    // everything in it.
    for (const QString& name : names) {
        QString h = name;
        if (h.endsWith(QLatin1String(".partial"))) h.chop(8);
        const QString path = joinPath(folder_, name);
        if (!needed.contains(h) || !host::soleFileSize(path)) host::removeQuietly(path);
        else kept.insert(h);
    }
    return kept;
}

}  // namespace korvex
