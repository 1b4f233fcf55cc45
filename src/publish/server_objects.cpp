/*
 * Stores objects under their digest, from memory or from a file read again; both ways hand write()
 * a callback that fills an open descriptor. The first caller to claim a digest goes on, and a
 * later one only counts it as reused. Bytes go to a temporary name beside the target and the
 * rename comes last, so a failed fill leaves the target as it was. The mutex covers the claims
 * alone, so threads write different objects side by side.
 */
#include "publish/server_objects.h"

#include "host/descriptor.h"
#include "host/files.h"
#include "publish/failure.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace korvex::publish {

ServerObjects::ServerObjects(QString folder) : folder_(std::move(folder)) {
    translated([&] { host::createFolder(folder_); });
}

void ServerObjects::putBytes(const QString& digest, CDC::Bytes bytes) {
    write(digest, static_cast<qint64>(bytes.size()), [&](int fd, const QString& temp) { host::writeAll(fd, bytes, temp); });
}

void ServerObjects::putFile(const QString& digest, const SourceFile& source) {
    write(digest, source.size(), [&](int fd, const QString& temp) {
        std::vector<std::uint8_t> buffer(std::min<std::size_t>(readBlock, static_cast<std::size_t>(source.size())));
        CDC::Sha256 check;
        // A 20 MiB file goes in two steps, 16 MiB and then 4 MiB; an empty one skips the loop and
        // is checked against the digest of no bytes.
        for (qint64 at = 0; at < source.size();) {
            const auto step = std::span(buffer).first(static_cast<std::size_t>(std::min<qint64>(source.size() - at, readBlock)));
            source.readAt(at, step);
            check.update(step);
            host::writeAll(fd, step, temp);
            at += static_cast<qint64>(step.size());
        }
        // Runs inside the fill callback, before write() renames, so bytes that no longer match
        // never appear under this digest.
        if (check.finishHex() != digest) source.changed();
    });
}

void ServerObjects::write(const QString& digest, qint64 size, const std::function<void(int, const QString&)>& fill) {
    {
        std::lock_guard lock(mutex_);
        if (!claimed_.insert(digest).second) {
            ++reused;
            return;
        }
    }
    const QString target = folder_ + QLatin1Char('/') + digest;
    if (host::regularFileSize(target) == size) {
        ++reused;
        return;
    }
    const QString temp = target + QStringLiteral(".tmp-%1-%2").arg(::getpid()).arg(serial_++);
    // Declared after temp, which it holds by reference, so it is destroyed while the path still
    // exists.
    struct Removed {
        const QString& path;
        bool keep = false;
        ~Removed() {
            if (!keep) host::removeEntryQuietly(path);
        }
    } guard{temp};
    translated([&] {
        host::FileDescriptor fd(::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.isOpen()) throwPosix(errno, temp);
        fill(fd.get(), temp);
        // Writing to disk starts now; the flush before the manifest finds little left.
        ::sync_file_range(fd.get(), 0, size, SYNC_FILE_RANGE_WRITE);
        fd.close(temp);
        if (host::kindOf(target) == host::ItemKind::folder) fail(PublishFault::outDir, "a folder stands where an object goes: " + target.toStdString());
        host::renameItem(temp, target);
    });
    guard.keep = true;
    ++created;
}

}  // namespace korvex::publish
