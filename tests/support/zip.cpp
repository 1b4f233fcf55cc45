/*
 * Writes the entries with libarchive in list order, handing over paths and link targets as given,
 * with no check for "..", absolute paths or repeats.
 */
#include "support/zip.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

namespace korvex::test {

void writeZip(const QString& out, const QList<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, QFile::encodeName(out).constData());
    for (const ZipEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        const QByteArray path = e.path.toUtf8();
        archive_entry_set_pathname(entry, path.constData());
        archive_entry_set_perm(entry, e.mode);
        if (e.kind == ZipEntry::File) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size must be known before the header is written, as the data follows it.
            archive_entry_set_size(entry, e.data.size());
        } else if (e.kind == ZipEntry::Folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            // A link's target travels in the entry itself, so only files have data written after
            // the header. It is read as a C string and ends at the first NUL.
            archive_entry_set_symlink(entry, e.data.constData());
        }
        archive_write_header(a, entry);
        if (e.kind == ZipEntry::File) archive_write_data(a, e.data.constData(), static_cast<size_t>(e.data.size()));
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, without which readers could not list the
    // entries.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace korvex::test
