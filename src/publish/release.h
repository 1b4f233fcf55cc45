// The release side at scale: a published folder pushed to where players
// fetch from (object storage behind a CDN) in the order that keeps every
// launcher on a whole build, what no kept build needs pruned, the size of an
// update reported, and an older build's content made current again.
#pragma once

#include "model/update_cost.h"
#include "publish/history.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace korvex::publish {

// What a player on each build of the history downloads to reach the current one.
struct Report {
    qint64 build = 0;
    QString version;
    struct From {
        qint64 build;
        QString version;
        UpdateCost cost;
    };
    std::vector<From> from;  // newest first
    qint64 freshInstall = 0;           // the objects, raw
    qint64 freshInstallWithForms = 0;  // in the smallest forms
};
// A patch document's bytes, by its digest; nothing when it cannot be read.
using ReadDocument = std::function<std::optional<QByteArray>(const QString& h)>;
Report report(const History& history, const ReadDocument& documents = {});
// The same for one earlier build only.
Report report(const Manifest& current, const std::optional<Manifest>& earlier, const ReadDocument& documents = {});
std::string reportTable(const Report& r);
std::string reportJson(const Report& r);

struct PushProgress {
    qint64 objects = 0, objectsTotal = 0;  // objects sent so far, and to send
    qint64 bytes = 0, bytesTotal = 0;
    double bytesPerSecond = 0;
};
struct PushSummary {
    qint64 build = 0;
    qint64 newObjects = 0, newBytes = 0, presentObjects = 0;
    Manifest current;
    std::optional<Manifest> previous;  // what DEST's manifest.json was before
    std::vector<std::string> warnings;
    double seconds = 0;
};
// Uploads OUT_DIR's current build to DEST: the objects it names that DEST
// lacks (never replacing one that is there: objects are immutable), checked
// by size once sent; then its signature; then its history entry; then
// manifest.json last. Each step is finished before the next begins, so an
// interrupted push leaves players on the previous build, and running it
// again sends only what is missing.
// `channel`: the channel whose current build goes (empty: the default one).
PushSummary push(const QString& outDir, const QString& dest, const std::function<void(const PushProgress&)>& progress = {},
                 const QString& channel = {});

// Makes channel `from`'s current build current on channel `to` at DEST too:
// no object is sent, the build's manifest is the same bytes; with signing,
// a freshness document for `to` signed with `freshnessKey`. Never a build
// below the one `to` serves.
struct PromoteSummary {
    qint64 build = 0;
    std::optional<qint64> previous;
};
PromoteSummary promote(const QString& dest, const QString& from, const QString& to, const QString& freshnessKey, qint64 freshFor);

struct PruneOptions {
    qint64 keep = 1;                 // the current build and the keep - 1 before it
    qint64 graceSeconds = 7 * 86400;  // builds current this recently, objects this new: kept
    bool dryRun = false;
};
// What a prune removes and keeps, worked out before anything is removed.
struct PrunePlan {
    std::vector<qint64> keptBuilds, droppedBuilds;
    QStringList droppedEntries;     // manifests/<build>.json of the dropped builds
    QStringList droppedSignatures;  // their signatures' names, where they were signed
    QStringList removedObjects;     // or, dry, those that would go
    qint64 freedBytes = 0;
    qint64 keptYoungObjects = 0;  // named by no kept build, but newer than the grace
};
// The plan from the history, the objects with their ages and the options, as
// of `now`; pure. Keeps the current build, the keep - 1 before it, every
// build above it, and every build that was current, or whose history entry
// arrived, within the grace; removes only digest-named objects that no kept
// build names and that are older than the grace.
PrunePlan planPrune(const History& history, const std::vector<Remote::Entry>& objects, const PruneOptions& options,
                    const QDateTime& now);
// Removes what the plan lists: the dropped builds' history entries and
// signatures first, then the objects.
void executePrune(const Remote& remote, const PrunePlan& plan);
// Plans, and (unless dry) carries the plan out at DEST.
PrunePlan prune(const QString& dest, const PruneOptions& options);

// Makes build `to`'s content current again under the new, higher build
// number `build` in OUT_DIR (signed with `signKey` when given); no new object.
void rollback(const QString& outDir, qint64 to, qint64 build, const QString& signKey);

}  // namespace korvex::publish
