/*
 * Runs a program on a pseudo-terminal and replays what it wrote into the rows a screen would show.
 * The run builds arguments and environment, forks, reads until the terminal closes, and only then
 * reaps the child. The replay is independent of it and works on any bytes, without wrapping long
 * lines.
 */
#include "support/terminal.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvex::test {

TerminalRun runInTerminal(const QString& program, const QStringList& arguments,
                          const QMap<QString, QString>& env, int columns,
                          const std::function<QByteArray(const QByteArray& output)>& respond) {
    std::vector<QByteArray> args{program.toLocal8Bit()};
    for (const QString& a : arguments) args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    // These pointers reach into `args`, which must not grow or change from here until the exec.
    for (QByteArray& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: the child only execs.
    std::vector<QByteArray> vars;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // Inherited entries that `env` overrides are left out, so that no name appears twice in
        // the child's environment.
        if (!env.contains(QString::fromLocal8Bit(entry.left(entry.indexOf('='))))) vars.push_back(entry);
    }
    for (auto it = env.begin(); it != env.end(); ++it) vars.push_back((it.key() + '=' + it.value()).toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    TerminalRun run;
    QElapsedTimer clock;
    clock.start();
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    // A failed fork returns the defaults: exit code -1 and no output.
    if (pid < 0) return run;
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, n);
            // The callback gets the whole output every time, so it must remember what it has
            // already answered or it will type it again.
            if (respond)
                if (const QByteArray typed = respond(run.output); !typed.isEmpty()) {
                    const ssize_t written = ::write(master, typed.constData(), static_cast<size_t>(typed.size()));
                    (void)written;
                }
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        else break;  // EIO once the program and its children closed the terminal
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as shells do: signal 9 gives 137. A failed exec shows as 127.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.seconds = clock.elapsed() / 1000.0;
    return run;
}

QStringList screenOf(const QByteArray& output) {
    const QString text = QString::fromUtf8(output);
    QStringList rows{QString()};
    // `row` is always a valid index into `rows`: line feeds append when needed, and erasing below
    // keeps the current row.
    qsizetype row = 0, col = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row == rows.size()) rows.append(QString());
            col = 0;
        } else if (c == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            // Reads the count before the final letter: `ESC[2A` on row 3 moves to row 1, and
            // without digits the move is one row. Other final letters are skipped without effect.
            qsizetype j = i + 2;
            int n = 0;
            bool counted = false;
            while (j < text.size() && text[j].isDigit()) n = n * 10 + text[j++].digitValue(), counted = true;
            if (j >= text.size()) break;
            if (text[j] == 'K') rows[row].truncate(col);
            else if (text[j] == 'J') rows[row].truncate(col), rows.resize(row + 1);
            else if (text[j] == 'A') row = std::max<qsizetype>(0, row - (counted ? n : 1));
            i = j;
        } else {
            QString& line = rows[row];
            // Moving up keeps the column, so the row reached may be shorter: at column 5 on "ab",
            // three spaces are added before the character lands.
            if (line.size() < col) line += QString(col - line.size(), QLatin1Char(' '));
            if (col < line.size()) line[col] = c;
            else line += c;
            ++col;
        }
    }
    while (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
    return rows;
}

}  // namespace korvex::test
