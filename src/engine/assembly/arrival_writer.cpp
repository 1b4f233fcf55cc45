/*
 * Gathers a chunk's bytes into contiguous batches on the caller's thread and posts each batch as
 * one lane task that writes, logs and digests it. The tasks share the digest state through test_,
 * so finish() queues its verdict behind the last batch.
 */
#include "engine/assembly/arrival_writer.h"

namespace korvex {

void ArrivalQueue::handed(qint64 bytes) {
    const std::lock_guard lock(mutex_);
    waiting_ += bytes;
    if (waiting_ > most_) gate_.shut();
}

void ArrivalQueue::written(qint64 bytes) {
    const std::lock_guard lock(mutex_);
    waiting_ -= bytes;
    if (waiting_ <= most_) gate_.open();  // resumes what it held: each resume only posts a command
}

void ArrivalWriter::add(qint64 at, QByteArrayView bytes) {
    // With 100 bytes pending from 0, bytes at 100 join the batch; bytes at 0 or 150 send it off
    // first.
    if (!pending_.isEmpty() && at != at_ + pending_.size()) flush();
    if (pending_.isEmpty()) at_ = at;
    pending_.append(bytes.data(), bytes.size());
    if (pending_.size() >= batch_) flush();
}

void ArrivalWriter::kept(CDC::Bytes head) {
    lane_.submit([test = test_, head] {
        test->sha.emplace();
        test->sha->update(head);
        test->next = static_cast<qint64>(head.size());
    });
}

void ArrivalWriter::flush() {
    if (pending_.isEmpty()) return;
    const qint64 size = pending_.size();
    // Counted before the task is queued, so written() cannot subtract these bytes first.
    queue_->handed(size);
    lane_.submit([t = target_, queue = queue_, test = test_, at = at_, bytes = std::move(pending_)] {
        try {
            t.part->out->writeAt(t.offset + at, CDC::asBytes(bytes));
            t.part->log->set(t.piece, at + bytes.size());
            t.part->wrote(bytes.size());
        } catch (...) {
            t.failed(std::current_exception())();
        }
        if (at == 0) {
            test->sha.emplace();
            test->broken = false;
        } else if (at != test->next) {
            // Stays set until a batch from 0 starts the digest over.
            test->broken = true;
        }
        test->sha->update(CDC::asBytes(bytes));
        test->next = at + bytes.size();
        // Reached after a failed write too; otherwise the gate could stay shut.
        queue->written(bytes.size());
    });
    pending_ = QByteArray();
}

void ArrivalWriter::finish(std::function<void(QString)> done) {
    flush();
    lane_.submit([test = test_, done = std::move(done)] { done(test->broken ? QString() : test->sha->finishHex()); });
}

}  // namespace korvex
