/*
 * Opens a source file once, keeps what fstat said of it then, and holds later reads and checks
 * against that; a short read or a difference ends in changed(), which does not return.
 */
#include "publish/source_file.h"

#include "publish/failure.h"

#include <cerrno>
#include <fcntl.h>

namespace korvex::publish {

SourceFile::SourceFile(const QString& path)
    : path_(path), fd_(translated([&] { return host::openOwnFile(path, O_RDONLY); })) {
    // Asks the descriptor, not the path, so size and times belong to the opened file even if the
    // name later goes to another.
    if (::fstat(fd_.get(), &opened_) != 0) failWith(posixError(errno, path));
}

void SourceFile::readAt(qint64 at, std::span<std::uint8_t> into) const {
    if (translated([&] { return host::readUpTo(fd_.get(), at, into, path_); }) != into.size()) changed();
}

void SourceFile::checkUnchanged() const {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) failWith(posixError(errno, path_));
    if (now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec)
        changed();
}

void SourceFile::changed() const { fail(PublishFault::bundle, "file changed while publishing: " + path_.toStdString()); }

}  // namespace korvex::publish
