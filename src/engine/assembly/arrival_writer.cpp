#include "engine/assembly/arrival_writer.h"

namespace korvex {

void ArrivalWriter::add(qint64 at, QByteArrayView bytes) {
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
    if (queue_->bytes.fetch_add(size) + size > queue_->most) queue_->gate.shut();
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
            test->broken = true;
        }
        test->sha->update(CDC::asBytes(bytes));
        test->next = at + bytes.size();
        const qint64 before = queue->bytes.fetch_sub(bytes.size());
        if (before > queue->most && before - bytes.size() <= queue->most) t.caughtUp();
    });
    pending_ = QByteArray();
}

void ArrivalWriter::finish(std::function<void(QString)> done) {
    flush();
    lane_.submit([test = test_, done = std::move(done)] { done(test->broken ? QString() : test->sha->finishHex()); });
}

}  // namespace korvex
