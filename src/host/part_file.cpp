#include "host/part_file.h"

#include "host/error.h"
#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace korvex::host {

PartFile::PartFile(const QString& path, Open open) : path_(path) {
    clearUnlessRegular(path);
    fd_ = openOwnFile(path, O_RDWR | O_CREAT | (open == Open::empty ? O_TRUNC : 0));
    struct statfs fs {};
    if (::fstatfs(fd_.get(), &fs) == 0 && fs.f_bsize > 0) block_ = static_cast<qint64>(fs.f_bsize);
}

void PartFile::writeAt(qint64 at, CDC::Bytes bytes) { host::writeAt(fd_.get(), at, bytes, path_); }

void PartFile::copyAt(qint64 at, const MappedFile& source, qint64 offset, qint64 length) {
    // A file system that shares extents (XFS with reflink, btrfs) shares a
    // range instead of writing it only where both ends start on a block:
    // when the two offsets are a whole number of blocks apart, the bytes up
    // to the next block go first, and the rest may then be shared.
    const qint64 intoBlock = offset % block_;
    if (intoBlock != 0 && (at - offset) % block_ == 0 && length > block_ - intoBlock) {
        const qint64 head = block_ - intoBlock;
        copyRange(at, source, offset, head);
        at += head;
        offset += head;
        length -= head;
    }
    copyRange(at, source, offset, length);
}

void PartFile::copyRange(qint64 at, const MappedFile& source, qint64 offset, qint64 length) {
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
        if (n == 0) throwPosix(EIO, source.path());  // the source is shorter than when it was opened
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
            // The kernel cannot copy this pair: read and write the rest here,
            // through the descriptor (a mapping would fault on a file cut
            // short since).
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<qint64>(left, 1 << 20)));
            while (left > 0) {
                const auto step = std::span(buffer).first(static_cast<std::size_t>(std::min<qint64>(left, static_cast<qint64>(buffer.size()))));
                host::readAt(source.descriptor(), in, step, source.path());
                writeAt(out, step);
                in += static_cast<loff_t>(step.size());
                out += static_cast<loff_t>(step.size());
                left -= static_cast<qint64>(step.size());
            }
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

void PartFile::flushData() {
    if (::fdatasync(fd_.get()) != 0) throwPosix(errno, path_);
}

bool PartFile::isFileOf(const MappedFile& mapping) const {
    struct stat mine {}, theirs {};
    return ::fstat(fd_.get(), &mine) == 0 && ::fstat(mapping.descriptor(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void PartFile::close() { fd_.close(path_); }

}  // namespace korvex::host
