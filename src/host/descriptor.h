// Open files as the launcher and the publisher use them: a descriptor closed
// on every way out, the launcher's own files opened without following links,
// and whole transfers that resume after interruptions and short counts.
#pragma once

#include "cdc/digest.h"

#include <QString>

#include <cstdint>
#include <span>
#include <utility>

namespace korvex::host {

// Owns a descriptor (-1: none) and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes now; a failed close (data that never reached the disk) throws.
    void close(const QString& path);

private:
    int fd_ = -1;
};

// Opens one of the launcher's own files: a symbolic link at the path is not
// followed, a FIFO or device does not hold the open, and anything but a
// regular file fails. Opened to write, a file with another name besides (a
// hard link) is replaced by a new, empty one: nothing of another's is
// written into or truncated.
FileDescriptor openOwnFile(const QString& path, int flags, unsigned mode = 0644);

// Writes all of the bytes at the descriptor's position.
void writeAll(int fd, CDC::Bytes bytes, const QString& path);
// Writes all of the bytes at `at`.
void writeAt(int fd, qint64 at, CDC::Bytes bytes, const QString& path);
// Reads from `at` until `into` is full or the file ends; returns how much.
std::size_t readUpTo(int fd, qint64 at, std::span<std::uint8_t> into, const QString& path);
// Reads exactly `into.size()` bytes from `at`; a file that ends sooner fails.
void readAt(int fd, qint64 at, std::span<std::uint8_t> into, const QString& path);

}  // namespace korvex::host
