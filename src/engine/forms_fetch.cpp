#include "engine/forms_fetch.h"

#include "cdc/compress.h"
#include "cdc/digest.h"
#include "host/beneath.h"
#include "host/descriptor.h"
#include "engine/retry_rule.h"
#include "host/workers.h"
#include "model/limits.h"
#include "model/sizes.h"
#include "net/failure.h"


#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvex {
namespace {

// What forms hold in memory (Limits::formBytesInMemory), shared by every
// fetch of the process (main thread).
class FormBudget {
public:
    QCoro::Task<qint64> take(qint64 bytes) {
        bytes = std::min(bytes, Limits::formBytesInMemory);
        while (used_ + bytes > Limits::formBytesInMemory) {
            auto turn = std::make_shared<host::Wakeup>();
            waiting_.push_back(turn);
            co_await turn->next();
        }
        used_ += bytes;
        co_return bytes;
    }
    void give(qint64 bytes) {
        used_ -= bytes;
        for (const auto& turn : std::exchange(waiting_, {})) turn->wake();  // each looks again
    }

private:
    qint64 used_ = 0;
    std::deque<std::shared_ptr<host::Wakeup>> waiting_;
};

FormBudget& budget() {
    static FormBudget* b = new FormBudget;
    return *b;
}

// Gives the budget back however the fetch ends.
struct Taken {
    qint64 bytes = 0;
    ~Taken() {
        if (bytes) budget().give(bytes);
    }
};

// A form's bytes, whole in memory, kept from one request to the next of the
// same fetch so that a cut transfer continues where it stopped.
class HeldBytes : public ObjectFetcher::Sink {
public:
    // `heard` hears how much of the form arrived (on the network thread).
    explicit HeldBytes(std::function<void(qint64)> heard = {}) : heard_(std::move(heard)) {}
    QByteArray take() { return std::move(body_); }
    QCoro::Task<qint64> prepare() override { co_return body_.size(); }
    void add(qint64 at, QByteArrayView bytes) override {
        if (at != body_.size()) {
            if (at != 0) throw net::outOfOrder();
            body_.clear();
        }
        body_.append(bytes);
        if (heard_) heard_(body_.size());
    }
    QCoro::Task<QString> finish() override {
        auto digesting = host::onWorker([body = body_] { return CDC::sha256(CDC::asBytes(body)); });
        co_return co_await digesting;
    }
    QCoro::Task<> restart() override {
        body_.clear();
        co_return;
    }

private:
    std::function<void(qint64)> heard_;
    QByteArray body_;
};

// A form's bytes, or nothing when it cannot be had; throws only a cancel.
// Continued from what arrived when the network cuts it, within the run's
// attempts (engine/retry_rule.h).
QCoro::Task<std::optional<QByteArray>> fetchHeld(ObjectFetcher& source, QString h, qint64 size, net::Cancel* cancel,
                                                  const Limits& limits, host::Clock& clock,
                                                  std::function<void(qint64)> heard = {}) {
    HeldBytes held(std::move(heard));
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failed;
        try {
            co_await source.get(h, size, held, cancel, ObjectFetcher::Kind::chunk);
            co_return held.take();
        } catch (...) {
            failed = std::current_exception();
        }
        // A cancel, or the player's pause, is not the form's failure.
        if ((cancel && cancel->hasFired()) || net::isHeldByPause(errorOf(failed))) std::rethrow_exception(failed);
        if (!worthAnotherTry(Tried::form, errorOf(failed)) || attempt >= limits.attempts) co_return std::nullopt;
        co_await clock.sleep(limits.retryPause);
    }
}

qint64 referenceBytes(const QList<PatchReference>& reference) {
    qint64 total = 0;
    for (const PatchReference& r : reference)
        if (!addSize(total, r.s)) return CDC::maxReference + 1;
    return total;
}

}  // namespace

bool ReferenceReader::holds(const QList<PatchReference>& reference) const {
    if (referenceBytes(reference) > CDC::maxReference) return false;
    for (const PatchReference& r : reference) {
        const bool chunk = local_ && local_->file && local_->index.value(r.h).length == r.s && local_->index.contains(r.h);
        if (!chunk && !(byDigest_ && byDigest_->contains(r.h))) return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> ReferenceReader::read(const QList<PatchReference>& reference) const {
    if (referenceBytes(reference) > CDC::maxReference) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(referenceBytes(reference)));
    std::optional<host::Beneath> below;
    for (const PatchReference& r : reference) {
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(r.s));
        const auto into = std::span(out).subspan(at, static_cast<std::size_t>(r.s));
        bool read = false;
        try {
            if (local_ && local_->file && local_->index.contains(r.h) && local_->index.value(r.h).length == r.s) {
                host::readAt(local_->file->descriptor(), local_->index.value(r.h).offset, into, local_->file->path());
                read = true;
            } else if (byDigest_) {
                if (!below) below.emplace(bundle_);
                for (auto it = byDigest_->constFind(r.h); !read && it != byDigest_->constEnd() && it.key() == r.h; ++it) {
                    const host::FileDescriptor fd(below->tryOpen(*it, O_RDONLY | O_NONBLOCK | O_NOCTTY));
                    struct stat st {};
                    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != r.s) continue;
                    host::readAt(fd.get(), 0, into, below->pathOf(*it));
                    read = true;
                }
            }
        } catch (const Error&) {
            read = false;
        }
        // What the player holds is tested like anything else before it is used.
        if (!read || CDC::sha256(into) != r.h) return std::nullopt;
    }
    return out;
}

