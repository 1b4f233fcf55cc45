#include "host/process.h"

#include "host/error.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace korvex::host {

QString bundleExecutable(const QString& bundle) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(bundle);
    // stat follows links, so a link to a file counts as a file. A missing path falls through to
    // the AppRun name, and the failure shows when it is run.
    if (::stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) return bundle;
    return bundle + QStringLiteral("/AppRun");
}

namespace {

// The pointers borrow from storage, so the object must live until the exec or spawn call returns.
// The closing null marks the end of the array.
struct Argv {
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    Argv(const QByteArray& exe, const QStringList& arguments) : storage{exe} {
        for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
        for (QByteArray& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

}  // namespace

Error execBundle(const QString& bundle, const QStringList& arguments) {
    const QString executable = bundleExecutable(bundle);
    const QByteArray exe = QFile::encodeName(executable);
    Argv argv(exe, arguments);
    // The new program keeps the standard streams and nothing else of ours.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(exe.constData(), argv.pointers.data());
    return posixError(errno, executable);
}

namespace {

// The interpreter a script's first line names, when the script is there and
// that program is not.
std::optional<QString> missingInterpreter(const QByteArray& script) {
    const int fd = ::open(script.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char head[256] = {};
    const ssize_t n = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    if (n < 3 || head[0] != '#' || head[1] != '!') return std::nullopt;
    QByteArray line(head + 2, static_cast<qsizetype>(n - 2));
    line = line.left(line.indexOf('\n')).trimmed();
    const qsizetype space = line.indexOf(' ');
    const QByteArray program = space < 0 ? line : line.left(space);
    if (program.isEmpty() || ::access(program.constData(), F_OK) == 0) return std::nullopt;
    return QFile::decodeName(program);
}

}  // namespace

bool runsFrom(const QString& folder) {
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty()) return false;
    const QByteArray top = QFile::encodeName(real);
    auto below = [&](const QByteArray& path) { return path == top || (path.startsWith(top) && path.at(top.size()) == '/'); };
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    const QByteArray self = QByteArray::number(::getpid());
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        const QByteArray pid(e->d_name);
        if (pid.isEmpty() || pid == self || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        for (const char* link : {"/exe", "/cwd"}) {
            char target[4096];
            const ssize_t n = ::readlink(("/proc/" + pid + link).constData(), target, sizeof target - 1);
            if (n > 0 && below(QByteArray(target, static_cast<qsizetype>(n)))) found = true;
        }
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

std::optional<Error> startBundle(const QString& bundle, const QStringList& arguments) {
    const QString executable = bundleExecutable(bundle);
    const QString workDir = executable == bundle ? QFileInfo(bundle).absolutePath() : bundle;
    const QByteArray exe = QFile::encodeName(executable);
    const QByteArray dir = QFile::encodeName(workDir);

    Argv argv(exe, arguments);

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
    // The game gets the standard streams only: whatever else is open here
    // (a connection, a library's descriptor made without close-on-exec) is not its.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv.pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err == ENOENT) {
        // The file is there, the program on its first line is not: that is
        // what is missing.
        if (const std::optional<QString> interpreter = missingInterpreter(exe)) return noInterpreter(executable, *interpreter);
    }
    if (err != 0) return posixError(err, executable);
    // Reap the child should it end while this process still runs (without a
    // thread for it, an early exit leaves a zombie until this process ends).
    try {
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
    return std::nullopt;
}

}  // namespace korvex::host
