#include "host/descriptor.h"

#include "host/error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::host {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileDescriptor::close(const QString& path) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throwPosix(errno, path);
}

FileDescriptor openOwnFile(const QString& path, int flags, unsigned mode) {
    const QByteArray name = QFile::encodeName(path);
    // O_TRUNC waits until the file is known to be ours alone.
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    FileDescriptor fd(::open(name.constData(), openFlags, mode));
    if (!fd.isOpen()) throwPosix(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwPosix(errno, path);
    if (!S_ISREG(st.st_mode)) throw notRegularFile(path);
    // A file of ours that has another name too (a hard link to somebody's
    // file) is never written into: its name is removed and a file of our own
    // made in its place. What it held is not ours to keep.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (writes && st.st_nlink > 1) {
        fd = FileDescriptor();
        if (::unlink(name.constData()) != 0 && errno != ENOENT) throwPosix(errno, path);
        fd = FileDescriptor(::open(name.constData(), openFlags | O_CREAT | O_EXCL, mode));
        if (!fd.isOpen()) throwPosix(errno, path);
    }
    if ((flags & O_TRUNC) && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) throwPosix(errno, path);
    // Reads and writes of a regular file never wait on O_NONBLOCK; cleared
    // all the same, so that the descriptor behaves as an ordinary one.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void writeAll(int fd, CDC::Bytes bytes, const QString& path) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

void writeAt(int fd, qint64 at, CDC::Bytes bytes, const QString& path) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<qint64>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwPosix(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::size_t readUpTo(int fd, qint64 at, std::span<std::uint8_t> into, const QString& path) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, at + static_cast<qint64>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwPosix(errno, path);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void readAt(int fd, qint64 at, std::span<std::uint8_t> into, const QString& path) {
    if (readUpTo(fd, at, into, path) != into.size()) throwPosix(EIO, path);
}

}  // namespace korvex::host
