#include "publish/remote.h"

#include "publish/failure.h"

#include "host/files.h"

#include "model/layout.h"
#include "model/visible_text.h"
#include "net/http.h"

#include <QCoro/QCoroTask>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

namespace korvex::publish {

ScratchFolder::ScratchFolder(const QString& prefix)
    : path_(translated([&] { return host::createPrivateFolder(host::temporaryFolder(), prefix); })) {}
ScratchFolder::~ScratchFolder() { host::removeQuietly(path_); }
namespace {

QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

// Names for rclone's files-from filter, in a file of their own.
class NameList {
public:
    explicit NameList(const QStringList& names) {
        if (!file_.open()) fail(PublishFault::local, "cannot write a temporary list of files: " + file_.errorString().toStdString());
        file_.write(names.join(QLatin1Char('\n')).toUtf8() + '\n');
        file_.flush();
    }
    QJsonObject filter() const { return QJsonObject{{"FilesFromRaw", QJsonArray{file_.fileName()}}}; }

private:
    QTemporaryFile file_;
};

bool missing(const QString& error) {
    return error.contains(QLatin1String("not found"), Qt::CaseInsensitive) ||
           error.contains(QLatin1String("no such file"), Qt::CaseInsensitive);
}

}  // namespace

// One rclone process for the life of the Remote, driven over its remote-control
// API on loopback: every step of a push or a prune costs a request, not a new
// process that must start and sign in again. The API is closed to everyone
// else by a password made for this process only, handed over in rclone's
// environment (a command line is readable by every local user), on a port
// rclone binds itself and reports: no other process can take it between a
// probe and the bind.
class Remote::Daemon {
public:
    Daemon() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RCLONE_RC_USER"), user_);
        env.insert(QStringLiteral("RCLONE_RC_PASS"), pass_);
        // The address it serves on is the one thing read from its log.
        QStringList args{QStringLiteral("rcd"), QStringLiteral("--rc-addr"), QStringLiteral("127.0.0.1:0"),
                         QStringLiteral("--use-server-modtime"), QStringLiteral("--local-no-set-modtime"),
                         QStringLiteral("--use-json-log"), QStringLiteral("--log-level"), QStringLiteral("NOTICE")};
        // Some rclone versions' S3 backend refuses to start when AWS_CA_BUNDLE
        // is set ("unable to load custom CA bundle"): the bundle is handed to
        // rclone as its CA certificate instead, which is what the variable asks.
        if (env.contains(QStringLiteral("AWS_CA_BUNDLE"))) {
            const QString bundle = env.value(QStringLiteral("AWS_CA_BUNDLE"));
            env.remove(QStringLiteral("AWS_CA_BUNDLE"));
            if (!bundle.isEmpty() && QFileInfo(bundle).isFile()) args << QStringLiteral("--ca-cert") << bundle;
        }
        process_.setProcessEnvironment(env);
        // It goes with this process, however this one ends.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(QStringLiteral("rclone"), args);
        if (!process_.waitForStarted(-1))
            fail(PublishFault::tool, "rclone cannot be started (" + process_.errorString().toStdString() +
                 "): install it (scripts/install-deps.sh does; on Debian: apt install rclone)");
        port_ = servingPort();
        if (port_ <= 0 || !call(QStringLiteral("rc/noop"), {}, true))
            fail(PublishFault::tool, "rclone's remote control did not start: " + visibleText(QString::fromUtf8(log_).trimmed()).toStdString());
    }
    ~Daemon() {
        if (process_.state() != QProcess::Running) return;
        process_.terminate();
        if (!process_.waitForFinished(2000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

    // The answer to one call; a failure throws with rclone's own words,
    // unless `quiet`, when it yields nothing.
    std::optional<QJsonObject> call(const QString& method, const QJsonObject& input, bool quiet = false) {
        // Straight to the daemon: a proxy the environment names never sees
        // the calls, nor their password.
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(method));
        std::optional<net::FetchResult> reply;
        std::optional<Error> failure;
        [](net::Http& http, QUrl url, QByteArray json, QByteArray login, std::optional<net::FetchResult>& reply,
           std::optional<Error>& failure, QEventLoop& loop) -> QCoro::Task<> {
            try {
                reply = co_await http.postJson(url, json, login, std::chrono::hours(1));
            } catch (const Error& e) {
                failure = e;
            }
            loop.quit();
        }(http_, url, QJsonDocument(input).toJson(QJsonDocument::Compact), (user_ + QLatin1Char(':') + pass_).toUtf8(),
          reply, failure, loop_);
        if (!reply && !failure) loop_.exec();
        process_.readAllStandardError();  // its notices are not kept
        const bool ok = reply && reply->status == 200;
        const QJsonObject answer = reply ? QJsonDocument::fromJson(reply->body).object() : QJsonObject();
        if (ok) return answer;
        if (quiet) return std::nullopt;
        lastError = answer.value(QLatin1String("error")).toString();
        if (lastError.isEmpty())
            lastError = failure ? QString::fromStdString(explain(*failure)) : QStringLiteral("HTTP %1").arg(reply->status);
        return std::nullopt;
    }
    QString lastError;

private:
    // The port of "Serving remote control on http://127.0.0.1:PORT/", the
    // line rclone logs once it listens; 0 when it ends or says nothing so.
    int servingPort() {
        static const QRegularExpression serving(QStringLiteral("Serving remote control on http://127\\.0\\.0\\.1:([0-9]{1,5})/"));
        QElapsedTimer waited;
        waited.start();
        while (process_.state() == QProcess::Running && waited.elapsed() < 60'000) {
            process_.waitForReadyRead(100);
            log_ += process_.readAllStandardError();
            for (const QByteArray& line : log_.split('\n')) {
                const QRegularExpressionMatch m = serving.match(QString::fromUtf8(line));
                if (m.hasMatch()) {
                    log_.clear();
                    return m.captured(1).toInt();
                }
            }
            if (log_.size() > (64 << 10)) log_ = log_.right(64 << 10);
        }
        log_ += process_.readAllStandardError();
        return 0;
    }

    const QString user_ = QStringLiteral("korvex");
    const QString pass_ = randomHex(16);
    QProcess process_;
    QByteArray log_;  // what it said before it served
    int port_ = 0;
    net::Http http_;
    QEventLoop loop_;
};

namespace {

// What to do about what rclone said.
QString hintFor(const QString& error) {
    if (error.contains(QLatin1String("didn't find section in config file"), Qt::CaseInsensitive) ||
        error.contains(QLatin1String("config file"), Qt::CaseInsensitive))
        return QStringLiteral("no such remote in rclone's configuration: check it with `rclone listremotes`, and which "
                              "file rclone reads with `rclone config file` (RCLONE_CONFIG sets it)");
    if (error.contains(QLatin1String("auth"), Qt::CaseInsensitive) || error.contains(QLatin1String("403")) ||
        error.contains(QLatin1String("401")) || error.contains(QLatin1String("denied"), Qt::CaseInsensitive))
        return QStringLiteral("the store refused the credentials: check the remote's keys with `rclone config`");
    if (missing(error)) return QStringLiteral("DEST, or a folder in it, does not exist; check DEST");
    return QStringLiteral("check DEST and rclone's configuration (`rclone config file`), then run the command again: "
                          "it carries on where it stopped");
}

}  // namespace

Remote::Remote(QString root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.endsWith(QLatin1Char('/'))) root_.chop(1);
}

Remote::~Remote() = default;

Remote::Daemon& Remote::daemon() const {
    if (!daemon_) daemon_ = std::make_unique<Daemon>();
    return *daemon_;
}

QString Remote::at(const QString& path) const {
    if (path.isEmpty()) return root_;
    if (root_.endsWith(QLatin1Char(':')) || root_.endsWith(QLatin1Char('/'))) return root_ + path;
    return root_ + QLatin1Char('/') + path;
}

QJsonObject Remote::call(const QString& method, const QJsonObject& input, const QString& doing) const {
    Daemon& d = daemon();
    if (std::optional<QJsonObject> answer = d.call(method, input)) return *answer;
    fail(PublishFault::dest, ("rclone could not " + doing + ": " + d.lastError + ". " + hintFor(d.lastError)).toStdString());
}

// Every call names the one Fs of the root, and paths inside it: rclone signs
// in once for it, not once per folder.
std::vector<Remote::Entry> Remote::list(const QString& folder, const QStringList& only) const {
    std::vector<Entry> entries;
    Daemon& d = daemon();
    QJsonObject input{{"fs", root_}, {"remote", folder}, {"opt", QJsonObject{{"filesOnly", true}}}};
    std::optional<NameList> names;
    if (!only.isEmpty()) {
        QStringList paths;
        for (const QString& n : only) paths.append(folder.isEmpty() ? n : folder + QLatin1Char('/') + n);
        names.emplace(paths);
        input.insert(QStringLiteral("_filter"), names->filter());
    }
    const std::optional<QJsonObject> answer = d.call(QStringLiteral("operations/list"), input);
    if (!answer) {
        if (missing(d.lastError)) return entries;  // a folder not there yet holds nothing
        fail(PublishFault::dest, ("rclone could not list " + at(folder) + ": " + d.lastError + ". " + hintFor(d.lastError)).toStdString());
    }
    return entriesOf(*answer);
}

std::optional<QByteArray> Remote::read(const QString& path) const {
    const QString name = path.section(QLatin1Char('/'), -1);
    QTemporaryDir local;
    if (!local.isValid()) fail(PublishFault::local, "cannot make a temporary folder: " + local.errorString().toStdString());
    Daemon& d = daemon();
    if (!d.call(QStringLiteral("operations/copyfile"),
                QJsonObject{{"srcFs", root_}, {"srcRemote", path}, {"dstFs", local.path()}, {"dstRemote", name}})) {
        if (missing(d.lastError)) return std::nullopt;
        fail(PublishFault::dest, ("rclone could not read " + at(path) + ": " + d.lastError + ". " + hintFor(d.lastError)).toStdString());
    }
    QFile file(local.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) fail(PublishFault::local, "cannot read what rclone fetched of " + at(path).toStdString());
    return file.readAll();
}

void Remote::upload(const QString& localRoot, const QStringList& paths, const QString& cacheControl,
                    const Progress& progress, Replace replace, const std::function<void()>& meanwhile) const {
    if (paths.isEmpty()) {
        if (meanwhile) meanwhile();
        return;
    }
    QJsonObject config{{"NoTraverse", true},
                       {"UploadHeaders", QJsonArray{QJsonObject{{"Key", "Cache-Control"}, {"Value", cacheControl}}}}};
    if (replace == Replace::always) config.insert(QStringLiteral("IgnoreTimes"), true);
    // One file (a signature, a manifest): copied as it is, without a job.
    if (paths.size() == 1 && !progress && !meanwhile) {
        call(QStringLiteral("operations/copyfile"),
             QJsonObject{{"srcFs", localRoot}, {"srcRemote", paths.first()}, {"dstFs", root_}, {"dstRemote", paths.first()},
                         {"_config", config}},
             QStringLiteral("upload ") + at(paths.first()));
        return;
    }
    // Only the files named, without listing what the destination holds;
    // stamped with the time they arrive (a local destination too, see the
    // daemon's flags), so that a prune sees how new they are. Run as a job
    // whose figures are read as it goes.
    const NameList list(paths);
    const QJsonObject started = call(QStringLiteral("sync/copy"),
                                     QJsonObject{{"srcFs", localRoot}, {"dstFs", root_}, {"_async", true},
                                                 {"_config", config}, {"_filter", list.filter()}},
                                     QStringLiteral("upload to ") + root_);
    const qint64 job = started.value(QLatin1String("jobid")).toInteger();
    if (meanwhile) meanwhile();
    QElapsedTimer sinceFigures;
    sinceFigures.start();
    for (int polls = 0;; ++polls) {
        const QJsonObject status = call(QStringLiteral("job/status"), QJsonObject{{"jobid", job}}, QStringLiteral("follow the upload"));
        const bool finished = status.value(QLatin1String("finished")).toBool();
        if (progress && (polls == 0 || finished || sinceFigures.elapsed() >= 250)) {
            sinceFigures.restart();
            const QJsonObject stats =
                call(QStringLiteral("core/stats"), QJsonObject{{"group", QStringLiteral("job/%1").arg(job)}}, QStringLiteral("follow the upload"));
            progress(stats.value(QLatin1String("bytes")).toInteger(), stats.value(QLatin1String("transfers")).toInteger(),
                     stats.value(QLatin1String("speed")).toDouble());
        }
        if (finished) {
            const QString error = status.value(QLatin1String("error")).toString();
            if (!status.value(QLatin1String("success")).toBool())
                fail(PublishFault::dest, ("rclone could not upload to " + root_ + ": " + error + ". " + hintFor(error)).toStdString());
            return;
        }
        QThread::msleep(10);
    }
}

void Remote::remove(const QString& folder, const QStringList& names) const {
    if (names.isEmpty()) return;
    QStringList paths;
    for (const QString& n : names) paths.append(folder.isEmpty() ? n : folder + QLatin1Char('/') + n);
    const NameList list(paths);
    call(QStringLiteral("operations/delete"), QJsonObject{{"fs", root_}, {"_filter", list.filter()}},
         QStringLiteral("remove files from ") + at(folder));
}

}  // namespace korvex::publish
