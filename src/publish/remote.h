// Where a published folder goes: an object store, a server or another folder,
// reached through rclone ("remote:bucket/prefix", or a local path). rclone's
// own configuration (RCLONE_CONFIG, or its default file) names the remotes.
// Every failure is a Failure that passes on rclone's own words and says what
// to do about it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace korvex::publish {

// Cache-Control for what never changes under its name (objects named by their
// digest, signatures named by their manifest's digest), and for manifests.
inline const QString cacheForever = QStringLiteral("public, max-age=31536000, immutable");
inline const QString cacheNever = QStringLiteral("no-cache");

class Remote {
public:
    explicit Remote(QString root);
    const QString& root() const { return root_; }
    // root joined with a path inside it.
    QString at(const QString& path) const;

    struct Entry {
        QString name;
        qint64 size = 0;
        QDateTime modified;  // when the store received it (for a folder: its time)
    };
    // The files directly in a folder (none when the folder is missing).
    std::vector<Entry> list(const QString& folder) const;
    // A small file's bytes (a manifest, a signature); nothing when it is missing.
    std::optional<QByteArray> read(const QString& path) const;

    // Hears the bytes and files sent so far, and the speed, as an upload goes.
    using Progress = std::function<void(qint64 bytes, qint64 files, double bytesPerSecond)>;
    // Sends the named files of a local folder into a folder of the remote,
    // with the given Cache-Control, stamped with the time they arrive. A file
    // of the same size and time there is kept, unless told to replace it.
    enum class Replace { whenChanged, always };
    void upload(const QString& localFolder, const QString& folder, const QStringList& names,
                const QString& cacheControl, const Progress& progress = {}, Replace replace = Replace::whenChanged) const;
    // Removes the named files of a folder.
    void remove(const QString& folder, const QStringList& names) const;

private:
    // rclone's standard output; nothing, with `missingIsNothing`, when what
    // it was asked about does not exist.
    std::optional<QByteArray> rclone(const QStringList& arguments, const QString& doing, const Progress& progress = {},
                                     bool missingIsNothing = false) const;
    QString root_;
};

}  // namespace korvex::publish
