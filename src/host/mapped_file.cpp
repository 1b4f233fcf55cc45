#include "host/mapped_file.h"

#include "host/error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace korvex::host {

MappedFile::MappedFile(const QString& path) : MappedFile(openOwnFile(path, O_RDONLY), path) {}

MappedFile::MappedFile(FileDescriptor fd, const QString& path) : path_(path), fd_(std::move(fd)) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throwPosix(errno, path);
    if (!S_ISREG(st.st_mode)) throw notRegularFile(path);
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (p == MAP_FAILED) {
        size_ = 0;
        throwPosix(errno, path);
    }
    ::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(p);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace korvex::host
