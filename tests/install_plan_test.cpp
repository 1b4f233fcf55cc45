// The install's plan, worked out from the list alone.
#include "model/install_plan.h"

#include <gtest/gtest.h>

using namespace korvex;

namespace {

ManifestFile entry(const QString& p, const QString& h, bool x = false) {
    ManifestFile f{p, 1, h};
    if (x) f.x = true;
    return f;
}

QStringList paths(const QList<Placing>& placings) {
    QStringList out;
    for (const Placing& p : placings) out.append(p.path);
    return out;
}

struct PlanCase {
    const char* why;
    QList<ManifestFile> files;
    QStringList folders;
    QStringList copies;
    QList<QStringList> moves;
};

TEST(InstallPlan, CopiesBeforeMovesAndMovesByFolder) {
    const PlanCase cases[] = {
        {"one file at the top: the bundle's own folder", {entry("a", "1")}, {""}, {}, {{"a"}}},
        // Only the last entry of a digest takes the staged file itself.
        {"a digest shared by three entries", {entry("x/a", "1"), entry("y/b", "1"), entry("x/c", "1")}, {"x", "y"}, {"x/a", "y/b"}, {{"x/c"}}},
        // A run is one folder's moves in a row; a folder met again starts a new run.
        {"moves grouped by folder in order", {entry("x/a", "1"), entry("x/b", "2"), entry("y/c", "3"), entry("x/d", "4")},
         {"x", "y"}, {}, {{"x/a", "x/b"}, {"y/c"}, {"x/d"}}},
        {"nested folders named once each", {entry("a/b/c", "1"), entry("a/d", "2"), entry("a/b/e", "3")}, {"a/b", "a"}, {}, {{"a/b/c"}, {"a/d"}, {"a/b/e"}}},
        {"nothing to place", {}, {}, {}, {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.why);
        const InstallPlan plan = planInstall(c.files);
        EXPECT_EQ(plan.folders, c.folders);
        EXPECT_EQ(paths(plan.copies), c.copies);
        QList<QStringList> moves;
        for (const QList<Placing>& run : plan.moves) moves.append(paths(run));
        EXPECT_EQ(moves, c.moves);
        QStringList all;
        for (const ManifestFile& f : c.files) all.append(f.p);
        EXPECT_EQ(plan.written, all);  // every placed file is flushed
    }
}

TEST(InstallPlan, CarriesTheExecutableMark) {
    const InstallPlan plan = planInstall({entry("AppRun", "1", true), entry("data", "2")});
    ASSERT_EQ(plan.moves.size(), 1);
    EXPECT_TRUE(plan.moves[0][0].executable);
    EXPECT_FALSE(plan.moves[0][1].executable);
}

}  // namespace
