// What an update costs a player, from the two manifests by the launcher's
// rules, against hand-worked figures.
#include "model/update_cost.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

using namespace korvex;

namespace {

// Sixty-four copies of one character give a digest a reader can compare by its letter: entries
// built with 'a' share a digest, and 'a' and 'b' differ.
QString h(char c) { return QString(64, QLatin1Char(c)); }
ManifestFile whole(const QString& p, qint64 s, char digest) { return ManifestFile{p, s, h(digest), std::nullopt, std::nullopt}; }
// The total is added up from the chunks instead of being passed in, so an entry can't disagree
// with its own list: c1, c2 and c3 give 100 + 200 + 300 = 600. A chunk listed twice is added
// twice.
ManifestFile chunked(const QString& p, char digest, const QList<Chunk>& chunks) {
    qint64 s = 0;
    for (const Chunk& c : chunks) s += c.s;
    return ManifestFile{p, s, h(digest), std::nullopt, chunks};
}
Manifest build(qint64 number, const QList<ManifestFile>& files) {
    Manifest m;
    m.version = QString::number(number);
    m.build = number;
    m.app = "Game.app";
    m.files = files;
    return m;
}
const Chunk c1{h('1'), 100}, c2{h('2'), 200}, c3{h('3'), 300}, c4{h('4'), 400};

struct Case {
    const char* why;
    // Empty means no earlier build, as in the fresh install row.
    std::optional<Manifest> from;
    Manifest to;
    UpdateCost want;
};

TEST(UpdateCost, FollowsTheLaunchersRules) {
    // The old build for every row but the first. Rows reuse its files by index, 0 for "a" and 1
    // for "pak", so swapping them here would change what those rows test.
    const Manifest one = build(1, {whole("a", 10, 'a'), chunked("pak", 'p', {c1, c2, c3})});
    const Case cases[] = {
        {"fresh install: every object once", std::nullopt, one, {2, 0, 0, 10 + 600}},
        {"the same build: nothing", one, build(2, one.files), {0, 0, 0, 0}},
        {"a small file changed: all of it", one, build(2, {whole("a", 11, 'b'), one.files[1]}), {0, 1, 0, 11}},
        {"one chunk changed: that chunk", one, build(2, {one.files[0], chunked("pak", 'q', {c1, c4, c3})}), {0, 1, 0, 400}},
        {"a repeated new chunk: once per occurrence", one, build(2, {one.files[0], chunked("pak", 'q', {c1, c4, c4})}), {0, 1, 0, 800}},
        {"a file moved: copied, not fetched", one, build(2, {whole("b", 10, 'a'), one.files[1]}), {1, 0, 1, 0}},
        {"two entries of one digest: one download", one, build(2, {one.files[0], one.files[1], whole("x", 7, 'x'), whole("y", 7, 'x')}), {2, 0, 0, 7}},
        {"a chunk elsewhere in the old build is not reused", one, build(2, {one.files[0], one.files[1], chunked("other", 'o', {c1})}), {1, 0, 0, 100}},
        {"a removed file costs nothing", one, build(2, {one.files[1]}), {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        // Only this call is under test. Each field gets its own check with the row's text, so one
        // failure doesn't hide the others.
        const UpdateCost got = updateCost(c.from, c.to);
        EXPECT_EQ(got.added, c.want.added) << c.why;
        EXPECT_EQ(got.changed, c.want.changed) << c.why;
        EXPECT_EQ(got.removed, c.want.removed) << c.why;
        EXPECT_EQ(got.bytes, c.want.bytes) << c.why;
    }
}

}  // namespace
