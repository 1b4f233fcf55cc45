#include "engine/file_sink.h"

#include "host/files.h"
#include "host/mapped_file.h"
#include "host/workers.h"
#include "net/failure.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

Partial readPartial(const QString& path, qint64 size, const QString& folder) {
    Partial found;
    host::ensureOwnFolder(folder);
    host::clearUnlessRegular(path);
    found.have = host::regularFileSize(path).value_or(0);
    if (found.have > size) found.have = 0;
    if (found.have > 0) {
        try {
            found.digest->update(host::MappedFile(path).bytes().first(static_cast<std::size_t>(found.have)));
        } catch (const Error&) {
            found = Partial{};
        }
    }
    return found;
}

FileSink::FileSink(QString path, qint64 size, QString folder, Partial found, std::function<void(qint64)> onBytes)
    : path_(std::move(path)), size_(size), folder_(std::move(folder)), found_(std::move(found)), onBytes_(std::move(onBytes)) {}

QCoro::Task<qint64> FileSink::prepare() {
    if (!fresh_) {
        auto rereading = host::onWorker([path = path_, size = size_, folder = folder_] { return readPartial(path, size, folder); });
        found_ = co_await rereading;
    }
    fresh_ = false;
    next_ = found_.have;
    if (found_.have == size_ && size_ > 0) {
        fd_ = host::FileDescriptor();  // all of it arrived before: nothing to ask for
        if (onBytes_) onBytes_(size_);
        co_return size_;
    }
    // The file is ours: whatever else stands there goes, a link is never followed.
    host::clearUnlessRegular(path_);
    fd_ = host::openOwnFile(path_, O_RDWR | O_CREAT);
    // Cut only what is past the kept bytes: on ext4 a file cut to nothing is
    // flushed to disk when it is closed, a wait per file for no gain here.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throwPosix(errno, path_);
    // The bytes counted on are gone (the file was replaced, or cut).
    if (st.st_size < found_.have) throwPosix(ESTALE, path_);
    if (st.st_size != found_.have && ::ftruncate(fd_.get(), found_.have) != 0) throwPosix(errno, path_);
    co_return found_.have;
}

void FileSink::add(qint64 at, QByteArrayView bytes) {
    if (at != next_) {
        // A server that ignored the Range request sends it from its start.
        if (at != 0) throw net::outOfOrder();
        if (::ftruncate(fd_.get(), 0) != 0) throwPosix(errno, path_);
        found_.digest = std::make_shared<CDC::Sha256>();
    }
    const CDC::Bytes piece(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    found_.digest->update(piece);
    host::writeAt(fd_.get(), at, piece, path_);
    next_ = at + bytes.size();
    if (onBytes_) onBytes_(next_);
}

QCoro::Task<QString> FileSink::finish() {
    fd_ = host::FileDescriptor();
    co_return found_.digest->finishHex();
}

QCoro::Task<> FileSink::restart() {
    fd_ = host::FileDescriptor();
    host::removeEntryQuietly(path_);
    found_ = Partial{};
    fresh_ = true;
    co_return;
}

}  // namespace korvex
