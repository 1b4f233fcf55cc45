// Pruning what players no longer need from where a build was pushed.
#include "publish/release.h"

#include "cdc/digest.h"
#include "publish/failure.h"

#include <QSet>

#include <algorithm>

namespace korvex::publish {

PruneSummary prune(const QString& dest, const PruneOptions& o) {
    if (o.keep < 1) fail("--keep must be 1 or more: the current build is always kept");
    const Remote remote(dest);
    const History history = readHistory(remote);
    if (!history.current) fail("DEST has no manifest.json, so nothing is current there: push a build before pruning");
    const qint64 current = history.current->build;
    const QDateTime graceStart = QDateTime::currentDateTimeUtc().addSecs(-o.graceSeconds);

    // Kept: the current build, the keep - 1 before it, every build a push has
    // brought but not yet made current, every build that was current less
    // than the grace ago (it stopped being current when the next one
    // arrived), and every build whose history entry arrived within the grace.
    PruneSummary summary;
    QSet<qint64> kept{current};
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
    for (const QString& h : History::objectsOf(history.current->manifest)) needed.insert(h);
    QStringList droppedEntries, droppedSignatures;
    for (const PublishedBuild& b : history.builds) {
        if (kept.contains(b.build)) {
            summary.keptBuilds.push_back(b.build);
            for (const QString& h : History::objectsOf(b.manifest)) needed.insert(h);
        } else {
            summary.droppedBuilds.push_back(b.build);
            droppedEntries.append(QString::number(b.build) + QStringLiteral(".json"));
            droppedSignatures.append(CDC::sha256(CDC::asBytes(b.bytes)));
        }
    }
    if (std::find(summary.keptBuilds.begin(), summary.keptBuilds.end(), current) == summary.keptBuilds.end())
        summary.keptBuilds.push_back(current);
    std::sort(summary.keptBuilds.begin(), summary.keptBuilds.end());

    // Only objects: digest-named files, needed by no kept build, older than the grace.
    for (const Remote::Entry& e : remote.list(QStringLiteral("files"))) {
        if (!CDC::isDigestText(e.name) || needed.contains(e.name)) continue;
        if (!e.modified.isValid() || e.modified > graceStart) {
            ++summary.keptYoungObjects;
            continue;
        }
        summary.removedObjects.append(e.name);
        summary.freedBytes += e.size;
    }
    if (o.dryRun) return summary;

    // The dropped builds' entries first: a prune cut short never leaves a
    // history entry whose objects are gone.
    QSet<QString> signaturesThere;
    for (const Remote::Entry& e : remote.list(QStringLiteral("signatures"))) signaturesThere.insert(e.name);
    QStringList signatures;
    for (const QString& s : std::as_const(droppedSignatures))
        if (signaturesThere.contains(s)) signatures.append(s);
    remote.remove(QStringLiteral("manifests"), droppedEntries);
    remote.remove(QStringLiteral("signatures"), signatures);
    remote.remove(QStringLiteral("files"), summary.removedObjects);
    return summary;
}

}  // namespace korvex::publish
