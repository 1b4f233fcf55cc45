#include "engine/file_sink.h"

#include "host/files.h"
#include "host/main_thread.h"
#include "host/mapped_file.h"
#include "host/workers.h"
#include "net/failure.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

// One lane for every sink: the pieces of one go in order, and the network
// thread never waits on a disk.
host::Workers& sinksLane() {
    static auto* lane = new host::Workers(1);  // never destroyed: work may still be queued at exit
    return *lane;
}

}  // namespace

struct FileSink::Lane {
    QString path;
    host::FileDescriptor fd;
    std::shared_ptr<CDC::Sha256> digest;
    qint64 written = 0;  // the bytes of the object in place, from its start
    std::function<void(qint64)> onBytes;
    std::mutex mutex;
    std::optional<Error> failure;  // the first write that failed

    void fail(const Error& e) {
        const std::lock_guard lock(mutex);
        if (!failure) failure = e;
    }
    std::optional<Error> failed() {
        const std::lock_guard lock(mutex);
        return failure;
    }
};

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

FileSink::FileSink(QString path, qint64 size, QString folder, Partial found, const Limits& limits, std::function<void(qint64)> onBytes)
    : path_(std::move(path)), size_(size), batch_(limits.arrivalBatch), folder_(std::move(folder)), found_(std::move(found)),
      lane_(std::make_shared<Lane>()), queue_(std::make_shared<ArrivalQueue>(limits.arrivalBytesWaiting)) {
    lane_->path = path_;
    lane_->onBytes = std::move(onBytes);
}

FileSink::~FileSink() {
    // The file is closed on the lane, after whatever still waits there.
    sinksLane().submit([lane = lane_] { lane->fd = host::FileDescriptor(); });
}

QCoro::Task<> FileSink::settle() {
    hand();
    auto wakeup = std::make_shared<host::Wakeup>();
    auto done = std::make_shared<bool>(false);
    sinksLane().submit([wakeup, done] { host::onMainThread(nullptr, [wakeup, done] { *done = true; wakeup->wake(); }); });
    while (!*done) co_await wakeup->next();
}

QCoro::Task<qint64> FileSink::prepare() {
    co_await settle();  // what an attempt that failed handed in is down first
    if (!fresh_) {
        lane_->fd = host::FileDescriptor();
        auto rereading = host::onWorker([path = path_, size = size_, folder = folder_] { return readPartial(path, size, folder); });
        found_ = co_await rereading;
    }
    fresh_ = false;
    next_ = found_.have;
    {
        const std::lock_guard lock(lane_->mutex);
        lane_->failure.reset();
    }
    lane_->written = found_.have;
    lane_->digest = found_.digest;
    if (found_.have == size_ && size_ > 0) {
        lane_->fd = host::FileDescriptor();  // all of it arrived before: nothing to ask for
        if (lane_->onBytes) lane_->onBytes(size_);
        co_return size_;
    }
    // The file is ours: whatever else stands there goes, a link is never followed.
    host::clearUnlessRegular(path_);
    lane_->fd = host::openOwnFile(path_, O_RDWR | O_CREAT);
    // Cut only what is past the kept bytes: on ext4 a file cut to nothing is
    // flushed to disk when it is closed, a wait per file for no gain here.
    struct stat st {};
    if (::fstat(lane_->fd.get(), &st) != 0) throwPosix(errno, path_);
    // The bytes counted on are gone (the file was replaced, or cut).
    if (st.st_size < found_.have) throwPosix(ESTALE, path_);
    if (st.st_size != found_.have && ::ftruncate(lane_->fd.get(), found_.have) != 0) throwPosix(errno, path_);
    co_return found_.have;
}

void FileSink::add(qint64 at, QByteArrayView bytes) {
    if (const std::optional<Error> failed = lane_->failed()) throw *failed;  // a disk that refused ends the request
    if (at != next_) {
        // A server that ignored the Range request sends it from its start.
        if (at != 0) throw net::outOfOrder();
        hand();
    }
    if (pending_.isEmpty()) pendingAt_ = at;
    pending_.append(bytes.data(), bytes.size());
    next_ = at + bytes.size();
    if (pending_.size() >= batch_) hand();
}

void FileSink::hand() {
    if (pending_.isEmpty()) return;
    const qint64 size = pending_.size();
    queue_->handed(size);
    sinksLane().submit([lane = lane_, queue = queue_, at = pendingAt_, bytes = std::move(pending_)] {
        if (!lane->failed() && lane->fd.isOpen()) {
            try {
                if (at == 0 && lane->written != 0) {
                    if (::ftruncate(lane->fd.get(), 0) != 0) throwPosix(errno, lane->path);
                    lane->digest = std::make_shared<CDC::Sha256>();
                }
                const CDC::Bytes piece = CDC::asBytes(bytes);
                lane->digest->update(piece);
                host::writeAt(lane->fd.get(), at, piece, lane->path);
                lane->written = at + bytes.size();
                if (lane->onBytes) lane->onBytes(lane->written);
            } catch (...) {
                lane->fail(errorOf(std::current_exception()));
            }
        }
        queue->written(bytes.size());
    });
    pending_ = QByteArray();
}

QCoro::Task<QString> FileSink::finish() {
    co_await settle();
    lane_->fd = host::FileDescriptor();
    if (const std::optional<Error> failed = lane_->failed()) throw *failed;
    co_return lane_->digest->finishHex();
}

void FileSink::formArrived(qint64 share) {
    if (lane_->onBytes) lane_->onBytes(share);
}

QCoro::Task<> FileSink::restart() {
    co_await settle();
    lane_->fd = host::FileDescriptor();
    host::removeEntryQuietly(path_);
    found_ = Partial{};
    fresh_ = true;
}

}  // namespace korvex
