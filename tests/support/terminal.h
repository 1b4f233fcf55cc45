// Runs a program on a pseudo-terminal of a given width, as a person at a
// terminal would, and collects everything it wrote there.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace korvex::test {

struct TerminalRun {
    int exitCode = -1;
    QByteArray output;  // raw, escape sequences and carriage returns included
    double seconds = 0;
};

// `env` entries are added to (or replace) this process's environment.
// `respond` sees the output so far after each read; what it returns is typed
// into the terminal.
TerminalRun runInTerminal(const QString& program, const QStringList& arguments,
                          const QMap<QString, QString>& env, int columns = 200,
                          const std::function<QByteArray(const QByteArray& output)>& respond = {});

// The lines left on the screen once a terminal has shown `output`: carriage
// returns, line feeds, erase-line, erase-below and cursor-up are followed.
QStringList screenOf(const QByteArray& output);

}  // namespace korvex::test
