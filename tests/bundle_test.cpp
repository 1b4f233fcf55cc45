// The launcher package is self-contained: unpacked, its AppRun starts, opens a
// window and installs the game, over HTTP and over HTTPS with HTTP/2, where the
// system's Qt, QCoro, libarchive, libcurl, nghttp2, OpenSSL and simdjson are
// gone (each hidden under an empty file in a private mount namespace).
#include "model/desktop_entry.h"
#include "publish/publisher.h"

#include "support/helpers.h"
#include "support/release.h"
#include "support/nginx.h"
#include "support/pki.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace korvex;
using namespace korvex::test;

namespace {

// Hides the libraries named by the patterns in LIBDIR, and Qt's plugin folder,
// then runs the rest of its arguments.
const char* hider = R"SH(set -e
libs=$1; plugins=$2; shift 2
empty=$(mktemp); nothing=$(mktemp -d)
for f in "$libs"/libQt6* "$libs"/libQCoro* "$libs"/libqcoro* "$libs"/libarchive.so* "$libs"/libcurl*.so* \
         "$libs"/libnghttp2.so* "$libs"/libssl.so* "$libs"/libcrypto.so* "$libs"/libsimdjson.so*; do
  [ -e "$f" ] && mount --bind "$empty" "$(readlink -f "$f")"
done
[ -d "$plugins" ] && mount --bind "$nothing" "$plugins"
exec "$@")SH";

struct Ran {
    int code = -1;  // -1: still running when looked at, then stopped
    QString out, err;
};

class Bundle : public ::testing::Test {
protected:
    TempEnv env;
    QString app() const { return env.path() + "/unpacked/Korvex.app"; }

    void SetUp() override {
        ASSERT_EQ(QProcess::execute("unzip", {"-q", KORVEX_PACKAGE, "-d", env.path() + "/unpacked"}), 0);
        // Where the system's Qt lives, from the unbundled program.
        QProcess ldd;
        ldd.start("ldd", {KORVEX_LAUNCHER_BIN});
        ldd.waitForFinished();
        const auto m = QRegularExpression(R"(libQt6Core\.so\.6 => (\S+)/libQt6Core)").match(ldd.readAllStandardOutput());
        ASSERT_TRUE(m.hasMatch());
        systemLibs = m.captured(1);
        systemPlugins = systemLibs + "/qt6";
        for (const QStringList& how : {QStringList{"-m"}, QStringList{"-r", "-m"}})
            if (QProcess::execute("unshare", how + QStringList{"sh", "-c", QString(hider), "hide", systemLibs,
                                                                systemPlugins, "true"}) == 0) {
                unshare = how;
                break;
            }
    }

    // Runs a program with the system's libraries hidden; a program that is
    // still running after `runFor` ms counts as started and is stopped.
    Ran hidden(const QString& program, const QStringList& args, const QMap<QString, QString>& vars = {},
               int runFor = 0) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LD_LIBRARY_PATH"}) e.remove(name);
        for (auto it = vars.begin(); it != vars.end(); ++it) e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.start("unshare", unshare + QStringList{"sh", "-c", QString(hider), "hide", systemLibs, systemPlugins, program} + args);
        Ran r;
        if (runFor > 0 && !p.waitForFinished(runFor)) {
            p.kill();
            p.waitForFinished();
        } else {
            p.waitForFinished(120000);
            r.code = p.exitCode();
        }
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    QString systemLibs, systemPlugins;
    QStringList unshare;  // empty: no namespaces here
};

