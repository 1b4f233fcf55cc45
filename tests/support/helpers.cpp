/*
 * Gives tests an isolated home, raw file access, throwaway ports and blocking waits around
 * asynchronous launcher code. TempEnv redirects the environment, so whatever looks up the data
 * folder afterwards lands in a temporary one. The waits share one core: spinUntil turns the event
 * loop until a condition holds, while await and runToEnd set a local flag from a coroutine or a
 * signal and spin on it. A Recorder needs the same turning loop, because its notes arrive as
 * queued calls.
 */
#include "support/helpers.h"

#include <gtest/gtest.h>

#include "cdc/digest.h"
#include "host/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>
#include <QTcpSocket>

namespace korvex::test {

namespace {
const char* names[3] = {"XDG_DATA_HOME", "HOME", "TMPDIR"};
}

TempEnv::TempEnv() {
    QDir().mkpath(data());
    QDir().mkpath(tmp());
    const QString values[3] = {data(), path(), tmp()};
    for (int i = 0; i < 3; ++i) {
        old_[i] = qgetenv(names[i]);
        qputenv(names[i], values[i].toUtf8());
    }
}

TempEnv::~TempEnv() {
    for (int i = 0; i < 3; ++i) qputenv(names[i], old_[i]);
}

void writeFile(const QString& path, const QByteArray& bytes, bool executable) {
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The same seed gives the same bytes on every run. Whole 4-byte words come first, then a byte at a
// time: n = 10 takes two words and two single bytes.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray out(n, Qt::Uninitialized);
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        const quint32 v = rng.generate();
        memcpy(out.data() + i, &v, 4);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(rng.generate());
    return out;
}

QString sha(const QByteArray& bytes) { return CDC::sha256(CDC::asBytes(bytes)); }

QMap<QString, QByteArray> treeOf(const QString& folder) {
    QMap<QString, QByteArray> out;
    // `folder` must have no trailing slash: the + 1 skips the separator, so below /t/b the file
    // /t/b/x/a gets the key x/a.
    host::walkRegularFiles(folder, [&](const QString& path) { out.insert(path.mid(folder.size() + 1), readFile(path)); });
    return out;
}

int freeLoopbackPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

QUrl closedPort(const QString& path) { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(freeLoopbackPort()).arg(path)); }

bool listensSoon(const QProcess& server, int port) {
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (probe.waitForConnected(100)) return true;
        if (server.state() != QProcess::Running) return false;
        QThread::msleep(50);
    }
    return false;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(limit);
    // Sleeps until an event comes (processEvents with a time limit returns at
    // once when there is none: looping on it alone would spin and starve the
    // launcher a test waits for); the tick re-checks conditions that no event
    // announces, such as a file appearing.
    QTimer tick;
    tick.start(10);
    while (!done() && timer.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // and whatever that posted
    }
    // Asked once more, so a condition met just as the time ran out still counts.
    return done();
}

std::optional<Error> await(QCoro::Task<> task) {
    bool finished = false;
    std::optional<Error> error;
    // State is passed as parameters and not captured: parameters live in the coroutine's frame,
    // while captures would die with this temporary lambda though the coroutine may still be
    // suspended.
    [](QCoro::Task<> t, bool& finished, std::optional<Error>& error) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const Error& e) {
            error = e;
        }
        finished = true;
    }(std::move(task), finished, error);
    if (!spinUntil([&] { return finished; }, taskLimit)) return unfinished();
    return error;
}

Error unfinished() {
    ADD_FAILURE() << "the task did not finish in time";
    Error e;
    e.kind = ErrorKind::launcher;
    e.code = static_cast<int>(LauncherFault::unknown);
    e.words = QStringLiteral("the task did not finish in time");
    return e;
}

void runToEnd(Updater& u) {
    bool finished = false;
    // Connected before start() so that a run ending at once is not missed, and disconnected
    // afterwards because the lambda refers to a local.
    auto c = QObject::connect(&u, &Updater::runFinished, [&] { finished = true; });
    u.start();
    spinUntil([&] { return finished; });
    QObject::disconnect(c);
}

}  // namespace korvex::test

namespace korvex::test {

Recorder::Recorder(Updater& u) : u_(u) {
    auto record = [this] {
        const QString s = phaseName(u_.phase()) + '|' + u_.status() + '|' + u_.detail() + '|' + u_.versionLine() + '|' +
                          u_.logDetail();
        if (states.isEmpty() || states.last() != s) states.append(s);
    };
    record();
    // Queued, so the state is read once control is back in the event loop, and changes made in one
    // go are seen as the last of them. `record` points at this Recorder but the connection is tied
    // to the Updater, so the Recorder must outlive the delivery of such calls.
    QObject::connect(&u, &Updater::changed, &u, record, Qt::QueuedConnection);
}

// Drops repeats next to each other and keeps later returns: A, A, B, A gives A, B, A. A '|' inside
// a field would shift the ones after it.
static QStringList column(const QStringList& states, int i) {
    QStringList out;
    for (const QString& s : states) {
        const QString v = s.section('|', i, i);
        if (out.isEmpty() || out.last() != v) out.append(v);
    }
    return out;
}

QStringList Recorder::phases() const { return column(states, 0); }
QStringList Recorder::statuses() const { return column(states, 1); }
QStringList Recorder::details() const { return column(states, 2); }
QStringList Recorder::logDetails() const { return column(states, 4); }

}  // namespace korvex::test
