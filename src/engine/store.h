// The store of an update in progress: partial downloads of large files, so
// that an interrupted update resumes without fetching a verified byte twice,
// and the objects an earlier launcher kept there under their digests. (Chunks
// are kept in their file's part file instead.) Nothing in it is trusted: an
// object is tested again whenever it is used. Names given to it are digests;
// under such a name it removes only that entry itself, never through a link
// and never a folder's contents.
#pragma once

#include "cdc/digest.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>

namespace korvex {

class ObjectStore {
public:
    explicit ObjectStore(QString folder) : folder_(std::move(folder)) {}
    const QString& folder() const { return folder_; }
    QString objectPath(const QString& h) const;
    QString partialPath(const QString& h) const;

    // The bytes stored under h (or its partial download, when that is whole),
    // when they are s long and their digest is h; a stored object that is not
    // is removed. Any thread.
    std::optional<QByteArray> take(const QString& h, qint64 s) const;
    // Removes the object and its partial download.
    void remove(const QString& h) const;

    // What an interrupted fetch left of the object, when shorter than s.
    QByteArray partialOf(const QString& h, qint64 s) const;
    // Removes everything but the objects and partial downloads named, and
    // anything in it that is not a regular file; a folder that is not a real
    // one (a link) is removed itself, nothing through it.
    // Returns the digests whose entries stay.
    QSet<QString> prune(const QSet<QString>& needed) const;

private:
    QString folder_;
};

}  // namespace korvex
