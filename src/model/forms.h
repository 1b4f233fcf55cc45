// The rule a launcher takes an object by: of the forms it may come in (a
// patch against bytes the player holds, its compressed form, the object
// itself), the smallest first, each next one tried when one fails. Pure: the
// launcher fetches by it and the publisher's report counts by it.
#pragma once

#include "model/manifest.h"
#include "model/patches.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace korvex {

struct Way {
    enum Kind { patched, compressed, raw } kind = raw;
    QString h;  // what is fetched: the patch, the form, or the object
    qint64 s = 0;
    const Patch* patch = nullptr;  // a patch's, with its reference
};

class FormIndex {
public:
    FormIndex() = default;
    // The build's compressed forms, and the patches of the document for the
    // player's build when there is one (held for the index's life).
    FormIndex(const Manifest& build, std::optional<PatchDocument> patches);
    // Whether the reference objects of a patch are all held.
    using Holds = std::function<bool(const QList<PatchReference>&)>;
    // Object `h` of `s` bytes: the ways to fetch it, smallest first; the
    // object itself is always the last.
    QList<Way> ways(const QString& h, qint64 s, const Holds& holds = {}) const;
    bool hasPatches() const { return patches_ && !patches_->patches.isEmpty(); }
    // Whether object `h` comes in any form but itself (one look-up).
    bool hasForms(const QString& h) const { return compressed_.contains(h) || byTarget_.contains(h); }

private:
    QHash<QString, Form> compressed_;
    std::optional<PatchDocument> patches_;
    QHash<QString, qsizetype> byTarget_;
};

}  // namespace korvex
