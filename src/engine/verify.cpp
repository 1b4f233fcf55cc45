#include "engine/verify.h"

#include "engine/texts.h"
#include "host/beneath.h"
#include "host/files.h"
#include "host/main_thread.h"
#include "host/workers.h"
#include "model/sizes.h"

#include <QHash>
#include <QPointer>

#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvex {

namespace {

// What the record asks to be checked: each path once, its first entry
// deciding, as when files are chosen. A recorded size no file can have
// (negative, or past what the sizes before it leave of the 64-bit range) is
// damage the record shows itself.
struct ToCheck {
    QList<ManifestFile> files;
    QStringList impossible;
    qint64 total = 0;
};

ToCheck toCheck(const Manifest& installed) {
    ToCheck out;
    QSet<QString> seen;
    for (const ManifestFile& f : installed.files) {
        if (seen.contains(f.p) || !isContainedPath(f.p)) continue;
        seen.insert(f.p);
        qint64 after = out.total;
        if (f.s < 0 || !addSize(after, f.s)) {
            out.impossible.append(f.p);
            continue;
        }
        out.total = after;
        out.files.append(f);
    }
    return out;
}

struct Verdict {
    bool good = false;
    bool missing = false;
    bool madeRunnable = false;  // intact, and given back its executable bit
};

// One file's check, on a worker; `onBlock` hears each block hashed.
Verdict checkFile(const host::Beneath& below, const ManifestFile& f, const std::function<void(qint64)>& onBlock) {
    Verdict v;
    const QString path = below.pathOf(f.p);
    const host::FileDescriptor fd(below.tryOpen(f.p, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.isOpen()) {
        v.missing = errno == ENOENT;
        return v;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.s) return v;
    try {
        v.good = host::sha256OfDescriptor(fd.get(), path, onBlock) == f.h;
    } catch (const Error&) {
    }
    // Intact but no longer runnable: a start would fail on it.
    if (v.good && f.x && *f.x) {
        try {
            v.madeRunnable = host::restoreExecutableOf(fd.get(), path);
        } catch (const Error&) {
            v.good = false;  // it cannot be put right where it is: fetched again
        }
    }
    return v;
}

}  // namespace

QCoro::Task<CheckResult> verifyInstalled(const UpdateRun& run, ProgressView& view,
                                         std::function<void(const QString& path, bool missing)> onDamaged) {
    CheckResult result;
    QSet<QString>& damaged = result.damaged;
    if (!run.installed) co_return result;
    const Manifest& installed = *run.installed;
    const auto [files, impossible, total] = toCheck(installed);
    view.setProgressBytes(total);
    view.setProgress(0);
    view.setDetail(texts::verified(0, total));
    // Every file is reached from the bundle's descriptor without links: one
    // that can only be reached through a link is not the build's (damaged),
    // and its repair puts a folder of its own in the link's place.
    const auto below = std::make_shared<const host::Beneath>(run.bundleDir(installed.app));
    auto absent = [below](const QString& p) { return !below->statOf(p) && errno == ENOENT; };
    for (const QString& p : std::as_const(impossible)) {
        damaged.insert(p);
        const bool missing = absent(p);
        result.missing += missing;
        onDamaged(p, missing);
    }

    struct Tally : QObject {
        qint64 hashed = 0;
        qint64 shownMiB = 0;
        qsizetype open = 0;
        host::Wakeup wakeup;
    } tally;
    tally.open = files.size();
    {
        host::Workers hashers(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        for (const ManifestFile& f : files) {
            hashers.submit([&tally, f, below, &view, self = QPointer<QObject>(view.lifetime()), total,
                            &damaged, &onDamaged, &result] {
                auto onMain = [&tally](std::function<void()> event) {
                    host::onMainThread(&tally, std::move(event));
                };
                const Verdict v = checkFile(*below, f, [&](qint64 n) {
                    onMain([&tally, &view, self, n, total] {
                        tally.hashed += n;
                        if (!self) return;
                        view.setProgress(fraction(tally.hashed, total));
                        // The line says what the bar shows: it changes with each whole MB.
                        if (tally.hashed >> 20 != tally.shownMiB) {
                            tally.shownMiB = tally.hashed >> 20;
                            view.setDetail(texts::verified(tally.hashed, total));
                        }
                    });
                });
                onMain([&tally, &damaged, &onDamaged, &result, self, f, good = v.good, missing = v.missing,
                        madeRunnable = v.madeRunnable] {
                    result.madeRunnable += madeRunnable;
                    if (!good) {
                        damaged.insert(f.p);
                        result.missing += missing;
                        if (self) onDamaged(f.p, missing);
                    }
                    tally.open -= 1;
                    tally.wakeup.wake();
                });
            });
        }
        while (tally.open > 0) co_await tally.wakeup.next();
    }
    view.setProgress(1);
    view.setDetail(texts::verified(total, total));
    co_return result;
}

}  // namespace korvex
