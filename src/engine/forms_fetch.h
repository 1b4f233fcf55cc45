// Takes an object in the smallest form the launcher can use (model/forms.h):
// a patch whose reference it holds, its compressed form, else the object
// itself. A form's bytes come whole into memory through the object source
// (tested by their own digest, continued with Range after a cut), are decoded
// off the main thread within bounds (never more than the object's size, a
// named window and reference), and go into the object's sink as if they had
// arrived, where the object's own digest tests them. A form that cannot be
// had or is not the object costs no attempt: the next way is taken.
#pragma once

#include "engine/assembly/local_copy.h"
#include "engine/object_fetcher.h"
#include "host/clock.h"
#include "engine/update_run.h"
#include "model/forms.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvex {

// Where the objects of a patch's reference are read from: the chunks of the
// installed copy of the file being fetched, and installed files fetched
// whole (found by digest, below the bundle without links). Each is tested by
// its digest once read.
class ReferenceReader {
public:
    ReferenceReader() = default;
    ReferenceReader(std::shared_ptr<LocalCopy> local, QString bundle, std::shared_ptr<const InstalledByDigest> byDigest)
        : local_(std::move(local)), bundle_(std::move(bundle)), byDigest_(std::move(byDigest)) {}
    // Whether every object of the reference is where it can be read (main thread).
    bool holds(const QList<PatchReference>& reference) const;
    // The reference's bytes, each object tested; nothing when one is not there
    // or not its bytes. Any thread.
    std::optional<std::vector<std::uint8_t>> read(const QList<PatchReference>& reference) const;

private:
    std::shared_ptr<LocalCopy> local_;
    QString bundle_;
    std::shared_ptr<const InstalledByDigest> byDigest_;
};

class FormFetcher {
public:
    // `failed` holds the forms that failed this run (skipped from then on).
    // `limits`: the tries of a form the network cut, and their pause, on `clock`.
    FormFetcher(ObjectFetcher& source, const FormIndex& forms, ReferenceReader references, std::shared_ptr<QSet<QString>> failed,
                const Limits& limits, host::Clock& clock)
        : source_(source), forms_(forms), references_(std::move(references)), failed_(std::move(failed)), limits_(limits),
          clock_(clock) {}

    // Brings object `h` of `size` bytes into `sink` by its ways in turn; what
    // ObjectFetcher::get throws for the object itself, when every form failed.
    // A sink that already holds bytes of the object (a partial download)
    // continues them instead.
    QCoro::Task<> get(QString h, qint64 size, ObjectFetcher::Sink& sink, net::Cancel* cancel, ObjectFetcher::Kind kind);

    // The bytes the first way of each object takes over the network.
    qint64 plannedBytes(const QString& h, qint64 size) const;

private:
    QCoro::Task<bool> byForm(Way way, QString h, qint64 size, ObjectFetcher::Sink& sink, net::Cancel* cancel);

    ObjectFetcher& source_;
    const FormIndex& forms_;
    ReferenceReader references_;
    std::shared_ptr<QSet<QString>> failed_;
    Limits limits_;
    host::Clock& clock_;
};

// The patches for the installed build, when the manifest names a document
// for it: fetched (capped at its size, tested by its digest) and checked;
// nothing when there is none or it cannot be had.
QCoro::Task<std::optional<PatchDocument>> fetchPatches(ObjectFetcher& source, const Manifest& m, const UpdateRun& run);

}  // namespace korvex
