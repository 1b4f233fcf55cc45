#include "host/part_file.h"

#include "host/error.h"
#include "host/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::host {

PartFile::PartFile(const QString& path, Open open) : path_(path) {
    clearUnlessRegular(path);
    fd_ = openOwnFile(path, O_RDWR | O_CREAT | (open == Open::empty ? O_TRUNC : 0));
}

void PartFile::writeAt(qint64 at, CDC::Bytes bytes) { host::writeAt(fd_.get(), at, bytes, path_); }

void PartFile::copyAt(qint64 at, const MappedFile& source, qint64 offset, qint64 length) {
    loff_t in = offset;
    loff_t out = at;
    qint64 left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(source.descriptor(), &in, fd_.get(), &out, static_cast<size_t>(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
            // The kernel cannot copy this pair (or the source ended early):
            // write the rest from the mapping, which says how long it really is.
            const qint64 from = in;
            if (from + left > static_cast<qint64>(source.bytes().size())) throwPosix(EIO, source.path());
            writeAt(out, source.bytes().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(left)));
            return;
        }
        throwPosix(errno, path_);
    }
}

void PartFile::readAt(qint64 at, std::span<std::uint8_t> into) const { host::readAt(fd_.get(), at, into, path_); }

void PartFile::truncate(qint64 size) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throwPosix(errno, path_);
}

void PartFile::startWriteback() { ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

bool PartFile::isFileOf(const MappedFile& mapping) const {
    struct stat mine {}, theirs {};
    return ::fstat(fd_.get(), &mine) == 0 && ::fstat(mapping.descriptor(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void PartFile::close() { fd_.close(path_); }

}  // namespace korvex::host
