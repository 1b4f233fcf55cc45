// The bytes of fetched chunks on their way to the disk: each chunk's bytes
// are written to their place in the part file as they arrive, in batches, on
// the arrival lane, and digested there on the way. One thread, so the batches
// of a chunk go in order, the log never counts a byte before it is written,
// and a chunk is tested without ever being held whole. What waits for the
// arrival lane is bounded: past the limit, a gate holds the replies back.
#pragma once

#include "cdc/digest.h"
#include "engine/assembly/part_state.h"
#include "net/gate.h"
#include "net/http.h"
#include "host/workers.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korvex {

// Arrived bytes that wait to be written, shared by the chunks of one file:
// past `most`, the replies are held back until the arrival lane has caught
// up. Bytes are handed in on the network thread (or the main thread between
// requests) and written on the arrival lane; the count and the gate change
// under one lock, so the gate never stays shut behind a count the lane
// already brought back under the limit.
class ArrivalQueue {
public:
    explicit ArrivalQueue(qint64 most) : most_(most) {}
    void handed(qint64 bytes);
    void written(qint64 bytes);
    net::Gate* gate() { return &gate_; }

private:
    const qint64 most_;
    std::mutex mutex_;
    qint64 waiting_ = 0;
    net::Gate gate_;
};

class ArrivalWriter {
public:
    struct Target {
        std::shared_ptr<PartState> part;
        qsizetype piece;
        qint64 offset;  // of the chunk in the file
        std::function<std::function<void()>(std::exception_ptr)> failed;  // a write error ends the job
    };
    ArrivalWriter(host::Workers& lane, std::shared_ptr<ArrivalQueue> queue, qint64 batch, Target target)
        : lane_(lane), queue_(std::move(queue)), batch_(batch), target_(std::move(target)) {}
    // Bytes from `at` in the chunk; a body that starts over from 0 (a server
    // that ignored a Range request) starts the digest over too.
    void add(qint64 at, QByteArrayView bytes);
    // The chunk's first bytes, already in the part file: digested only.
    void kept(CDC::Bytes head);
    void flush();
    // Once every byte handed in is written: `done` gets their digest, or an
    // empty text when they did not follow each other from the start.
    void finish(std::function<void(QString)> done);

private:
    struct Test {
        std::optional<CDC::Sha256> sha{std::in_place};
        qint64 next = 0;
        bool broken = false;
    };
    host::Workers& lane_;
    const std::shared_ptr<ArrivalQueue> queue_;
    const qint64 batch_;
    const Target target_;
    const std::shared_ptr<Test> test_ = std::make_shared<Test>();
    qint64 at_ = 0;
    QByteArray pending_;
};

}  // namespace korvex
