#include "engine/self_update.h"

#include "engine/bundle.h"
#include "engine/file_sink.h"
#include "engine/texts.h"
#include "host/files.h"
#include "model/layout.h"
#include "host/process.h"
#include "host/unzip.h"
#include "host/workers.h"
#include "model/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>

namespace korvex {
namespace {


// Removes a folder with everything in it when the scope ends.
struct RemovedOnExit {
    QString path;
    ~RemovedOnExit() {
        if (!path.isEmpty()) host::removeQuietly(path);
    }
};

// The package unpacked into the private folder, its bundle found
// and checked, and swapped in place of the current one. False on any failure,
// with the current bundle under its own name.
bool unpackAndSwap(const QString& archive, const QString& work, const LauncherInfo& info, const QString& current) {
    // Unpack and find the new bundle.
    const QString unpack = joinPath(work, QStringLiteral("korvex-launcher-") + QString::number(info.v));
    QString fresh;
    try {
        host::createFolder(unpack);
        const qint64 packageSize = host::regularFileSize(archive).value_or(0);
        const host::UnzipLimits limits{std::min(Limits::unpackMaxBytes, packageSize * Limits::unpackMaxFactor), Limits::unpackMaxEntries};
        if (host::unzipInto(archive, unpack, limits)) return false;
        host::removeQuietly(archive);
        QStringList entries = host::listFolder(unpack);
        std::sort(entries.begin(), entries.end());
        const auto it = std::find_if(entries.cbegin(), entries.cend(),
                                     [](const QString& name) { return name.endsWith(QLatin1String(".app")); });
        if (it == entries.cend()) return false;
        fresh = joinPath(unpack, *it);
        if (!isLauncherBundle(fresh)) return false;
    } catch (...) {
        return false;
    }

    // The swap. The new bundle is first brought beside the current one,
    // so that what follows is renames within the folder holding the launcher
    // and no failure can leave the launcher's own name empty.
    const QString parent = QFileInfo(current).absolutePath();
    const QString old = joinPath(parent, QStringLiteral(".launcher-old-%1.app").arg(launcherVersion));
    const QString beside = joinPath(parent, QStringLiteral(".launcher-new-%1.app").arg(info.v));
    // Leftovers of swaps that were cut short, whatever version they were for.
    static const QRegularExpression leftover(QStringLiteral("^\\.launcher-(old|new)-[0-9]+\\.app$"));
    try {
        for (const QString& name : host::listFolder(parent))
            if (leftover.match(name).hasMatch()) host::removeQuietly(joinPath(parent, name));
    } catch (const Error&) {
    }
    try {
        host::moveItem(fresh, beside);
    } catch (...) {
        host::removeQuietly(beside);
        return false;
    }
    try {
        // One atomic exchange where the file system offers it: the old bundle
        // then sits at the name the new one came in under.
        host::exchangeItems(beside, current);
        host::removeQuietly(beside);
    } catch (const Error& e) {
        if (e.code != EINVAL && e.code != ENOSYS) {
            host::removeQuietly(beside);
            return false;
        }
        try {
            host::moveItem(current, old);
        } catch (const Error&) {
            host::removeQuietly(beside);
            return false;
        }
        try {
            host::moveItem(beside, current);
        } catch (const Error&) {
            try {
                host::moveItem(old, current);
            } catch (const Error&) {
            }
            host::removeQuietly(beside);
            return false;
        }
        host::removeQuietly(old);
    }

    return true;
}

}  // namespace

QCoro::Task<std::optional<QString>> replaceLauncher(ObjectFetcher& source, const Limits& limits, LauncherInfo info, QString current,
                                                   std::function<void()> starting, std::function<void(qint64)> onBytes) {
    if (info.s < 0 || info.s > Limits::packageMaxBytes)
        co_return texts::packageTooLarge(Limits::packageMaxBytes);

    // Fetch and verify the package, into a folder of our own: the shared
    // temporary folder may hold anything another user planted. First the
    // room for it, as for the game's files.
    starting();
    RemovedOnExit work;
    QString archive;
    try {
        const QString temporary = host::temporaryFolder();
        const qint64 need = info.s * (1 + Limits::unpackedPerPackageByte) + Limits::diskMargin;
        if (const std::optional<qint64> free = host::freeSpace(temporary); free && *free < need)
            co_return texts::noRoomForPackage(temporary, need, *free);
        work.path = host::createPrivateFolder(temporary, QStringLiteral("korvex-launcher-%1-").arg(info.v));
        FileSink sink(joinPath(work.path, QStringLiteral("package.zip")), info.s, work.path, Partial{}, limits, onBytes);
        co_await source.get(info.h, info.s, sink, nullptr, ObjectFetcher::Kind::package);
        archive = sink.path();
    } catch (...) {
        co_return texts::describe(errorOf(std::current_exception()));
    }

    // Unpack, check and swap, off the main thread.
    auto swapping = host::onWorker([archive, work = work.path, info, current] {
        return unpackAndSwap(archive, work, info, current);
    });
    if (!co_await swapping) co_return texts::packageNotSwapped;
    host::removeQuietly(work.path);
    work.path.clear();
    co_return std::nullopt;
}

}  // namespace korvex
