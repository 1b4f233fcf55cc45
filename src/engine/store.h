// The store of an update in progress: chunks fetched from the server, kept
// under their digests, and partial downloads of large files, so that an
// interrupted update resumes without fetching a verified byte twice. Nothing
// in it is trusted: an object is tested again whenever it is used.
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

    // A chunk as it arrives: the first bytes of the object under h, written
    // at their offsets into its partial download, which becomes the object
    // once it is s long (a partial of another length is dropped then).
    // partialOf gives what an interrupted fetch left, when shorter than s.
    // Any thread, one chunk on one thread at a time; failures are ignored.
    void write(const QString& h, qint64 at, CDC::Bytes bytes) const;
    void complete(const QString& h, qint64 s) const;
    QByteArray partialOf(const QString& h, qint64 s) const;
    // Removes everything but the objects and partial downloads named.
    void prune(const QSet<QString>& needed) const;

private:
    QString folder_;
};

}  // namespace korvex
