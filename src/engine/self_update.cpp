// Replacing the running launcher bundle with a newer package and starting it.
// Every failure yields false and leaves the running bundle under its own name.
#include "engine/updater.h"

#include "host/files.h"
#include "host/process.h"
#include "host/unzip.h"
#include "model/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

namespace korvex {

// The nearest folder above the running executable whose name ends in ".app".
std::optional<QString> Updater::currentBundle() const {
    QString path = executablePath_.isEmpty() ? QCoreApplication::applicationFilePath() : executablePath_;
    path = QFileInfo(path).absoluteFilePath();
    for (QString dir = QFileInfo(path).absolutePath(); dir != QLatin1String("/") && !dir.isEmpty();
         dir = QFileInfo(dir).absolutePath()) {
        if (dir.endsWith(QLatin1String(".app"))) return dir;
    }
    return std::nullopt;
}

QCoro::Task<bool> Updater::selfUpdate(LauncherInfo info) {
    // A launcher outside a bundle (a build folder, a system package) is not ours to replace.
    const std::optional<QString> current = currentBundle();
    if (!current) co_return false;

    // 1-4: fetch and verify the package.
    setStatus(texts::updatingLauncher);
    const QString temp = host::temporaryFolder();
    QString archive;
    try {
        const QUrl location = joinURL(joinURL(serverBase(), QStringLiteral("files")), info.h);
        const host::DownloadResult reply = co_await http_.download(location, temp);
        if (reply.status != 200) co_return false;
        archive = reply.file;
        if (sha256(archive) != info.h) co_return false;
    } catch (const Error&) {
        co_return false;
    }

    // 5-9: unpack and find the new bundle.
    const QString unpack = joinPath(temp, QStringLiteral("korvex-launcher-") + QString::number(info.v));
    host::removeQuietly(unpack);
    QString fresh;
    try {
        host::createFolder(unpack);
        if (host::unzipInto(archive, unpack)) co_return false;
        QStringList entries = host::listFolder(unpack);
        std::sort(entries.begin(), entries.end());
        const auto it = std::find_if(entries.cbegin(), entries.cend(),
                                     [](const QString& name) { return name.endsWith(QLatin1String(".app")); });
        if (it == entries.cend()) co_return false;
        fresh = joinPath(unpack, *it);
    } catch (const Error&) {
        co_return false;
    }

    // 10-14: the swap. The new bundle is first brought beside the current one,
    // so that what follows is renames within the folder holding the launcher
    // and no failure can leave the launcher's own name empty.
    const QString parent = QFileInfo(*current).absolutePath();
    const QString old = joinPath(parent, QStringLiteral(".launcher-old-%1.app").arg(launcherVersion));
    const QString beside = joinPath(parent, QStringLiteral(".launcher-new-%1.app").arg(info.v));
    host::removeQuietly(old);
    host::removeQuietly(beside);
    try {
        host::moveItem(fresh, beside);
    } catch (const Error&) {
        host::removeQuietly(beside);
        co_return false;
    }
    try {
        // One atomic exchange where the file system offers it: the old bundle
        // then sits at the name the new one came in under.
        host::exchangeItems(beside, *current);
        host::removeQuietly(beside);
    } catch (const Error& e) {
        if (e.code != EINVAL && e.code != ENOSYS) {
            host::removeQuietly(beside);
            co_return false;
        }
        try {
            host::moveItem(*current, old);
        } catch (const Error&) {
            host::removeQuietly(beside);
            co_return false;
        }
        try {
            host::moveItem(beside, *current);
        } catch (const Error&) {
            try {
                host::moveItem(old, *current);
            } catch (const Error&) {
            }
            host::removeQuietly(beside);
            co_return false;
        }
        host::removeQuietly(old);
    }

    // 15-16: start the new launcher; this one quits whatever the start reports.
    host::startBundle(*current, {});
    QMetaObject::invokeMethod(this, [this] { quit(); }, Qt::QueuedConnection);
    co_return true;
}

}  // namespace korvex
