// Built-in settings, address joining and the data-folder layout.
#include "model/layout.h"
#include "model/settings.h"

#include "support/helpers.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

using namespace korvex;

namespace {

// std::nullopt stands for a variable that is not set, so this reads the address built into the
// program. The joined path also pins the base path to /korvex/update, whatever host the build was
// configured with.
TEST(Settings, DefaultAddressesAreHttpsOnTheConfiguredHost) {
    const QUrl base = resolveUpdateBase(std::nullopt);
    EXPECT_EQ(base.scheme(), "https");
    EXPECT_EQ(base.host(), QStringLiteral(KORVEX_WEB_HOST));
    EXPECT_EQ(joinURL(base, "manifest.json").path(), "/korvex/update/manifest.json");
    EXPECT_EQ(siteURL().path(), "/korvex/");
    EXPECT_EQ(siteURL().scheme(), "https");
    EXPECT_EQ(launcherVersion, KORVEX_LAUNCHER_VERSION);
}

// `why` is also the case's name in gtest. caseName turns everything but letters and digits into
// '_', so "bare host" becomes bare_host; two rows must still differ after that, since gtest
// refuses duplicate names.
struct JoinCase {
    const char* why;
    const char* base;
    const char* component;
    const char* want;
};
KORVEX_PRINTS_WHY(JoinCase)


class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, PutsExactlyOneSlash) {
    const JoinCase& c = GetParam();
    // Compared fully encoded, because the default text form of a QUrl shows %20 as a plain space
    // and would hide whether the space was encoded.
    EXPECT_EQ(joinURL(resolveUpdateBase(QString::fromUtf8(c.base)), QString::fromUtf8(c.component)).toString(QUrl::FullyEncoded),
              QString::fromUtf8(c.want))
        << c.why;
}

// A component is a plain path and not URL syntax: an unencoded '#' or '?' would start a fragment
// or a query, and "50%" has to become 50%25 to be read back as 50%.
INSTANTIATE_TEST_SUITE_P(
    Cases, Join,
    ::testing::Values(JoinCase{"trailing slash", "http://h:8/u/", "manifest.json", "http://h:8/u/manifest.json"},
                      JoinCase{"no trailing slash", "http://h:8/u", "manifest.json", "http://h:8/u/manifest.json"},
                      JoinCase{"bare host", "http://h", "files", "http://h/files"},
                      JoinCase{"space and hash are encoded", "http://h/u/", "a b#c", "http://h/u/a%20b%23c"},
                      JoinCase{"question mark is encoded", "http://h/u/", "a?b", "http://h/u/a%3Fb"},
                      JoinCase{"percent is literal", "http://h/u/", "50%", "http://h/u/50%25"},
                      JoinCase{"slash adds levels", "http://h/u", "files/x", "http://h/u/files/x"}), test::caseName<::testing::TestParamInfo<JoinCase>>);

TEST(Settings, EnvironmentValueIsTakenUnchanged) {
    // Present but empty counts, and yields an address the client refuses.
    EXPECT_TRUE(resolveUpdateBase(QString()).isRelative());
    EXPECT_TRUE(resolveUpdateBase(QStringLiteral("not a url")).isRelative());
    EXPECT_EQ(resolveUpdateBase(QStringLiteral("http://x/y")).toString(), "http://x/y");
}

// Mirrors: bases separated by any white space, in their order; a value with
// none is still one base, which the client refuses.
TEST(Settings, SeveralBasesAreMirrors) {
    auto texts = [](const QList<QUrl>& urls) {
        QStringList out;
        for (const QUrl& u : urls) out.append(u.toString());
        return out;
    };
    EXPECT_EQ(texts(resolveUpdateBases(QStringLiteral(" http://a/u \t\nhttps://b/v/  http://c "))),
              QStringList({"http://a/u", "https://b/v/", "http://c"}));
    EXPECT_EQ(resolveUpdateBases(QStringLiteral("http://x/y")), QList<QUrl>{QUrl("http://x/y")});
    const QList<QUrl> blank = resolveUpdateBases(QStringLiteral("  "));
    // Fatal on failure, since blank[0] would be out of range in an empty list.
    ASSERT_EQ(blank.size(), 1);
    EXPECT_TRUE(blank[0].isRelative());
    EXPECT_EQ(resolveUpdateBases(std::nullopt), QList<QUrl>{resolveUpdateBase(std::nullopt)});
}