// What the bundle carries, and what it leaves to the player's system.
TEST_F(Bundle, CarriesQtItsPluginsAndTranslations) {
    for (const char* path : {"AppRun", "usr/bin/korvex-launcher", "usr/bin/qt.conf", "usr/lib/libQt6Core.so.6",
                             "usr/lib/libQt6Widgets.so.6", "usr/lib/libQt6DBus.so.6",
                             "usr/lib/libarchive.so.13", "usr/lib/libcrypto.so.3", "usr/lib/libssl.so.3",
                             "usr/lib/libcurl.so.4", "usr/lib/libnghttp2.so.14", "usr/lib/libsimdjson.so.14",
                             "usr/plugins/platforms/libqxcb.so", "usr/plugins/platforms/libqwayland-generic.so",
                             "usr/plugins/platforms/libqoffscreen.so",
                             "usr/plugins/imageformats", "usr/plugins/wayland-shell-integration/libxdg-shell.so",
                             "usr/translations/qtbase_ru.qm", "usr/lib/cxx/libstdc++.so.6", "usr/lib/cxx/needs",
                             // Qt's network only for the system's word on a metered connection.
                             "usr/lib/libQt6Network.so.6", "usr/plugins/networkinformation/libqnetworkmanager.so"})
        EXPECT_TRUE(QFile::exists(app() + "/" + path)) << path;
    for (const char* name : {"libc.so.6", "ld-linux-x86-64.so.2", "libstdc++.so.6", "libGL.so.1", "libEGL.so.1",
                             "libX11.so.6", "libxcb.so.1", "libwayland-client.so.0", "libfontconfig.so.1",
                             "libfreetype.so.6"})
        EXPECT_FALSE(QFile::exists(app() + "/usr/lib/" + name)) << name;
    EXPECT_FALSE(QFile::exists(app() + "/usr/plugins/tls")) << "Qt's network makes no request";
}

