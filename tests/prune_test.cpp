// What a prune keeps and removes, worked out from a history and a listing
// alone: the keep rule as a table, no remote involved.
#include "publish/failure.h"
#include "publish/history.h"
#include "publish/release.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::publish;

namespace {

const QDateTime now = QDateTime::fromString("2026-12-18T12:00:00Z", Qt::ISODate);
QDateTime daysAgo(double days) { return now.addSecs(static_cast<qint64>(-days * 86400)); }
QString object(int n) { return QString(63, QLatin1Char('0')) + QString::number(n % 10); }

// Build n names object n (its own) and object 0 (shared by all).
PublishedBuild build(qint64 n, QDateTime arrived) {
    Manifest m;
    m.version = QString::number(n);
    m.build = n;
    m.app = "Game.app";
    m.files = {ManifestFile{"shared", 1, object(0), std::nullopt, std::nullopt},
               ManifestFile{"own", 1, object(static_cast<int>(n)), std::nullopt, std::nullopt}};
    return PublishedBuild{n, encodeManifest(m), m, arrived};
}

struct PruneCase {
    const char* why;
    std::vector<std::pair<qint64, double>> history;  // (build, days since its entry arrived)
    qint64 current;
    qint64 keep;
    double objectsAge;  // days, every object in the listing
    std::vector<qint64> kept;
    QStringList removed;
};
KORVEX_PRINTS_WHY(PruneCase)

class Plans : public ::testing::TestWithParam<PruneCase> {};

TEST_P(Plans, KeepWhatPlayersMayStillNeed) {
    const PruneCase& c = GetParam();
    History history;
    for (const auto& [n, days] : c.history) history.builds.push_back(build(n, daysAgo(days)));
    for (const PublishedBuild& b : history.builds)
        if (b.build == c.current) history.current = b;
    std::vector<Remote::Entry> listing;  // every object a build of the history names
    for (int n = 0; n <= static_cast<int>(c.history.size()); ++n) listing.push_back(Remote::Entry{object(n), 100, daysAgo(c.objectsAge)});
    listing.push_back(Remote::Entry{"not-a-digest", 100, daysAgo(100)});  // not an object: never touched

    PruneOptions o;
    o.keep = c.keep;
    o.graceSeconds = 7 * 86400;
    const PrunePlan plan = planPrune(history, listing, o, now);
    EXPECT_EQ(plan.keptBuilds, c.kept);
    QStringList removed = plan.removedObjects;
    removed.sort();
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(plan.freedBytes, 100 * c.removed.size());
    EXPECT_EQ(plan.droppedEntries.size(), static_cast<qsizetype>(plan.droppedBuilds.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Plans,
    ::testing::Values(
        // Build 3 current for twenty days: 1 and 2 stopped being current long ago.
        PruneCase{"only the current build", {{1, 40}, {2, 30}, {3, 20}}, 3, 1, 30, {3}, {object(1), object(2)}},
        PruneCase{"the current and the one before", {{1, 40}, {2, 30}, {3, 20}}, 3, 2, 30, {2, 3}, {object(1)}},
        // Build 2 stopped being current when 3 arrived, a day ago: its players may still be fetching.
        PruneCase{"a build current within the grace", {{1, 40}, {2, 30}, {3, 1}}, 3, 1, 30, {2, 3}, {object(1)}},
        // A push of build 4 under way: its entry is there, manifest.json still names 3.
        PruneCase{"a build above the current one", {{1, 40}, {2, 30}, {3, 20}, {4, 0.01}}, 3, 1, 30, {3, 4}, {object(1), object(2)}},
        // Build 1's entry sent again lately (a push of it under way): whatever the order.
        PruneCase{"an entry younger than the grace", {{1, 0.5}, {2, 30}, {3, 20}}, 3, 1, 30, {1, 3}, {object(2)}},
        PruneCase{"objects younger than the grace", {{1, 40}, {2, 30}, {3, 20}}, 3, 1, 2, {3}, {}}),
    korvex::test::caseName<::testing::TestParamInfo<PruneCase>>);

TEST(Plans, RefuseWithoutACurrentBuildOrAKeep) {
    History history;
    history.builds.push_back(build(1, daysAgo(10)));
    PruneOptions o;
    EXPECT_THROW(planPrune(history, {}, o, now), PublishError);
    history.current = history.builds.front();
    o.keep = 0;
    EXPECT_THROW(planPrune(history, {}, o, now), PublishError);
}

// A grace as typed on the command line: a number needs its unit.
struct DurationCase {
    const char* why;
    const char* text;
    std::optional<qint64> seconds;
};
KORVEX_PRINTS_WHY(DurationCase)
class Durations : public ::testing::TestWithParam<DurationCase> {};
TEST_P(Durations, NeedTheirUnit) { EXPECT_EQ(parseDuration(GetParam().text), GetParam().seconds); }
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    ::testing::Values(
        DurationCase{"days", "7d", 7 * 86400},
        DurationCase{"hours", "12h", 12 * 3600},
        DurationCase{"minutes", "30m", 1800},
        DurationCase{"seconds", "45s", 45},
        // Seven seconds or seven days: the build current minutes ago went with the first reading.
        DurationCase{"a number without a unit", "7", std::nullopt},
        DurationCase{"no grace at all needs none", "0", 0},
        DurationCase{"an unknown unit", "7w", std::nullopt},
        DurationCase{"a negative one", "-7d", std::nullopt}),
    korvex::test::caseName<::testing::TestParamInfo<DurationCase>>);

}  // namespace
