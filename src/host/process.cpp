#include "host/process.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace korvex::host {

QString bundleExecutable(const QString& bundle) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(bundle);
    if (::stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) return bundle;
    return bundle + QStringLiteral("/AppRun");
}

std::optional<QString> startBundle(const QString& bundle, const QStringList& arguments) {
    const QString executable = bundleExecutable(bundle);
    const QString workDir = executable == bundle ? QFileInfo(bundle).absolutePath() : bundle;
    const QByteArray exe = QFile::encodeName(executable);
    const QByteArray dir = QFile::encodeName(workDir);

    std::vector<QByteArray> storage{exe};
    for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return QString::fromLocal8Bit(std::strerror(err)) + QStringLiteral(": ") + executable;
    // Reap the child should it end while this process still runs.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::nullopt;
}

}  // namespace korvex::host
