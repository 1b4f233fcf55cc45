// The update server's content-addressed folder (files/<digest>) as the
// publisher fills it, from several threads at once. Each object is written
// under a name of its own from the very bytes its digest was taken of (or
// read again and checked against it), handed to the disk at once, and
// renamed into place. An object already there with the right size is kept;
// one with another size, or not a regular file, is replaced. A failed write
// leaves no temporary file behind.
#pragma once

#include "cdc/digest.h"
#include "publish/source_file.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

namespace korvex::publish {

class ServerObjects {
public:
    explicit ServerObjects(QString folder);
    // Stores bytes under their digest.
    void putBytes(const QString& digest, CDC::Bytes bytes);
    // Stores a file read again in blocks, each digested on the way: what is
    // written must have the digest the file had when it was first read.
    void putFile(const QString& digest, const SourceFile& source);
    std::atomic<qint64> created{0};
    std::atomic<qint64> reused{0};

private:
    void write(const QString& digest, qint64 size, const std::function<void(int fd, const QString& temp)>& fill);
    QString folder_;
    std::mutex mutex_;
    std::set<QString> claimed_;
    std::atomic<int> serial_{0};
};

// Files are read in blocks of this much; one that fits is read once, into memory.
inline constexpr std::size_t readBlock = 16 << 20;

}  // namespace korvex::publish
