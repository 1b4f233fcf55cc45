// What /proc tells about other processes: a process's children by name, its
// command line and environment, and the TCP ports it listens on. For tests of
// what a child process shows every other local user.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace korvex::test {

// The children of `parent` whose command name is `name`.
QList<pid_t> childrenNamed(pid_t parent, const QString& name);
// Its arguments, as /proc/PID/cmdline holds them.
QStringList commandLineOf(pid_t pid);
// Its environment, "NAME=value" each.
QStringList environmentOf(pid_t pid);
// The TCP ports it listens on (IPv4 and IPv6).
QList<int> listeningPorts(pid_t pid);

}  // namespace korvex::test