qint64 FormFetcher::plannedBytes(const QString& h, qint64 size) const {
    return forms_.ways(h, size, [this](const QList<PatchReference>& r) { return references_.holds(r); }).first().s;
}

QCoro::Task<> FormFetcher::get(QString h, qint64 size, ObjectFetcher::Sink& sink, net::Cancel* cancel, ObjectFetcher::Kind kind) {
    if (forms_.hasForms(h) && !sink.holdsPart()) {
        const QList<Way> ways = forms_.ways(h, size, [this](const QList<PatchReference>& r) { return references_.holds(r); });
        for (const Way& way : ways) {
            if (way.kind == Way::raw) break;
            if (co_await byForm(way, h, size, sink, cancel)) co_return;
            if (cancel && cancel->hasFired()) throw net::cancelled(QUrl());
        }
    }
    co_await source_.get(h, size, sink, cancel, kind);
}

QCoro::Task<bool> FormFetcher::byForm(Way way, QString h, qint64 size, ObjectFetcher::Sink& sink, net::Cancel* cancel) {
    if (failed_ && failed_->contains(way.h)) co_return false;
    const QList<PatchReference> reference = way.patch ? way.patch->reference : QList<PatchReference>();
    Taken taken;
    taken.bytes = co_await budget().take(way.s + size + referenceBytes(reference));

    // The form's bytes, from any base, tested by their own digest.
    // Its arrival moves the object's figures as its share of the object would.
    auto heard = [&sink, size, formSize = way.s](qint64 n) {
        sink.formArrived(static_cast<qint64>(static_cast<double>(n) / static_cast<double>(std::max<qint64>(formSize, 1)) *
                                             static_cast<double>(size)));
    };
    std::optional<QByteArray> form = co_await fetchHeld(source_, way.h, way.s, cancel, limits_, clock_, heard);
    if (!form) {
        if (failed_) failed_->insert(way.h);
        co_return false;
    }
    // Decoded off the main thread, against the reference read and tested there.
    auto decoding = host::onWorker([frame = std::move(*form), size, reference, references = references_]()
                                       -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> prefix;
        if (!reference.isEmpty()) {
            std::optional<std::vector<std::uint8_t>> held = references.read(reference);
            if (!held) return std::nullopt;
            prefix = std::move(*held);
        }
        return CDC::decompress(CDC::asBytes(frame), size, prefix);
    });
    std::optional<std::vector<std::uint8_t>> object = co_await decoding;
    if (!object) {
        if (failed_) failed_->insert(way.h);
        co_return false;
    }
    // Into the sink as if it had arrived; the object's own digest decides.
    co_await sink.restart();
    const qint64 from = co_await sink.prepare();
    for (qint64 at = from; at < size; at += Limits::formFeedStep) {
        const qint64 n = std::min(Limits::formFeedStep, size - at);
        sink.add(at, QByteArrayView(reinterpret_cast<const char*>(object->data()) + at, n));
    }
    object.reset();
    if (co_await sink.finish() == h) co_return true;
    co_await sink.restart();
    if (failed_) failed_->insert(way.h);
    co_return false;
}

QCoro::Task<std::optional<PatchDocument>> fetchPatches(ObjectFetcher& source, const Manifest& m, const UpdateRun& run) {
    if (!run.installed) co_return std::nullopt;
    const auto set = std::find_if(m.patches.begin(), m.patches.end(), [&](const PatchSet& p) { return p.from == run.installed->build; });
    if (set == m.patches.end() || set->s > Limits::patchDocumentMaxBytes) co_return std::nullopt;
    // Without it, the objects themselves and their compressed forms still serve.
    const std::optional<QByteArray> bytes = co_await fetchHeld(source, set->h, set->s, nullptr, run.limits, *run.clock);
    if (!bytes) co_return std::nullopt;
    std::optional<PatchDocument> doc = decodePatchDocument(*bytes);
    if (!doc || doc->from != set->from || checkPatchDocument(*doc, m)) co_return std::nullopt;
    co_return doc;
}

}  // namespace korvex
