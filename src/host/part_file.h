// A file assembled from pieces written at their offsets, in any order, from
// memory or by the kernel from another file; opened as an interrupted
// assembly left it, or emptied; whatever else stands at the path (a link, a
// FIFO) is removed first, never followed. Writes from several threads may
// overlap in time as long as their ranges do not.
#pragma once

#include "cdc/digest.h"
#include "host/descriptor.h"
#include "host/mapped_file.h"

#include <QString>

#include <span>

namespace korvex::host {

class PartFile {
public:
    enum class Open { keep, empty };
    PartFile(const QString& path, Open open);
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    void writeAt(qint64 at, CDC::Bytes bytes);
    // Copies by the kernel, which shares the extents where the file system
    // can and the offsets allow (see part_file.cpp).
    void copyAt(qint64 at, const MappedFile& source, qint64 offset, qint64 length);
    // Reads back exactly `into.size()` written bytes from `at`; a file that
    // ends sooner fails.
    void readAt(qint64 at, std::span<std::uint8_t> into) const;
    // Cuts the file to its first `size` bytes.
    void truncate(qint64 size);
    // Starts writing what was written so far to disk, without waiting for
    // it, so that a later flush has less left to do.
    void startWriteback();
    // Waits until what was written is on disk: once the file is whole, this
    // runs beside the digest, and the flush before the record finds it done.
    void flushData();
    void close();  // throws on a failed close; dropping the file closes it quietly
    // Whether the mapping is of this very file (not of another put at its path).
    bool isFileOf(const MappedFile& mapping) const;

private:
    void copyRange(qint64 at, const MappedFile& source, qint64 offset, qint64 length);
    QString path_;
    FileDescriptor fd_;
    qint64 block_ = 4096;  // the file system's block
};

}  // namespace korvex::host
