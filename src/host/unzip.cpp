/*
 * Unpacks a zip, from a file or from memory, into an existing folder and returns nothing on
 * success or the reason as text. Both entry points open a libarchive reader and hand it to
 * unpack(), which vets each entry's path, type and size before passing it to a disk writer. Once
 * the writer is closed, checkLinks() walks the result and tests where the links really lead. A
 * failure stops the work at once and leaves what was already written, so the caller has to clear
 * the folder.
 */
#include "host/unzip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <sys/stat.h>

namespace korvex::host {
namespace {

using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Lexically resolves `target` against the folder of `entry` (both relative to
// the unpack folder); false when it leaves the folder.
bool linkStaysInside(const QString& entry, const QString& target) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) return false;
    QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The link's own name is dropped, as its target is relative to the folder holding it. For
    // entry "a/b/link", target "../c" goes from a/b to a and then a/c; "../../../x" meets a third
    // ".." with nothing left and is refused.
    if (!parts.isEmpty()) parts.removeLast();
    for (const QString& part : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (parts.isEmpty()) return false;
            parts.removeLast();
        } else {
            parts.append(part);
        }
    }
    return true;
}

// Refuses ".." as a whole component even where the path would stay inside, as in "a/../b"; a name
// like "a..b" passes.
bool safeEntryPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part == QLatin1String("..")) return false;
    return true;
}

// After unpacking: every symbolic link must resolve inside the folder, which
// also catches chains that a lexical check cannot see through.
std::optional<QString> checkLinks(const QString& rootReal, const QString& folder) {
    // The System filter is needed for links whose target does not exist, which Qt leaves out
    // otherwise.
    for (const QFileInfo& info :
         QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        // Links are tested before folders because isDir() follows them: the walk would otherwise
        // descend through a link and could go round in a loop.
        if (info.isSymLink()) {
            const QString real = info.canonicalFilePath();
            // The slash keeps a sibling apart: with root /tmp/out, /tmp/out2/x is not inside. A
            // link to nothing has an empty canonical path and is passed over.
            if (!real.isEmpty() && real != rootReal && !real.startsWith(rootReal + QLatin1Char('/')))
                return QStringLiteral("symbolic link leaves the package: ") + info.filePath();
        } else if (info.isDir()) {
            if (auto problem = checkLinks(rootReal, info.filePath())) return problem;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

std::optional<QString> unpack(struct archive* in, const QString& folder, UnzipLimits limits) {
    Reader writer(archive_write_disk_new(), archive_write_free);
    // libarchive's option against absolute paths is left out, since every destination built below
    // is absolute.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Entries are written by absolute path under the folder's canonical form, so
    // that no symbolic link above the folder trips the link check.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return QStringLiteral("no unpack folder: ") + folder;
    qint64 entries = 0;
    qint64 bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still yields a usable entry, so only worse results end the unpacking.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return QString::fromUtf8(archive_error_string(in));
        if (++entries > limits.maxEntries)
            return QStringLiteral("package holds more than %1 entries").arg(limits.maxEntries);

        const char* rawPath = archive_entry_pathname_utf8(entry);
        // The UTF-8 form is null when the name cannot be converted. If the raw name is missing
        // too, the path becomes empty and the next check refuses it.
        if (!rawPath) rawPath = archive_entry_pathname(entry);
        const QString path = QString::fromUtf8(rawPath ? rawPath : "");
        if (!safeEntryPath(path)) return QStringLiteral("unsafe path in package: ") + path;
        if (archive_entry_hardlink(entry)) return QStringLiteral("hard link in package: ") + path;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(path, QString::fromUtf8(target)))
                return QStringLiteral("symbolic link leaves the package: ") + path;
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return QStringLiteral("special file in package: ") + path;
        }
        // The declared size becomes the file's size even without data behind
        // it (a hole that a later copy would fill): it counts as written.
        const qint64 declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // Subtracting avoids an overflow that adding a huge declared size could cause; bytes never
        // exceeds maxBytes here. With a limit of 100 and 70 used, a declared 40 is more than the
        // 30 left and is refused.
        if (type == AE_IFREG && (declared < 0 || declared > limits.maxBytes - bytes))
            return QStringLiteral("package unpacks to more than %1 bytes").arg(limits.maxBytes);
        // Drops the setuid and setgid bits but keeps the sticky bit: 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 01777);
        const QByteArray destination = QFile::encodeName(root + QLatin1Char('/') + path);
        archive_entry_set_pathname(entry, destination.constData());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return QString::fromUtf8(archive_error_string(writer.get()));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            qint64 extent = declared;  // the file's size so far
            for (;;) {
                const int d = archive_read_data_block(in, &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return QString::fromUtf8(archive_error_string(in));
                // Counted before it is written: a bomb stops at the limit.
                if (offset < 0 || offset > limits.maxBytes || static_cast<qint64>(size) > limits.maxBytes)
                    return QStringLiteral("package unpacks to more than %1 bytes").arg(limits.maxBytes);
                // Measures to the end of the furthest block, so holes count as well: with 10
                // declared, a block of 6 at offset 8 raises the extent to 14. Blocks within the
                // declared size add nothing.
                extent = std::max(extent, static_cast<qint64>(offset) + static_cast<qint64>(size));
                if (bytes + extent > limits.maxBytes)
                    return QStringLiteral("package unpacks to more than %1 bytes").arg(limits.maxBytes);
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return QString::fromUtf8(archive_error_string(writer.get()));
            }
            // Added once per file; during the loop the check uses bytes + extent, so the declared
            // size is not counted twice.
            bytes += extent;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return QString::fromUtf8(archive_error_string(writer.get()));
    }
    // Closing applies the folder attributes that libarchive holds back until the end. Done
    // explicitly, it can report an error that freeing the writer would lose, and it has to come
    // before the links are checked.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return QString::fromUtf8(archive_error_string(writer.get()));
    return checkLinks(root, root);
}

Reader zipReader() {
    Reader reader(archive_read_new(), archive_read_free);
    // Only the zip format is enabled, so an archive of another kind ends in an error from
    // libarchive.
    archive_read_support_format_zip(reader.get());
    return reader;
}

}  // namespace

std::optional<QString> unzipInto(const QString& archivePath, const QString& folder, UnzipLimits limits) {
    Reader reader = zipReader();
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 65536) != ARCHIVE_OK)
        return QString::fromUtf8(archive_error_string(reader.get()));
    return unpack(reader.get(), folder, limits);
}

std::optional<QString> unzipMemory(QByteArrayView archive, const QString& folder, UnzipLimits limits) {
    Reader reader = zipReader();
    // libarchive reads straight from the caller's bytes, so they must stay valid and unchanged
    // until this function returns.
    if (archive_read_open_memory(reader.get(), archive.data(), static_cast<size_t>(archive.size())) != ARCHIVE_OK)
        return QString::fromUtf8(archive_error_string(reader.get()));
    return unpack(reader.get(), folder, limits);
}

}  // namespace korvex::host
