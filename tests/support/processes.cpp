/*
 * Answers questions about other processes from Linux's /proc, with nothing kept between calls.
 * Each answer is a snapshot built by parsing the text or links found there. A file that can't be
 * opened reads as empty, so a process that has gone gives an empty list, not an error.
 */
#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace korvex::test {
namespace {

QByteArray readProc(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Empty parts are dropped, above all the one after the final NUL. An empty argument vanishes too:
// "a\0\0b\0" gives "a", "b", so positions can shift.
QStringList nulSeparated(const QByteArray& bytes) {
    QStringList out;
    for (const QByteArray& part : bytes.split('\0'))
        if (!part.isEmpty()) out.append(QString::fromLocal8Bit(part));
    return out;
}

}  // namespace

QList<pid_t> childrenNamed(pid_t parent, const QString& name) {
    QList<pid_t> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric) continue;
        // "PID (comm) state PPID ...": the name may hold spaces and brackets.
        const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        // Also skips a process that ended after the listing, whose stat reads as empty.
        if (open < 0 || close < open) continue;
        // Skips the bracket and the space after it: "7 (a b) S 1 ..." leaves "S" in rest[0] and
        // the parent, 1, in rest[1].
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() < 2 || rest[1].toInt() != parent) continue;
        if (QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1)) == name) out.append(pid);
    }
    return out;
}

QStringList commandLineOf(pid_t pid) { return nulSeparated(readProc(QStringLiteral("/proc/%1/cmdline").arg(pid))); }

QStringList environmentOf(pid_t pid) { return nulSeparated(readProc(QStringLiteral("/proc/%1/environ").arg(pid))); }

QList<int> listeningPorts(pid_t pid) {
    // The socket inodes among its descriptors, then their rows in the tables.
    QSet<QByteArray> inodes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds + QLatin1Char('/') + fd);
        // The link reads as a path ending in "socket:[123]", hence contains(); the part after '['
        // less its last character is the inode, 123.
        if (target.contains(QLatin1String("socket:["))) inodes.insert(target.section(QLatin1Char('['), 1).chopped(1).toLatin1());
    }
    QList<int> ports;
    for (const QString& table : {QStringLiteral("tcp"), QStringLiteral("tcp6")}) {
        const QList<QByteArray> rows = readProc(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(table)).split('\n');
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> f = rows[i].simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (f.size() < 10 || f[3] != "0A" || !inodes.contains(f[9])) continue;
            // The port is the hexadecimal after the last colon: "0100007F:1F90" gives 8080.
            ports.append(f[1].mid(f[1].lastIndexOf(':') + 1).toInt(nullptr, 16));
        }
    }
    return ports;
}

}  // namespace korvex::test