TEST_F(Bundle, RunsWithoutTheSystemsQt) {
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespaces here";
    const QString appRun = app() + "/AppRun";

    // The hiding works: the program as built cannot start.
    Ran r = hidden(KORVEX_LAUNCHER_BIN, {"--version"});
    EXPECT_NE(r.code, 0) << r.out.toStdString();

    r = hidden(appRun, {"--version"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QString::number(KORVEX_LAUNCHER_VERSION) + "\n");

    // A player's library path naming the (hidden) system Qt is outranked.
    r = hidden(appRun, {"--version"}, {{"LD_LIBRARY_PATH", systemLibs}});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();

    // A headless install of a small game.
    const QString build = env.path() + "/build";
    // The game notes the library path it was started with.
    writeFile(build + "/AppRun", "#!/bin/sh\necho \"[${LD_LIBRARY_PATH-unset}]\" > \"$HOME/game-env.tmp\"\n"
                                 "mv \"$HOME/game-env.tmp\" \"$HOME/game-env\"\n", true);
    writeFile(build + "/data/level.dat", randomBytes(200'000, 9));
    publish::Options o = releaseOf(build, env.path() + "/srv", 1, "1.0");
    o.app = "Game.app";
    publish::publish(o);
    Nginx nginx(o.outDir);
    ASSERT_TRUE(nginx.running());
    r = hidden(appRun, {"--headless"}, {{"KORVEX_UPDATE_URL", nginx.url().toString()}});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith("Готово к игре\n")) << r.out.toStdString();
    EXPECT_EQ(readFile(env.root() + "/game/Game.app/data/level.dat"), randomBytes(200'000, 9));

    // The same install over HTTPS with HTTP/2, through the bundle's libcurl,
    // nghttp2 and OpenSSL.
    QDir(env.root()).removeRecursively();
    const Authority authority(env.path() + "/pki");
    Nginx secure(o.outDir, {}, authority.issue("server", "localhost", 2));
    ASSERT_TRUE(secure.running());
    r = hidden(appRun, {"--headless"}, {{"KORVEX_UPDATE_URL", secure.url().toString()}, {"SSL_CERT_FILE", authority.certificate()}});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(readFile(env.root() + "/game/Game.app/data/level.dat"), randomBytes(200'000, 9));
    EXPECT_TRUE(secure.requests().join('\n').contains("HTTP/2.0")) << secure.requests().join('\n').toStdString();

    // A window through the bundle's own platform plugins.
    r = hidden(appRun, {"-platform", "offscreen"}, {{"KORVEX_UPDATE_URL", nginx.url().toString()}}, 2500);
    EXPECT_EQ(r.code, -1) << r.err.toStdString();
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    if (xvfb.waitForReadyRead(10000)) {
        const QString display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();
        r = hidden(appRun, {}, {{"DISPLAY", display}, {"KORVEX_UPDATE_URL", nginx.url().toString()}}, 2500);
        EXPECT_EQ(r.code, -1) << r.err.toStdString();
        xvfb.terminate();
        xvfb.waitForFinished();
    } else {
        ADD_FAILURE() << "Xvfb did not start";
    }
    // No compositor here: the Wayland plugin loads and says so itself.
    r = hidden(appRun, {}, {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "nowhere"},
                            {"XDG_RUNTIME_DIR", env.tmp()}});
    EXPECT_TRUE(r.err.contains("wl_display")) << r.err.toStdString();

    // A system whose C++ runtime is older than the bundle's: AppRun puts the
    // bundle's copy on the library path (and only then).
    const QByteArray needs = readFile(app() + "/usr/lib/cxx/needs");
    writeFile(app() + "/usr/lib/cxx/needs", "GLIBCXX_3.4.999\n");
    r = hidden(appRun, {"--version"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // ... and the game gets the player's own library path back, set or not.
    const QString noted = env.path() + "/game-env";
    for (const auto& [vars, seen] : {std::pair{QMap<QString, QString>{{"LD_LIBRARY_PATH", "/player/libs"}}, "[/player/libs]\n"},
                                     std::pair{QMap<QString, QString>{}, "[unset]\n"}}) {
        QFile::remove(noted);
        QMap<QString, QString> all = vars;
        all.insert("KORVEX_UPDATE_URL", nginx.url().toString());
        all.insert("HOME", env.path());
        r = hidden(appRun, {"--headless", "--play"}, all);
        EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
        spinUntil([&] { return QFile::exists(noted); }, std::chrono::seconds(10));
        EXPECT_EQ(readFile(noted), seen);
    }
    QFile::remove(app() + "/usr/bin/korvex-launcher");
    writeFile(app() + "/usr/bin/korvex-launcher", "#!/bin/sh\necho \"[$LD_LIBRARY_PATH]\"\n", true);
    EXPECT_EQ(hidden(appRun, {}).out, "[" + app() + "/usr/lib/cxx]\n");
    writeFile(app() + "/usr/lib/cxx/needs", needs);
    EXPECT_EQ(hidden(appRun, {}).out, "[]\n");
}

// The program a desktop entry's Exec value runs, undone the way the desktop
// entry rules say: string escapes first, then the quoting.
QString unquoteExec(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
        unescaped += value[i];
    }
    if (unescaped.size() < 2 || !unescaped.startsWith('"') || !unescaped.endsWith('"')) return {};
    QString out;
    for (qsizetype i = 1; i + 1 < unescaped.size(); ++i) {
        if (unescaped[i] == '\\') ++i;
        else if (unescaped[i] == '%') ++i;  // %% stands for %
        out += unescaped[i];
    }
    return out;
}

struct ExecCase {
    const char* why;
    const char* path;
    bool writable;
};
KORVEX_PRINTS_WHY(ExecCase)

class Exec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(Exec, QuotesWhatTheRulesAskAndRefusesWhatTheyCannotHold) {
    const ExecCase& c = GetParam();
    const QString path = QString::fromUtf8(c.path);
    const std::optional<QString> exec = desktopExec(path);
    ASSERT_EQ(exec.has_value(), c.writable);
    if (exec) {
        EXPECT_EQ(unquoteExec(*exec), path) << exec->toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Exec,
    ::testing::Values(ExecCase{"plain", "/home/a/Korvex.app/AppRun", true},
                      ExecCase{"spaces", "/home/a/My Games/Korvex.app/AppRun", true},
                      ExecCase{"shell characters", "/home/a/$HOME `x` \"q\" 'y' ;&|<>*?#()~/Korvex.app/AppRun", true},
                      ExecCase{"backslashes", "/home/a/back\\slash\\\\/Korvex.app/AppRun", true},
                      ExecCase{"field codes", "/home/a/100%/%f %U/Korvex.app/AppRun", true},
                      ExecCase{"Cyrillic", "/home/игрок/Игры/Korvex.app/AppRun", true},
                      ExecCase{"newline", "/home/a/x\ny/Korvex.app/AppRun", false},
                      ExecCase{"tab", "/home/a/x\ty/Korvex.app/AppRun", false},
                      ExecCase{"empty", "", false}),
    [](const auto& info) { return korvex::test::caseName(info); });

// Started from a bundle, the launcher puts itself in the menu, and follows the
// bundle when it moves; started from anywhere else it writes nothing there.
TEST_F(Bundle, PutsItselfInTheApplicationMenu) {
    const QString entry = env.data() + "/applications/korvex.desktop";
    const QString icon = env.data() + "/icons/hicolor/64x64/apps/korvex.png";
    auto launch = [&](const QString& program) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KORVEX_UPDATE_URL", "http://127.0.0.1:9/nowhere");
        p.setProcessEnvironment(e);
        p.start(program, {"--headless"});
        p.waitForFinished(60000);
        EXPECT_EQ(p.exitCode(), 1) << p.readAllStandardError().toStdString();
        EXPECT_TRUE(p.readAllStandardError().isEmpty());
    };
    auto execOf = [&] {
        for (const QString& line : QString::fromUtf8(readFile(entry)).split('\n'))
            if (line.startsWith("Exec=")) return unquoteExec(line.mid(5));
        return QString();
    };

    launch(KORVEX_LAUNCHER_BIN);
    EXPECT_FALSE(QFileInfo::exists(env.data() + "/applications"));
    EXPECT_FALSE(QFileInfo::exists(env.data() + "/icons"));

    const QString first = env.path() + "/My \"Games\" $1 100%/Korvex.app";
    QDir().mkpath(QFileInfo(first).path());
    ASSERT_TRUE(QDir().rename(app(), first));
    launch(first + "/AppRun");
    EXPECT_EQ(execOf(), first + "/AppRun");
    EXPECT_EQ(readFile(icon), readFile(KORVEX_SOURCE_DIR "/packaging/korvex.png"));
    EXPECT_EQ(QProcess::execute("desktop-file-validate", {entry}), 0);
    // The same entry as the one installed with the programs, but for Exec.
    QString installed = QString::fromUtf8(readFile(KORVEX_SOURCE_DIR "/packaging/korvex.desktop"));
    installed.replace("Exec=korvex-launcher", "Exec=" + *desktopExec(first + "/AppRun"));
    EXPECT_EQ(QString::fromUtf8(readFile(entry)), installed);

    // Unchanged: not written again.
    const QDateTime written = QFileInfo(entry).lastModified();
    {
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ASSERT_TRUE(f.setFileTime(written.addSecs(-100), QFileDevice::FileModificationTime));
    }
    launch(first + "/AppRun");
    EXPECT_EQ(QFileInfo(entry).lastModified(), written.addSecs(-100));

    // Moved: the entry follows.
    const QString second = env.path() + "/elsewhere/Korvex.app";
    QDir().mkpath(env.path() + "/elsewhere");
    ASSERT_TRUE(QDir().rename(first, second));
    launch(second + "/AppRun");
    EXPECT_EQ(execOf(), second + "/AppRun");
    EXPECT_EQ(QProcess::execute("desktop-file-validate", {entry}), 0);
}

// cmake --install lays out both programs, the entry and the icon as Linux
// packages do.
TEST(Install, PutsProgramsEntryAndIconUnderThePrefix) {
    QTemporaryDir prefix;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("cmake", {"--install", KORVEX_BUILD_DIR, "--prefix", prefix.path()});
    p.waitForFinished(120000);
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    for (const char* path : {"bin/korvex-launcher", "bin/korvex-publish", "share/applications/korvex.desktop",
                             "share/icons/hicolor/64x64/apps/korvex.png"})
        EXPECT_TRUE(QFileInfo::exists(prefix.path() + "/" + path)) << path;
    EXPECT_TRUE(QFileInfo(prefix.path() + "/bin/korvex-launcher").isExecutable());
    EXPECT_EQ(QProcess::execute("desktop-file-validate", {prefix.path() + "/share/applications/korvex.desktop"}), 0);
}

}  // namespace
