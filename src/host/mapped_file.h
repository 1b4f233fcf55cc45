// A regular file (not one reached through a symbolic link) opened read-only
// and mapped into memory; the descriptor stays open for copies made by the
// kernel. For the installed copy a chunked file is assembled from, and for
// what an interrupted assembly left.
#pragma once

#include "cdc/digest.h"
#include "host/descriptor.h"

#include <QString>

namespace korvex::host {

class MappedFile {
public:
    explicit MappedFile(const QString& path);
    // The regular file open at `fd` (anything else fails), named `path` in errors.
    MappedFile(FileDescriptor fd, const QString& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    CDC::Bytes bytes() const { return {data_, size_}; }
    int descriptor() const { return fd_.get(); }
    const QString& path() const { return path_; }

private:
    QString path_;
    FileDescriptor fd_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace korvex::host
