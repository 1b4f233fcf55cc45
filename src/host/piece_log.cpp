#include "host/piece_log.h"

#include "host/descriptor.h"
#include "host/error.h"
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

// The log only saves time: a transfer that fails is reported, not thrown.
bool readQuietly(int fd, void* into, qint64 size, qint64 at) {
    try {
        readAt(fd, at, std::span(static_cast<std::uint8_t*>(into), static_cast<std::size_t>(size)), QString());
        return true;
    } catch (const Error&) {
        return false;
    }
}
bool writeQuietly(int fd, const void* from, qint64 size, qint64 at) {
    try {
        writeAt(fd, at, CDC::Bytes(static_cast<const std::uint8_t*>(from), static_cast<std::size_t>(size)), QString());
        return true;
    } catch (const Error&) {
        return false;
    }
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
    const int fd = fd_.get();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && readQuietly(fd, onDisk, headerSize, 0) &&
        std::memcmp(onDisk, header, headerSize) == 0 && readQuietly(fd, found_.data(), count * 8, headerSize)) {
        for (qint64& v : found_)
            if (v < 0) v = 0;
        startedOver_ = false;
        return;
    }
    std::fill(found_.begin(), found_.end(), 0);
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0 || !writeQuietly(fd, header, headerSize, 0))
        fd_ = FileDescriptor();
}

void PieceLog::set(qsizetype piece, qint64 bytes) {
    if (!fd_.isOpen() || piece < 0 || piece >= count_) return;
    writeQuietly(fd_.get(), &bytes, 8, headerSize + piece * 8);
}

void PieceLog::clearFrom(qsizetype piece) {
    if (!fd_.isOpen() || piece < 0 || piece >= count_) return;
    const std::vector<qint64> zeros(static_cast<std::size_t>(count_ - piece), 0);
    writeQuietly(fd_.get(), zeros.data(), static_cast<qint64>(zeros.size()) * 8, headerSize + piece * 8);
}

}  // namespace korvex::host
