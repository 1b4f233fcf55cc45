// One file of a bundle as the publisher reads it: with pread, never mapped
// (a mapped file that shrinks under its reader ends the process with SIGBUS),
// and checked to be what was listed: a file that ends sooner than it did,
// or whose size or modification time differ once it is read, has changed
// during the run, and the run fails naming it.
#pragma once

#include "host/descriptor.h"

#include <QString>

#include <span>
#include <sys/stat.h>

namespace korvex::publish {

class SourceFile {
public:
    explicit SourceFile(const QString& path);
    qint64 size() const { return static_cast<qint64>(opened_.st_size); }
    const QString& path() const { return path_; }
    // Exactly `into.size()` bytes from `at`; any thread.
    void readAt(qint64 at, std::span<std::uint8_t> into) const;
    void checkUnchanged() const;
    [[noreturn]] void changed() const;

private:
    QString path_;
    host::FileDescriptor fd_;
    struct stat opened_ {};
};

}  // namespace korvex::publish