// A variable set but left empty must not switch a built-in key off.
TEST(Settings, PublicKeyVariableReplacesTheBuiltInOnlyWhenNotEmpty) {
    const QString builtIn(64, 'b');
    EXPECT_EQ(resolvePublicKey(std::nullopt, builtIn), builtIn);
    EXPECT_EQ(resolvePublicKey(QString(), builtIn), builtIn);
    EXPECT_EQ(resolvePublicKey(QString(64, 'c'), builtIn), QString(64, 'c'));
    // With no built-in key the variable alone supplies one; when both are empty the result is
    // empty, the value that leaves signature checks off.
    EXPECT_EQ(resolvePublicKey(QString(64, 'c'), QString()), QString(64, 'c'));
    EXPECT_EQ(resolvePublicKey(QString(), QString()), QString());
}

TEST(Settings, UpdateBaseIsResolvedOnceForAllThreads) {
    qputenv("KORVEX_UPDATE_URL", "http://first.invalid/base");
    QUrl seen[4];
    std::thread threads[4];
    // `i` is captured by value because the loop changes it while the threads run. Each thread
    // writes its own element, so the array needs no lock.
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = updateBase(); });
    for (auto& t : threads) t.join();
    qputenv("KORVEX_UPDATE_URL", "http://second.invalid/");
    // Compared with seen[0] and not with the address set above: if something in the same process
    // asked for updateBase() earlier, that value is the one kept, and the test still holds.
    for (const QUrl& u : seen) EXPECT_EQ(u, seen[0]);
    EXPECT_EQ(updateBase(), seen[0]);
    qunsetenv("KORVEX_UPDATE_URL");
}

TEST(Layout, RootIsDataFolderPlusTessaravellWithoutCreatingIt) {
    test::TempEnv env;
    EXPECT_EQ(resolveDataRoot(), env.root());
    // TempEnv creates data() but not root(), so the folder would exist here only if
    // resolveDataRoot() had made it.
    EXPECT_FALSE(QFileInfo::exists(env.root()));
    const DataLayout l{env.root()};
    EXPECT_EQ(l.gameDir(), env.root() + "/game");
    EXPECT_EQ(l.stagingDir(), env.root() + "/staging");
    EXPECT_EQ(l.installedPath(), env.root() + "/installed.json");
    EXPECT_EQ(l.bundleDir("Sub/Game.app"), env.root() + "/game/Sub/Game.app");
}

TEST(Layout, ContainedPaths) {
    // The rule is per part between slashes: an empty part, "." and ".." are refused. Hence "a..b"
    // passes while "a/../b" does not, and "a/" fails for its empty last part.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"a", true},        {"a/b.c", true},  {".hidden", true}, {"a..b", true}, {"", false},
                 {"/abs", false},    {"..", false},    {"a/../b", false}, {"a//b", false}, {"a/./b", false},
                 {".", false},       {"a/", false}};
    for (const Case& c : cases) EXPECT_EQ(isContainedPath(QString::fromUtf8(c.path)), c.ok) << c.path;

    // A name's limit is in the bytes a system call gets, plain ASCII or not.
    const QString ascii255(255, QLatin1Char('x')), ascii256(256, QLatin1Char('x'));
    // 127 × 2 = 254 bytes fits in 255 and 128 × 2 = 256 does not; a limit counted in characters
    // would let both through.
    const QString cyrillic127(127, QChar(0x0436)), cyrillic128(128, QChar(0x0436));  // two bytes each
    // QString here and not const char* as above: a C string would end at the NUL, and an unpaired
    // surrogate has no valid UTF-8 form.
    const struct {
        QString path;
        bool ok;
        const char* why;
    } names[] = {{ascii255, true, "ASCII name at the limit"},
                 {"a/" + ascii256, false, "ASCII name past it, last"},
                 {ascii256 + "/a", false, "ASCII name past it, first"},
                 {"a/" + cyrillic127, true, "254 bytes in 127 characters"},
                 {cyrillic128 + "/a", false, "256 bytes in 128 characters"},
                 {QString("a") + QChar(0) + "b", false, "NUL"},
                 {QString("a") + QChar(0xd800), false, "unpaired surrogate"}};
    for (const auto& c : names) EXPECT_EQ(isContainedPath(c.path), c.ok) << c.why;
}

}  // namespace
