// Where a published folder goes: an object store, a server or another folder,
// reached through rclone ("remote:bucket/prefix", or a local path). rclone's
// own configuration (RCLONE_CONFIG, or its default file) names the remotes.
// One rclone process serves a Remote for its whole life.
// Every failure is a PublishError that passes on rclone's own words and says what
// to do about it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvex::publish {

// Cache-Control for what never changes under its name (objects named by their
// digest, signatures named by their manifest's digest), and for manifests.
inline const QString cacheForever = QStringLiteral("public, max-age=31536000, immutable");
inline const QString cacheNever = QStringLiteral("no-cache");

// A private folder of its own in the temporary folder, laid out as a
// remote's root, for the few files a command makes and sends from nowhere
// else (a freshness document, the channels' index); removed with it.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const QString& path() const { return path_; }

private:
    QString path_;
};

class Remote {
public:
    explicit Remote(QString root);
    ~Remote();
    const QString& root() const { return root_; }
    // root joined with a path inside it.
    QString at(const QString& path) const;

    struct Entry {
        QString name;
        qint64 size = 0;
        QDateTime modified;  // when the store received it (for a folder: its time)
    };
    // The files directly in a folder (none when the folder is missing); with
    // `only`, just those of these names.
    std::vector<Entry> list(const QString& folder, const QStringList& only = {}) const;
    // A small file's bytes (a manifest, a signature); nothing when it is missing.
    std::optional<QByteArray> read(const QString& path) const;

    // Hears the bytes and files sent so far, and the speed, as an upload goes.
    using Progress = std::function<void(qint64 bytes, qint64 files, double bytesPerSecond)>;
    // Sends files of a local folder laid out as this one is (paths inside
    // both), with the given Cache-Control, stamped with the time they arrive.
    // A file of the same size and time there is kept, unless told to replace
    // it. `meanwhile` runs while the files go (other calls may be made in it).
    enum class Replace { whenChanged, always };
    void upload(const QString& localRoot, const QStringList& paths, const QString& cacheControl,
                const Progress& progress = {}, Replace replace = Replace::whenChanged,
                const std::function<void()>& meanwhile = {}) const;
    // Removes the named files of a folder.
    void remove(const QString& folder, const QStringList& names) const;

    // The entries of a listing as rclone's daemon answers it: each with a
    // plain name (not empty, no "/", not "." or "..", no control character)
    // and a size (-1 where the answer gives none that is a whole number of
    // bytes); anything else in the answer is left out.
    static std::vector<Entry> entriesOf(const QJsonObject& answer);

private:
    class Daemon;
    Daemon& daemon() const;
    // The answer of one remote-control call; a failure says what was being done.
    QJsonObject call(const QString& method, const QJsonObject& input, const QString& doing) const;
    QString root_;
    mutable std::unique_ptr<Daemon> daemon_;  // started on first use
};

}  // namespace korvex::publish
