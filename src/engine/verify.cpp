#include "engine/verify.h"

#include "engine/texts.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/sizes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>

#include <thread>

namespace korvex {

QCoro::Task<QSet<QString>> verifyInstalled(const UpdateRun& run, ProgressView& view,
                                           std::function<void(const QString& path, bool missing)> onDamaged) {
    QSet<QString> damaged;
    if (!run.installed) co_return damaged;
    const Manifest& installed = *run.installed;
    // Each path once, its first entry deciding, as when files are chosen.
    // A recorded size no file can have (negative, or past what the sizes
    // before it leave of the 64-bit range) is damage the record shows itself.
    QList<ManifestFile> files;
    QSet<QString> seen;
    QStringList impossible;
    qint64 total = 0;
    for (const ManifestFile& f : installed.files) {
        if (seen.contains(f.p) || !isContainedPath(f.p)) continue;
        seen.insert(f.p);
        qint64 after = total;
        if (f.s < 0 || !addSize(after, f.s)) {
            impossible.append(f.p);
            continue;
        }
        total = after;
        files.append(f);
    }
    view.setProgressBytes(total);
    view.setProgress(0);
    view.setDetail(texts::verified(0, total));
    const QString bundle = run.bundleDir(installed.app);
    for (const QString& p : std::as_const(impossible)) {
        damaged.insert(p);
        onDamaged(p, !host::itemExists(joinPath(bundle, p)));
    }

    struct Tally : QObject {
        qint64 hashed = 0;
        QElapsedTimer sinceLine;  // the detail line changes at most twice a second
        qsizetype open = 0;
        host::Wakeup wakeup;
    } tally;
    tally.open = files.size();
    tally.sinceLine.start();
    {
        host::Workers hashers(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        for (const ManifestFile& f : files) {
            hashers.submit([&tally, f, path = joinPath(bundle, f.p), &view, self = QPointer<QObject>(view.lifetime()), total,
                            &damaged, &onDamaged] {
                auto onMain = [&tally](std::function<void()> event) {
                    QMetaObject::invokeMethod(&tally, std::move(event), Qt::QueuedConnection);
                };
                bool missing = false, good = false;
                if (host::regularFileSize(path) != f.s) {
                    missing = !host::itemExists(path);
                } else {
                    try {
                        good = host::sha256OfFile(path, [&](qint64 n) {
                                   onMain([&tally, &view, self, n, total] {
                                       tally.hashed += n;
                                       if (!self) return;
                                       view.setProgress(fraction(tally.hashed, total));
                                       if (tally.sinceLine.elapsed() >= 500) {
                                           tally.sinceLine.restart();
                                           view.setDetail(texts::verified(tally.hashed, total));
                                       }
                                   });
                               }) == f.h;
                    } catch (const Error&) {
                    }
                }
                onMain([&tally, &damaged, &onDamaged, self, f, good, missing] {
                    if (!good) {
                        damaged.insert(f.p);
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
    co_return damaged;
}

}  // namespace korvex
