#include "publish/remote.h"

#include "publish/failure.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

namespace korvex::publish {
namespace {

// The words of rclone's JSON log lines at error level, and the last stats.
struct Log {
    QStringList errors;
    void take(const QByteArray& line, const Remote::Progress& progress) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            if (!line.trimmed().isEmpty()) errors.append(QString::fromUtf8(line.trimmed()));
            return;
        }
        const QJsonObject o = doc.object();
        if (o.value(QLatin1String("level")).toString() == QLatin1String("error"))
            errors.append(o.value(QLatin1String("msg")).toString().trimmed());
        const QJsonObject stats = o.value(QLatin1String("stats")).toObject();
        if (progress && !stats.isEmpty())
            progress(stats.value(QLatin1String("bytes")).toInteger(), stats.value(QLatin1String("transfers")).toInteger(),
                     stats.value(QLatin1String("speed")).toDouble());
    }
};

// rclone's exit codes, and what to do about them.
QString hintFor(int code) {
    switch (code) {
    case 1: return QStringLiteral("rclone did not understand the request; check DEST's spelling (remote:bucket/prefix, or a folder)");
    case 3:
    case 4: return QStringLiteral("DEST, or a folder in it, does not exist; check DEST");
    case 5: return QStringLiteral("a temporary failure (network, the store being busy): run the command again");
    case 7: return QStringLiteral("a fatal error, most often the remote's credentials or its name; check it with `rclone listremotes` and "
                                  "`rclone lsd REMOTE:`, and the configuration rclone reads (RCLONE_CONFIG, or `rclone config file`)");
    default: return QStringLiteral("check DEST and rclone's configuration (RCLONE_CONFIG, or `rclone config file`), then run the command again");
    }
}

}  // namespace

Remote::Remote(QString root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.endsWith(QLatin1Char('/'))) root_.chop(1);
}

QString Remote::at(const QString& path) const {
    if (path.isEmpty()) return root_;
    if (root_.endsWith(QLatin1Char(':')) || root_.endsWith(QLatin1Char('/'))) return root_ + path;
    return root_ + QLatin1Char('/') + path;
}

std::optional<QByteArray> Remote::rclone(const QStringList& arguments, const QString& doing, const Progress& progress,
                                         bool missingIsNothing) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList args = arguments;
    // Some rclone versions' S3 backend refuses to start when AWS_CA_BUNDLE is
    // set ("unable to load custom CA bundle"): the bundle is handed to rclone
    // as its CA certificate instead, which is what the variable asks for.
    if (env.contains(QStringLiteral("AWS_CA_BUNDLE"))) {
        const QString bundle = env.value(QStringLiteral("AWS_CA_BUNDLE"));
        env.remove(QStringLiteral("AWS_CA_BUNDLE"));
        if (!bundle.isEmpty() && QFileInfo(bundle).isFile()) args << QStringLiteral("--ca-cert") << bundle;
    }
    args << QStringLiteral("--use-json-log") << QStringLiteral("--log-level") << QStringLiteral("NOTICE");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("rclone"), args);
    if (!p.waitForStarted(-1))
        fail("rclone cannot be started (" + p.errorString().toStdString() +
             "): install it (scripts/install-deps.sh does; on Debian: apt install rclone)");
    Log log;
    QByteArray out, pending;
    while (p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(200);
        out += p.readAllStandardOutput();
        pending += p.readAllStandardError();
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            log.take(pending.left(nl), progress);
            pending.remove(0, nl + 1);
        }
    }
    out += p.readAllStandardOutput();
    pending += p.readAllStandardError();
    for (const QByteArray& line : pending.split('\n')) log.take(line, progress);
    // rclone's "directory not found" and "file not found".
    if (missingIsNothing && p.exitStatus() == QProcess::NormalExit && (p.exitCode() == 3 || p.exitCode() == 4))
        return std::nullopt;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString said = log.errors.isEmpty() ? QStringLiteral("no reason given") : log.errors.mid(log.errors.size() - 3).join(QStringLiteral("; "));
        fail(("rclone could not " + doing + " (exit " + QString::number(p.exitCode()) + "): " + said + ". " +
              hintFor(p.exitCode()))
                 .toStdString());
    }
    return out;
}

std::vector<Remote::Entry> Remote::list(const QString& folder) const {
    std::vector<Entry> entries;
    const std::optional<QByteArray> listed =
        rclone({QStringLiteral("lsjson"), QStringLiteral("--files-only"), QStringLiteral("--use-server-modtime"), at(folder)},
               QStringLiteral("list ") + at(folder), {}, true);
    if (!listed) return entries;  // a folder not there yet holds nothing
    for (const QJsonValue& v : QJsonDocument::fromJson(*listed).array()) {
        const QJsonObject o = v.toObject();
        entries.push_back(Entry{o.value(QLatin1String("Name")).toString(), o.value(QLatin1String("Size")).toInteger(),
                                QDateTime::fromString(o.value(QLatin1String("ModTime")).toString(), Qt::ISODateWithMs)});
    }
    return entries;
}

std::optional<QByteArray> Remote::read(const QString& path) const {
    const QString folder = path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, -2) : QString();
    const QString name = path.section(QLatin1Char('/'), -1);
    bool present = false;
    for (const Entry& e : list(folder)) present = present || e.name == name;
    if (!present) return std::nullopt;
    return rclone({QStringLiteral("cat"), at(path)}, QStringLiteral("read ") + at(path), {}, true);
}

void Remote::upload(const QString& localFolder, const QString& folder, const QStringList& names,
                    const QString& cacheControl, const Progress& progress, Replace replace) const {
    if (names.isEmpty()) return;
    QTemporaryFile list;
    if (!list.open()) fail("cannot write a temporary list of files: " + list.errorString().toStdString());
    list.write(names.join(QLatin1Char('\n')).toUtf8() + '\n');
    list.flush();
    // Only the files named, without listing what the destination holds;
    // stamped with the time they arrive (a local destination too), so that
    // a prune sees how new they are.
    QStringList args{QStringLiteral("copy"), localFolder, at(folder), QStringLiteral("--files-from-raw"), list.fileName(),
                     QStringLiteral("--no-traverse"), QStringLiteral("--local-no-set-modtime"), QStringLiteral("--header-upload"),
                     QStringLiteral("Cache-Control: ") + cacheControl, QStringLiteral("--stats"), QStringLiteral("250ms"),
                     QStringLiteral("--stats-log-level"), QStringLiteral("NOTICE")};
    if (replace == Replace::always) args << QStringLiteral("--ignore-times");
    rclone(args, QStringLiteral("upload to ") + at(folder), progress);
}

void Remote::remove(const QString& folder, const QStringList& names) const {
    if (names.isEmpty()) return;
    QTemporaryFile list;
    if (!list.open()) fail("cannot write a temporary list of files: " + list.errorString().toStdString());
    list.write(names.join(QLatin1Char('\n')).toUtf8() + '\n');
    list.flush();
    rclone({QStringLiteral("delete"), at(folder), QStringLiteral("--files-from-raw"), list.fileName(),
            QStringLiteral("--no-traverse")},
           QStringLiteral("remove files from ") + at(folder));
}

}  // namespace korvex::publish
