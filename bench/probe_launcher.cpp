// The headless launcher with a probe on its main loop: a timer due every
// 5 ms records how late it fires, and the worst lateness, the longest time
// the main thread was held, is printed to standard error at the end
// ("main-thread stall: N ms"), with the peak anonymous memory, sampled every
// 10 ms on a thread of its own ("peak anonymous memory: N KiB"); sampling
// from inside costs far less than a process started per sample, and the bytes
// it sent toward the disk ("disk writes: N KiB", /proc/self/io: extents a
// file system shares are not written). Arguments as
// for korvex-launcher --headless. With KORVEX_PROBE_PARSE naming a manifest,
// it only reports how long decoding that file takes, the best of five
// ("manifest parse: N ms"), and runs nothing. With KORVEX_PROBE_NICENESS=N
// the launcher's background threads take niceness N instead of their own, to
// weigh what their niceness costs the update on a busy machine.
#include "app/headless.h"
#include "engine/updater.h"
#include "host/allocator.h"
#include "model/manifest.h"

#include <QFile>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// The launcher lowers a background thread's priority through setpriority;
// this definition, in the executable, is the one its call binds to.
extern "C" int setpriority(int which, id_t who, int prio) noexcept {
    if (const char* niceness = std::getenv("KORVEX_PROBE_NICENESS"); niceness && *niceness) prio = std::atoi(niceness);
    return static_cast<int>(::syscall(SYS_setpriority, which, who, prio));
}

namespace {

// The number after `key` on its line of a /proc file of this process; 0 when absent.
long long procField(const char* file, const char* key) {
    long long value = 0;
    if (FILE* f = std::fopen(file, "r")) {
        char line[256];
        const std::size_t length = std::strlen(key);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, key, length) == 0) value = std::atoll(line + length);
        std::fclose(f);
    }
    return value;
}

long long writtenKiB() { return procField("/proc/self/io", "write_bytes:") / 1024; }

long long anonymousKiB() { return procField("/proc/self/status", "RssAnon:"); }

}  // namespace

int main(int argc, char** argv) {
    korvex::host::reuseLargeBuffers();  // as korvex-launcher does
    std::atomic<bool> sampling{true};
    std::atomic<long long> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), anonymousKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    QCoreApplication app(argc, argv);
    if (const QString parse = qEnvironmentVariable("KORVEX_PROBE_PARSE"); !parse.isEmpty()) {
        QFile file(parse);
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        qint64 best = -1;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            const bool ok = korvex::decodeManifest(text).has_value();
            const qint64 ns = t.nsecsElapsed();
            if (!ok) std::fprintf(stderr, "manifest parse: %s does not decode\n", qPrintable(parse));
            best = best < 0 ? ns : std::min(best, ns);
        }
        std::fprintf(stderr, "manifest parse: %.2f ms\n", static_cast<double>(best) / 1e6);
        sampling = false;
        sampler.join();
        return 0;
    }
    korvex::Updater updater;
    QStringList arguments = app.arguments().mid(1);
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    const bool trace = qEnvironmentVariableIsSet("KORVEX_PROBE_TRACE");
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last - 5);
        if (trace && now - last - 5 > 20)
            std::fprintf(stderr, "%7.3f stalled %lld ms\n", static_cast<double>(now) / 1000.0,
                         static_cast<long long>(now - last - 5));
        last = now;
    });
    tick.start(5);
    // With KORVEX_PROBE_TRACE set, each new status or detail line, and each
    // stall over 20 ms, is written to standard error with its time.
    QString seen;
    if (trace)
        QObject::connect(&updater, &korvex::Updater::changed, &updater, [&] {
            const QString line = updater.status() + QStringLiteral(" | ") + updater.detail() +
                                 QStringLiteral(" | %1%").arg(static_cast<int>(updater.progress() * 10) * 10);
            if (line == seen) return;
            seen = line;
            std::fprintf(stderr, "%7.3f %s\n", static_cast<double>(clock.elapsed()) / 1000.0, line.toUtf8().constData());
        }, Qt::QueuedConnection);
    const int code = korvex::runHeadless(updater, false, arguments.contains(QStringLiteral("--verify")), arguments);
    sampling = false;
    sampler.join();
    std::fprintf(stderr, "main-thread stall: %lld ms\npeak anonymous memory: %lld KiB\ndisk writes: %lld KiB\n",
                 static_cast<long long>(worst), peak.load(), writtenKiB());
    return code;
}
