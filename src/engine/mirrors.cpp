/*
 * Keeps a failure streak and a count of running requests per base, which Request updates over its
 * lifetime and pick reads to choose the next base.
 */
#include "engine/mirrors.h"

#include "model/settings.h"

namespace korvex {

void Mirrors::setBases(QList<QUrl> bases) {
    bases_ = std::move(bases);
    // Must stay as long as bases_: pick uses one index for both lists.
    load_ = QList<Load>(bases_.size());
}

int Mirrors::pick(const QList<int>& tried) const {
    int best = -1;
    for (int i = 0; i < bases_.size(); ++i) {
        if (tried.contains(i)) continue;
        const Load& l = load_[i];
        // Strict comparisons leave a full tie with the lower index: strikes 1, 0, 0 and underWay
        // 0, 2, 2 give 1.
        if (best < 0 || l.strikes < load_[best].strikes ||
            (l.strikes == load_[best].strikes && l.underWay < load_[best].underWay))
            best = i;
    }
    return best;
}

QUrl Mirrors::at(int base, const QString& folder, const QString& name) const {
    return joinURL(joinURL(bases_.value(base), folder), name);
}

bool Mirrors::worthAnother(const Error& error) {
    // The launcher's own codes 1 and 2: a file or chunk whose digest did not match.
    return error.domain == QLatin1String("network") ||
           (error.domain == QLatin1String(launcherDomain) && (error.code == 1 || error.code == 2));
}

Mirrors::Request::Request(Mirrors& mirrors, int base) : mirrors_(mirrors), base_(base) {
    // The -1 pick returns when no base is left is accepted and counts nothing.
    if (base_ >= 0 && base_ < mirrors_.load_.size()) ++mirrors_.load_[base_].underWay;
}

Mirrors::Request::~Request() {
    if (base_ < 0 || base_ >= mirrors_.load_.size()) return;
    Load& l = mirrors_.load_[base_];
    --l.underWay;
    // Without a call to served(), even when an exception unwinds, strikes go from 2 to 3; with it,
    // back to 0.
    l.strikes = served_ ? 0 : l.strikes + 1;
}

}  // namespace korvex
