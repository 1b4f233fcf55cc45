// An exclusive lock on a file, held by one open description at a time, across
// processes too. The kernel drops it when its holder dies, so a crashed launcher
// never blocks the next one.
#pragma once

#include "host/descriptor.h"

#include <QString>

namespace korvex::host {

class FolderLock {
public:
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True when the lock is now held; false when another holder has it.
    // Throws when the lock file cannot be opened.
    bool tryAcquire(const QString& lockFile);
    void release();

private:
    FileDescriptor fd_;
};

}  // namespace korvex::host
