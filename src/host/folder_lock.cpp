#include "host/folder_lock.h"

#include "host/error.h"
#include "host/files.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvex::host {

bool FolderLock::tryAcquire(const QString& lockFile) {
    if (fd_ >= 0) return true;
    // A link or FIFO in place of the lock file is removed, never followed.
    clearUnlessRegular(lockFile);
    const int fd = openOwnFile(lockFile, O_RDWR | O_CREAT);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        throwPosix(err, lockFile);
    }
    fd_ = fd;
    return true;
}

void FolderLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);  // closing the description drops the lock
    fd_ = -1;
}

}  // namespace korvex::host
