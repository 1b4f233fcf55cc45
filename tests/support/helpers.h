// Shared test fixtures: temporary folders standing in for the user's data and
// temporary folders, file helpers, and ways to drive coroutines to their end.
#pragma once

#include "engine/texts.h"
#include "engine/updater.h"
#include "host/error.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QProcess>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cctype>
#include <chrono>
#include <string>
#include <optional>
#include <variant>

namespace korvex::test {

// Points XDG_DATA_HOME, HOME and TMPDIR into a fresh temporary folder for the
// life of the object; the data folder is then data()/Tessaravell.
class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    QString path() const { return dir_.path(); }
    QString data() const { return dir_.path() + QStringLiteral("/data"); }
    QString root() const { return data() + QStringLiteral("/Tessaravell"); }
    QString tmp() const { return dir_.path() + QStringLiteral("/tmp"); }

private:
    QTemporaryDir dir_;
    QByteArray old_[3];
};

void writeFile(const QString& path, const QByteArray& bytes, bool executable = false);
QByteArray readFile(const QString& path);
QByteArray randomBytes(qsizetype n, quint32 seed);
QString sha(const QByteArray& bytes);
// Every regular file below a folder, as relative path -> contents.
QMap<QString, QByteArray> treeOf(const QString& folder);

// A loopback address that nothing listens on (a port just let go), with `path`.
QUrl closedPort(const QString& path = QStringLiteral("/"));
// A loopback port just let go, for a server a test starts.
int freeLoopbackPort();
// Whether `server`, just started, accepts connections on the loopback `port`
// within five seconds (false at once if it ends).
bool listensSoon(const QProcess& server, int port);

// Runs the event loop until `done` holds or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// How long a task driven to its end may take (sanitized builds on a loaded
// machine are slow); one that takes longer fails the test.
inline constexpr std::chrono::minutes taskLimit{5};
Error unfinished();

// Runs a task to its end on the event loop; an Error it throws is returned.
std::optional<Error> await(QCoro::Task<> task);
template <typename T>
std::variant<T, Error> awaitValue(QCoro::Task<T> task) {
    std::optional<std::variant<T, Error>> out;
    [](QCoro::Task<T> t, std::optional<std::variant<T, Error>>& out) -> QCoro::Task<> {
        try {
            out = co_await std::move(t);
        } catch (const Error& e) {
            out = e;
        }
    }(std::move(task), out);
    if (!spinUntil([&] { return out.has_value(); }, taskLimit)) return unfinished();
    return *out;
}

// Starts a run and waits for its end.
void runToEnd(Updater& u);

}  // namespace korvex::test

namespace korvex::test {
// A test-case name made of the letters and digits of a description.
template <typename Info>
std::string caseName(const Info& info) {
    std::string out;
    for (const char* p = info.param.why; *p; ++p)
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}
}  // namespace korvex::test

namespace korvex::test {
// Records each distinct state the Updater shows, read after every change as an
// observer would; "phase|status|detail|versionLine".
class Recorder {
public:
    explicit Recorder(Updater& u);
    QStringList states;
    QStringList statuses() const;
    QStringList details() const;
    // The detail lines as a log gets them (addresses, the system's words).
    QStringList logDetails() const;
    QStringList phases() const;

private:
    Updater& u_;
};
}  // namespace korvex::test

// Prints a table row by its description in test names and failures.
#define KORVEX_PRINTS_WHY(Type) \
    [[maybe_unused]] void PrintTo(const Type& c, std::ostream* os) { *os << c.why; }

// Readable Qt strings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
