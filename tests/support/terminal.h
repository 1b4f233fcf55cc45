// Runs a program on a pseudo-terminal of a given width, as a person at a
// terminal would, and collects everything it wrote there.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace korvex::test {

struct TerminalRun {
    int exitCode = -1;
    QByteArray output;  // raw, escape sequences and carriage returns included
    double seconds = 0;
};

// `env` entries are added to (or replace) this process's environment.
TerminalRun runInTerminal(const QString& program, const QStringList& arguments,
                          const QMap<QString, QString>& env, int columns = 200);

// The lines left on the screen once a terminal has shown `output`: carriage
// returns, line feeds, erase-line and cursor-up are followed.
QStringList screenOf(const QByteArray& output);

}  // namespace korvex::test
