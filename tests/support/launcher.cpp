/*
 * Runs child programs for tests and hands back their exit code and output. runHeadless() starts
 * the launcher through startHeadless() and then waits, while runProgram() does the same for other
 * programs without a server address. The waits block without running the event loop, so a server
 * the child talks to must live in another thread or process.
 */
#include "support/launcher.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

namespace korvex::test {

void startHeadless(QProcess& p, const QUrl& server, const QStringList& extra, const QMap<QString, QString>& vars) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KORVEX_UPDATE_URL", server.toString());
    // Inserted last, so an entry in vars can replace the server address set above or an inherited
    // variable.
    for (auto it = vars.cbegin(); it != vars.cend(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.start(KORVEX_LAUNCHER_BIN, QStringList{"--headless"} + extra);
    p.waitForStarted();
}

Outcome runHeadless(const QUrl& server, const QStringList& extra, const QMap<QString, QString>& vars) {
    QProcess p;
    startHeadless(p, server, extra, vars);
    p.waitForFinished(static_cast<int>(std::chrono::milliseconds(taskLimit).count()));
    // A crash has no meaningful exit code, so it fails the test here; an ordinary nonzero code is
    // left to the caller.
    if (p.exitStatus() == QProcess::CrashExit)
        ADD_FAILURE() << "the launcher crashed: " << p.readAllStandardError().toStdString();
    return Outcome{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)};
}

ProgramRun runProgram(const QString& program, const QStringList& args, const QMap<QString, QString>& vars) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = vars.cbegin(); it != vars.cend(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.start(program, args);
    p.waitForFinished(static_cast<int>(std::chrono::milliseconds(taskLimit).count()));
    return ProgramRun{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

}  // namespace korvex::test
