// Pruning what players no longer need from where a build was pushed.
#include "publish/release.h"

#include "cdc/digest.h"
#include "publish/failure.h"
#include "model/layout.h"

#include <QSet>

#include <algorithm>

namespace korvex::publish {

PrunePlan planPrune(const History& history, const std::vector<Remote::Entry>& objects, const PruneOptions& o,
                    const QDateTime& now) {
    if (o.keep < 1) fail(PublishFault::options, "--keep must be 1 or more: the current build is always kept");
    if (!history.current) fail(PublishFault::dest, "DEST has no manifest.json, so nothing is current there: push a build before pruning");
    const qint64 current = history.current->build;
    const QDateTime graceStart = now.addSecs(-o.graceSeconds);

    // Kept: the current build, the keep - 1 before it, every build a push has
    // brought but not yet made current, every build that was current less
    // than the grace ago (it stopped being current when the next one
    // arrived), and every build whose history entry arrived within the grace.
    PrunePlan plan;
    QSet<qint64> kept{current};
    for (const qint64 other : history.otherChannels) kept.insert(other);  // another channel's current build
    qint64 before = 0;
    for (auto it = history.builds.rbegin(); it != history.builds.rend(); ++it) {
        const PublishedBuild& b = *it;
        if (b.build > current) kept.insert(b.build);
        if (b.build < current && before < o.keep - 1) {
            kept.insert(b.build);
            ++before;
        }
    }
    for (std::size_t i = 0; i < history.builds.size(); ++i) {
        const PublishedBuild& b = history.builds[i];
        if (b.build >= current) continue;
        const QDateTime ended = i + 1 < history.builds.size() ? history.builds[i + 1].arrived : history.current->arrived;
        if (!ended.isValid() || ended > graceStart) kept.insert(b.build);
        // An entry that arrived within the grace is a push under way (a
        // push sends the entry before its objects), or a rollback's.
        if (!b.arrived.isValid() || b.arrived > graceStart) kept.insert(b.build);
    }

    QSet<QString> needed;
    for (const QString& h : History::objectsOf(*history.current)) needed.insert(h);
    for (const PublishedBuild& b : history.builds) {
        if (kept.contains(b.build)) {
            plan.keptBuilds.push_back(b.build);
            for (const QString& h : History::objectsOf(b)) needed.insert(h);
        } else {
            plan.droppedBuilds.push_back(b.build);
            plan.droppedEntries.append(ServerLayout::historyName(b.build));
            plan.droppedSignatures.append(CDC::sha256(CDC::asBytes(b.bytes)));
        }
    }
    if (std::find(plan.keptBuilds.begin(), plan.keptBuilds.end(), current) == plan.keptBuilds.end())
        plan.keptBuilds.push_back(current);
    std::sort(plan.keptBuilds.begin(), plan.keptBuilds.end());

    // Only objects: digest-named files, needed by no kept build, older than the grace.
    for (const Remote::Entry& e : objects) {
        if (!CDC::isDigestText(e.name) || needed.contains(e.name)) continue;
        if (!e.modified.isValid() || e.modified > graceStart) {
            ++plan.keptYoungObjects;
            continue;
        }
        plan.removedObjects.append(e.name);
        plan.freedBytes += std::max<qint64>(e.size, 0);  // an object of no known size frees what it frees
    }
    return plan;
}

void executePrune(const Remote& remote, const PrunePlan& plan) {
    // The dropped builds' entries first: a prune cut short never leaves a
    // history entry whose objects are gone.
    QSet<QString> signaturesThere;
    for (const Remote::Entry& e : remote.list(ServerLayout::signatures())) signaturesThere.insert(e.name);
    QStringList signatures;
    for (const QString& s : plan.droppedSignatures)
        if (signaturesThere.contains(s)) signatures.append(s);
    remote.remove(ServerLayout::history(), plan.droppedEntries);
    remote.remove(ServerLayout::signatures(), signatures);
    remote.remove(ServerLayout::objects(), plan.removedObjects);
}

PrunePlan prune(const QString& dest, const PruneOptions& o) {
    const Remote remote(dest);
    const History history = readHistory(remote);
    const PrunePlan plan = planPrune(history, remote.list(ServerLayout::objects()), o, QDateTime::currentDateTimeUtc());
    if (!o.dryRun) executePrune(remote, plan);
    return plan;
}

}  // namespace korvex::publish
