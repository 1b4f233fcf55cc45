#include "host/piece_log.h"

#include "host/files.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace korvex::host {
namespace {

// The header: a magic text, the key padded to 64 bytes, the piece count.
constexpr char magic[8] = {'K', 'V', 'X', 'P', 'L', 'O', 'G', '1'};
constexpr qint64 headerSize = 8 + 64 + 8;

// Runs a positioned read or write over the whole range, resuming after
// interruptions and short transfers; false when it cannot finish.
template <typename Buffer, typename Transfer>
bool whole(Transfer transfer, int fd, Buffer* buffer, qint64 size, qint64 at) {
    for (qint64 done = 0; done < size;) {
        const ssize_t n = transfer(fd, buffer + done, static_cast<size_t>(size - done), at + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}
bool readAll(int fd, void* into, qint64 size, qint64 at) { return whole(::pread, fd, static_cast<char*>(into), size, at); }
bool writeAll(int fd, const void* from, qint64 size, qint64 at) {
    return whole(::pwrite, fd, static_cast<const char*>(from), size, at);
}

}  // namespace

PieceLog::PieceLog(const QString& path, const QByteArray& key, qsizetype count)
    : count_(count), found_(static_cast<std::size_t>(count), 0) {
    // Anything but a regular file at the path (a link, a FIFO) is removed,
    // never followed, and the log starts over in a file of its own.
    try {
        clearUnlessRegular(path);
        fd_ = openOwnFile(path, O_RDWR | O_CREAT);
    } catch (const Error&) {
        return;
    }
    char header[headerSize] = {};
    std::memcpy(header, magic, sizeof magic);
    std::memcpy(header + 8, key.constData(), static_cast<std::size_t>(std::min<qsizetype>(key.size(), 64)));
    const qint64 n = count;
    std::memcpy(header + 72, &n, sizeof n);
    const qint64 size = headerSize + count * 8;

    struct stat st {};
    char onDisk[headerSize];
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && readAll(fd_, onDisk, headerSize, 0) &&
        std::memcmp(onDisk, header, headerSize) == 0 && readAll(fd_, found_.data(), count * 8, headerSize)) {
        for (qint64& v : found_)
            if (v < 0) v = 0;
        startedOver_ = false;
        return;
    }
    std::fill(found_.begin(), found_.end(), 0);
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, size) != 0 || !writeAll(fd_, header, headerSize, 0)) {
        ::close(fd_);
        fd_ = -1;
    }
}

PieceLog::~PieceLog() {
    if (fd_ >= 0) ::close(fd_);
}

void PieceLog::set(qsizetype piece, qint64 bytes) {
    if (fd_ < 0 || piece < 0 || piece >= count_) return;
    writeAll(fd_, &bytes, 8, headerSize + piece * 8);
}

void PieceLog::clearFrom(qsizetype piece) {
    if (fd_ < 0 || piece < 0 || piece >= count_) return;
    const std::vector<qint64> zeros(static_cast<std::size_t>(count_ - piece), 0);
    writeAll(fd_, zeros.data(), static_cast<qint64>(zeros.size()) * 8, headerSize + piece * 8);
}

}  // namespace korvex::host
