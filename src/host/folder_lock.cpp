#include "host/folder_lock.h"

#include "host/error.h"
#include "host/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace korvex::host {

bool FolderLock::tryAcquire(const QString& lockFile) {
    if (fd_.isOpen()) return true;
    // A link or FIFO in place of the lock file is removed, never followed.
    clearUnlessRegular(lockFile);
    // Never written: opened to read, which is all a lock needs.
    FileDescriptor fd = openOwnFile(lockFile, O_RDONLY | O_CREAT);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        throwPosix(errno, lockFile);
    }
    fd_ = std::move(fd);
    return true;
}

// Closing the description drops the lock.
void FolderLock::release() { fd_ = FileDescriptor(); }

}  // namespace korvex::host
