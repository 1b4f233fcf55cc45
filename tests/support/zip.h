// Writes zip archives entry by entry, hostile ones included (absolute paths,
// "..", symbolic links anywhere), for the self-update's tests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace korvex::test {

struct ZipEntry {
    enum Kind { File, Folder, Link };
    QString path;
    QByteArray data;     // File: contents; Link: target
    Kind kind = File;
    unsigned mode = 0644;
    static ZipEntry file(QString p, QByteArray d, unsigned mode = 0644) { return {std::move(p), std::move(d), File, mode}; }
    static ZipEntry folder(QString p) { return {std::move(p), {}, Folder, 0755}; }
    static ZipEntry link(QString p, QByteArray target) { return {std::move(p), std::move(target), Link, 0777}; }
};

void writeZip(const QString& out, const QList<ZipEntry>& entries);

}  // namespace korvex::test
