// The real launcher program, run headless against a server in a child
// process: started (for tests that kill it), or run to its end; and any
// other program (the publisher, curl) run to its end.
#pragma once

#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace korvex::test {

struct Outcome {
    int code;
    QStringList lines;  // standard output, without empty lines
};

// `vars` are added to this process's environment for the child.
void startHeadless(QProcess& p, const QUrl& server, const QStringList& extra = {},
                   const QMap<QString, QString>& vars = {});
Outcome runHeadless(const QUrl& server, const QStringList& extra = {}, const QMap<QString, QString>& vars = {});

// Any program run to its end, with its exit code and both outputs.
struct ProgramRun {
    int code;
    QString out;
    QString err;
};
ProgramRun runProgram(const QString& program, const QStringList& args, const QMap<QString, QString>& vars = {});

}  // namespace korvex::test
