// korvex-launcher --headless against nginx serving folders made by
// korvex-publish: the outcomes and texts of whole runs, a real update, and
// kills at random moments of one.
#include "cdc/chunker.h"
#include "host/files.h"
#include "publish/publisher.h"

#include "support/helpers.h"
#include "support/served.h"
#include "support/release.h"
#include "support/launcher.h"
#include "support/nginx.h"
#include "support/terminal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace {

class EndToEnd : public Served {
public:

    Manifest publishBuild(const QString& folder, const QString& version, qint64 build,
                          std::optional<qint64> minLauncher = std::nullopt, bool forms = true) {
        publish::Options o;
        o.forms.make = forms;
        o.bundleDir = folder;
        o.outDir = srv();
        o.version = version;
        o.build = build;
        o.chunkFrom = 4 << 20;
        o.minLauncher = minLauncher;
        o.app = "Game.app";
        o.replaceBuild = true;  // tests lay out build histories of their own
        return publishRelease(o);
    }

    static void startLauncher(const QUrl& server, QProcess& p) { startHeadless(p, server); }
    static Outcome launch(const QUrl& server, const QStringList& extra = {}) { return runHeadless(server, extra); }

    static QUrl closedPort() { return test::closedPort(QStringLiteral("/korvex/update")); }

    QString makeSmallBuild() {
        const QString b = env.path() + "/builds/small";
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        writeFile(b + "/data/level.dat", randomBytes(300'000, 1));
        return b;
    }
};

TEST_F(EndToEnd, OutcomesOfWholeRuns) {
    // Nothing installed, nobody listening.
    Outcome o = launch(closedPort());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.lines, QStringList({"Проверяем обновления…",
                                    "Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте снова."}));

    // An address that is not absolute behaves like an unreachable server.
    o = launch(QUrl("not an address"));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.lines.last(), "Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте снова.");

    // A server folder without a manifest answers 404.
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    o = launch(nginx.url());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.lines.last(), "Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте снова.");

    // A build that needs a newer launcher.
    const QString b = makeSmallBuild();
    publishBuild(b, "0.4.1", 37, 3);
    o = launch(nginx.url());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.lines.last(), "Нужен новый лаунчер — скачайте его на сайте.");

    // Installed, then already current.
    publishBuild(b, "0.4.1", 37, 2);
    o = launch(nginx.url());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.lines, QStringList({"Проверяем обновления…", "Скачиваем игру…", "Файл 1 из 2 · 0 МБ из 0 МБ",
                                    "Файл 2 из 2 · 0 МБ из 0 МБ", "Готово к игре"}));
    o = launch(nginx.url());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.lines, QStringList({"Проверяем обновления…", "Готово к игре"}));

    // Installed game, nobody listening.
    o = launch(closedPort());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.lines.last(), "Сервер обновлений недоступен — можно играть в установленную версию.");
}

TEST_F(EndToEnd, HeadlessPlayStartsTheGame) {
    const QString b = env.path() + "/builds/g";
    const QString record = env.path() + "/started.txt";
    writeFile(b + "/AppRun", QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(record).toUtf8(), true);
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    publishBuild(b, "1", 1);
    Outcome o = launch(nginx.url(), {"--play"});
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(o.lines.last(), "Запускаем игру…");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, std::chrono::seconds(5)));
    EXPECT_EQ(readFile(record), "--launcher\n");

    // Offline still plays; a game that cannot start fails with its reason.
    QFile(bundle() + "/AppRun").setPermissions(QFile::ReadOwner);
    o = launch(closedPort(), {"--play"});
    EXPECT_EQ(o.code, 1);
    // The reason, then where to turn: the status has a second line.
    ASSERT_GE(o.lines.size(), 2);
    EXPECT_TRUE(o.lines[o.lines.size() - 2].startsWith("Игра не запустилась: ")) << o.lines.join('\n').toStdString();
    // A terminal has no window to click: the check is said as a command.
    EXPECT_EQ(o.lines.last(), "Можно проверить файлы игры: korvex-launcher --headless --verify.");
}

// On a terminal the fetching and the checking draw one live bar with the
// amount, the speed and the time left; the lines that stay are those a pipe
// gets.
TEST_F(EndToEnd, TerminalShowsAmountSpeedAndTimeLeft) {
    const QString b = env.path() + "/builds/slow";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/level.dat", randomBytes(3 << 20, 4));  // whole file, under the chunk size
    publishBuild(b, "0.5", 1);
    Nginx nginx(srv(), "limit_rate 1m;");
    ASSERT_TRUE(nginx.running());
    const QMap<QString, QString> vars{{"KORVEX_UPDATE_URL", nginx.url().toString()}};

    const TerminalRun run = runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless"}, vars);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QString out = QString::fromUtf8(run.output);
    static const QRegularExpression full(
        R"(\[#*\.*\] +\d+% · \d+ МБ из 3 МБ · \d+(,\d)? МБ/с · осталось \d+:\d\d)");
    EXPECT_TRUE(full.match(out).hasMatch()) << out.toStdString();
    EXPECT_TRUE(out.contains("[########################] 100% · 3 МБ из 3 МБ")) << out.toStdString();
    // Each redraw after the first moves up to the detail line. (Its pace is
    // counted on a clock of the test's own in printer_test.cpp.)
    EXPECT_GE(out.count("\033[1A"), 5);
    // What stays on the screen once the bar is gone: the statuses, no
    // figures from before the end.
    const QStringList screen = screenOf(run.output);
    EXPECT_EQ(screen, QStringList({"Проверяем обновления…", "Скачиваем игру…", "Готово к игре"})) << out.toStdString();

    // Checking the installed files draws the same bar, cut to a narrow
    // terminal so that a redraw never wraps.
    const TerminalRun verify = runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless", "--verify"}, vars, 40);
    EXPECT_EQ(verify.exitCode, 0);
    QString checked = QString::fromUtf8(verify.output);
    EXPECT_TRUE(checked.contains("Проверяем файлы игры…")) << checked.toStdString();
    // (The bar itself narrower, so that the figures keep their room.)
    EXPECT_TRUE(checked.contains(QRegularExpression(R"(\[#+\] 100% · 3 МБ)"))) << checked.toStdString();
    // Its last line is how it ended, not a figure from before the end.
    EXPECT_EQ(screenOf(verify.output).value(screenOf(verify.output).size() - 1), "Готово к игре") << checked.toStdString();
    checked.remove(QRegularExpression("\033\\[\\d*[A-Z]"));
    for (const QString& piece : checked.split(QRegularExpression("[\r\n]"))) EXPECT_LT(piece.size(), 40) << piece.toStdString();

    // Not a terminal: the lines only, no bar.
    const Outcome piped = launch(nginx.url(), {"--verify"});
    EXPECT_EQ(piped.code, 0);
    EXPECT_FALSE(piped.lines.join('\n').contains("[#")) << piped.lines.join('\n').toStdString();

    // The launcher's own speed cap, from a server that does not limit: the
    // bar shows the cap beside the speed it holds the install to.
    host::removeQuietly(env.root());
    Nginx fast(srv());
    ASSERT_TRUE(fast.running());
    const TerminalRun capped =
        runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless", "--limit-rate", "1M"}, {{"KORVEX_UPDATE_URL", fast.url().toString()}});
    EXPECT_EQ(capped.exitCode, 0);
    const QString cappedOut = QString::fromUtf8(capped.output);
    static const QRegularExpression held(R"( · (0,9|1,0|1,1) МБ/с \(предел 1 МБ/с\) · осталось \d+:\d\d)");
    EXPECT_TRUE(held.match(cappedOut).hasMatch()) << cappedOut.toStdString();
    EXPECT_GE(capped.seconds, 2.5);
}

// On a terminal, "p" pauses the download (the live area says "Пауза") and
// "p" again goes on; the game arrives whole and the terminal is put back.
TEST_F(EndToEnd, TerminalKeyPausesAndResumes) {
    const QString b = env.path() + "/builds/slow";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    const QByteArray level = randomBytes(3 << 20, 4);
    writeFile(b + "/data/level.dat", level);
    publishBuild(b, "0.5", 1);
    Nginx nginx(srv(), "limit_rate 1m;");
    ASSERT_TRUE(nginx.running());
    bool pausedSent = false, resumedSent = false;
    const TerminalRun run = runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless"}, {{"KORVEX_UPDATE_URL", nginx.url().toString()}}, 200,
                                          [&](const QByteArray& out) -> QByteArray {
                                              if (!pausedSent && out.contains("МБ из 3 МБ")) {
                                                  pausedSent = true;
                                                  return "p";
                                              }
                                              if (pausedSent && !resumedSent && out.contains("Пауза")) {
                                                  resumedSent = true;
                                                  return "p";
                                              }
                                              return {};
                                          });
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(pausedSent && resumedSent) << run.output.toStdString();
    EXPECT_EQ(readFile(bundle() + "/data/level.dat"), level);
    EXPECT_EQ(screenOf(run.output).last(), "Готово к игре");
    EXPECT_FALSE(run.output.contains("Повтор")) << run.output.toStdString();
}

// Text from a record or a server is shown with its control characters as
// visible escapes: on a terminal no title, clipboard, screen or line of ours
// can be changed through it, and a log gets the same escapes.
TEST_F(EndToEnd, PrinterShowsControlCharactersAsEscapes) {
    struct Case {
        const char* why;
        QByteArray json;  // the path as JSON text in the record
        QString shown;    // how the line shows it
    } cases[] = {
        {"title change and bell", R"(a\u001b]0;owned\u0007b)", R"(a\x1b]0;owned\x07b)"},
        {"clipboard write", R"(c\u001b]52;c;b3duZWQ=\u0007)", R"(c\x1b]52;c;b3duZWQ=\x07)"},
        {"screen clear", R"(d\u001b[2J\u001b[H)", R"(d\x1b[2J\x1b[H)"},
        {"line rewrite", R"(e\rГотово к игре)", R"(e\x0dГотово к игре)"},
        {"C1 control sequence introducer", R"(f\u009b2J)", R"(f\u009b2J)"},
        {"right-to-left override", R"(g\u202etxt.exe)", R"(g\u202etxt.exe)"},
    };
    QList<QByteArray> files;
    for (const Case& c : cases) files.append(R"({"p":")" + c.json + R"(","s":1,"h":")" + QByteArray(64, 'a') + "\"}");
    writeFile(env.root() + "/installed.json",
              R"({"version":"1","build":1,"app":"Game.app","files":[)" + files.join(',') + "]}");
    QDir().mkpath(bundle());
    const QMap<QString, QString> vars{{"KORVEX_UPDATE_URL", closedPort().toString()},
                                      {"XDG_DATA_HOME", env.data()}, {"HOME", env.path()}, {"TMPDIR", env.tmp()}};

    const TerminalRun terminal = runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless", "--verify"}, vars);
    const Outcome piped = runHeadless(closedPort(), {"--verify"});
    EXPECT_EQ(terminal.exitCode, 2);
    EXPECT_EQ(piped.code, 2);
    const QStringList screen = screenOf(terminal.output);
    for (const Case& c : cases) {
        const QString line = "Нет файла: " + c.shown;
        EXPECT_TRUE(piped.lines.contains(line)) << c.why << "\n" << piped.lines.join('\n').toStdString();
        EXPECT_TRUE(screen.contains(line)) << c.why << "\n" << screen.join('\n').toStdString();
    }
    // The exact bytes: none of what the record carried reaches either stream
    // (the terminal's own redraws use only ESC [ K and ESC [ 1 A).
    const QByteArray pipedBytes = piped.lines.join('\n').toUtf8();
    for (const QByteArray& raw : {QByteArray("\x1b]"), QByteArray("\x07"), QByteArray("\x1b[2J"), QByteArray("\x1b[H"),
                                  QByteArray("\xc2\x9b"), QByteArray("\xe2\x80\xae")}) {
        EXPECT_FALSE(terminal.output.contains(raw)) << raw.toHex().toStdString();
        EXPECT_FALSE(pipedBytes.contains(raw)) << raw.toHex().toStdString();
    }
    EXPECT_FALSE(terminal.output.contains("\rГотово"));
}

// The launcher's command line, row by row: what it prints and how it exits.
struct CommandLineCase {
    const char* why;
    QStringList args;
    QMap<QString, QString> vars;  // beside a server that does not answer
    int code;
    QByteArray out = {};  // a part of standard output
    QByteArray err = {};  // a part of standard error
    int errLines = -1;    // the lines of standard error, when that matters
};

TEST_F(EndToEnd, CommandLine) {
    const QByteArray version = QByteArray::number(KORVEX_LAUNCHER_VERSION) + "\n";
    const QByteArray unreachable = "Не удалось связаться";
    const CommandLineCase cases[] = {
        {"no display and no --headless: one line says what to use", {}, {}, 1, {}, "--headless", 1},
        {"the version, alone on its line", {"--version"}, {}, 0, version},
        {"help names the options", {"--help"}, {}, 0, "--headless"},
        // Qt's own options are Qt's: taken by the window's application,
        // accepted without one; ours are still checked.
        {"Qt's platform option before ours", {"-platform", "offscreen", "--headless"}, {}, 1, unreachable},
        {"Qt's session options after ours", {"--headless", "-session", "abc", "-reverse"}, {}, 1, unreachable},
        {"an option of nobody's", {"--headless", "--bogus"}, {}, 64},
        // A speed cap that cannot be read is refused, naming where it came
        // from; the option wins over the environment.
        {"a cap the option cannot give", {"--headless", "--limit-rate", "5X"}, {}, 64, {}, "--limit-rate"},
        {"a cap the environment cannot give", {"--headless"}, {{"KORVEX_LIMIT_RATE", "fast"}}, 64, {}, "KORVEX_LIMIT_RATE"},
        {"the option over the environment", {"--headless", "--limit-rate=1M"}, {{"KORVEX_LIMIT_RATE", "fast"}}, 1, unreachable},
    };
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KORVEX_LIMIT_RATE"}) e.remove(name);
    e.insert("KORVEX_UPDATE_URL", closedPort().toString());
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.why);
        QProcess p;
        QProcessEnvironment vars = e;
        for (auto it = c.vars.cbegin(); it != c.vars.cend(); ++it) vars.insert(it.key(), it.value());
        p.setProcessEnvironment(vars);
        p.start(KORVEX_LAUNCHER_BIN, c.args);
        p.waitForFinished();
        const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
        EXPECT_EQ(p.exitCode(), c.code) << err.toStdString();
        EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
        EXPECT_TRUE(err.contains(c.err)) << err.toStdString();
        if (c.errLines >= 0) {
            EXPECT_EQ(err.count('\n'), c.errLines) << err.toStdString();
        }
    }
    EXPECT_EQ([&] {
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(KORVEX_LAUNCHER_BIN, {"--version"});
        p.waitForFinished();
        return p.readAllStandardOutput();
    }(), version);

    QProcess p;
    p.setProcessEnvironment(e);
    // A window on the platform named: it opens (and keeps running) instead of
    // being refused.
    p.start(KORVEX_LAUNCHER_BIN, {"-platform", "offscreen"});
    EXPECT_FALSE(p.waitForFinished(1500)) << p.readAllStandardError().toStdString();
    p.kill();
    p.waitForFinished();
}

// A large pak with scattered edits and an insertion, small files changed,
// removed and added.
struct Builds {
    QString oldB, newB;
};

Builds makeBuilds(const QString& root, qsizetype pakSize) {
    Builds b{root + "/old", root + "/new"};
    QByteArray pak = randomBytes(pakSize, 21);
    writeFile(b.oldB + "/AppRun", "#!/bin/sh\necho old\n", true);
    writeFile(b.oldB + "/data/game.pak", pak);
    for (int i = 0; i < 40; ++i) writeFile(b.oldB + QStringLiteral("/data/small/%1.txt").arg(i), randomBytes(1000 + i, static_cast<quint32>(i)));
    QRandomGenerator rng(5);
    for (int i = 0; i < 8; ++i) pak.replace(rng.bounded(pakSize - 4096), 4096, randomBytes(4096, 100 + static_cast<quint32>(i)));
    pak.insert(pakSize / 3, randomBytes(100 * 1024, 200));
    writeFile(b.newB + "/AppRun", "#!/bin/sh\necho new\n", true);
    writeFile(b.newB + "/data/game.pak", pak);
    for (int i = 0; i < 40; ++i) {
        if (i == 3) continue;  // removed
        const QByteArray content = i % 10 == 0 ? randomBytes(999, 500 + static_cast<quint32>(i))
                                               : randomBytes(1000 + i, static_cast<quint32>(i));
        writeFile(b.newB + QStringLiteral("/data/small/%1.txt").arg(i), content);
    }
    writeFile(b.newB + "/data/added.txt", "new file");
    return b;
}

// Bytes an update must fetch: the chunks and whole files the installed build lacks.
qint64 lackingBytes(const Manifest& old, const Manifest& next) {
    QHash<QString, const ManifestFile*> byPath;
    QSet<QString> digests;
    for (const ManifestFile& f : old.files) {
        byPath.insert(f.p, &f);
        digests.insert(f.h);
    }
    qint64 sum = 0;
    for (const ManifestFile& f : next.files) {
        const ManifestFile* was = byPath.value(f.p);
        if (was && was->h == f.h) continue;
        if (f.c && !f.c->isEmpty()) {
            QSet<QString> local;
            if (was && was->c)
                for (const Chunk& c : *was->c) local.insert(c.h);
            for (const Chunk& c : *f.c)
                if (!local.contains(c.h)) sum += c.s;
        } else if (!digests.contains(f.h)) {
            sum += f.s;
        }
    }
    return sum;
}

qint64 fileBytes(const Nginx& nginx) {
    qint64 sum = 0;
    for (const QString& line : nginx.requests())
        if (line.startsWith("/files/")) sum += line.section(' ', 2, 2).toLongLong();
    return sum;
}

TEST_F(EndToEnd, UpdateFetchesExactlyWhatIsLacking) {
    const Builds b = makeBuilds(env.path() + "/builds", 30'000'000);
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    // The objects only: the rule of what is lacking, as a launcher without forms fetches it.
    const Manifest old = publishBuild(b.oldB, "1.0", 1, std::nullopt, false);
    ASSERT_EQ(launch(nginx.url()).code, 0);
    EXPECT_EQ(treeOf(bundle()), treeOf(b.oldB));
    EXPECT_EQ(fileBytes(nginx), 30'000'000 + 40 * 1000 + 780 + 19);  // every object once

    const Manifest next = publishBuild(b.newB, "1.1", 2, std::nullopt, false);
    const qint64 before = fileBytes(nginx);
    const Outcome o = launch(nginx.url());
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.contains("Скачиваем обновление 1.1 (сборка 2)…"));
    EXPECT_EQ(treeOf(bundle()), treeOf(b.newB));
    const qint64 fetched = fileBytes(nginx) - before;
    EXPECT_EQ(fetched, lackingBytes(old, next));
    EXPECT_LT(fetched, 15'000'000);  // nine touched chunks of about a mebibyte each, not the whole pak
    EXPECT_EQ(readFile(env.root() + "/installed.json"), readFile(srv() + "/manifest.json"));
}

TEST_F(EndToEnd, KilledAtAnyMomentLeavesAWholeRecordAndRecovers) {
    const Builds b = makeBuilds(env.path() + "/builds", 40'000'000);
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    const QString oldServer = env.path() + "/srv-old";
    publishBuild(b.oldB, "1.0", 1);
    ASSERT_EQ(launch(nginx.url()).code, 0);
    const QByteArray oldRecord = readFile(env.root() + "/installed.json");
    const QString snapshot = env.path() + "/snapshot";
    ASSERT_EQ(QProcess::execute("cp", {"-a", env.root(), snapshot}), 0);

    publishBuild(b.newB, "1.1", 2);
    const QByteArray newRecord = readFile(srv() + "/manifest.json");
    auto restore = [&] {
        host::removeQuietly(env.root());
        QProcess::execute("cp", {"-a", snapshot, env.root()});
    };
    // How long one whole update takes here.
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(launch(nginx.url()).code, 0);
    const qint64 duration = std::max<qint64>(clock.elapsed(), 50);
    restore();

    QRandomGenerator rng(77);
    int completed = 0;
    for (int i = 0; i < 16; ++i) {
        QProcess p;
        startLauncher(nginx.url(), p);
        QThread::msleep(static_cast<unsigned long>(rng.bounded(static_cast<int>(duration * 12 / 10) + 1)));
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        p.waitForFinished(10000);
        const QByteArray record = readFile(env.root() + "/installed.json");
        ASSERT_TRUE(record == oldRecord || record == newRecord) << "torn record after kill " << i;
        if (record == newRecord) {
            ++completed;
            restore();
        }
    }
    // Leave the last kill's state as it is: a rerun must finish the job.
    QProcess p;
    startLauncher(nginx.url(), p);
    QThread::msleep(static_cast<unsigned long>(duration / 2));
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    p.waitForFinished(10000);
    const Outcome o = launch(nginx.url());
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(b.newB));
    EXPECT_EQ(readFile(env.root() + "/installed.json"), newRecord);
    RecordProperty("kills_after_completion", completed);
}

// Through a link with a long round trip, several requests go out at once
// (the proxy sees several connections open together), every object is still
// fetched exactly once, and the install finishes.
TEST_F(EndToEnd, SlowLinkKeepsSeveralRequestsInFlight) {
    const QString b = env.path() + "/builds/many";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    for (int i = 0; i < 40; ++i) writeFile(b + QStringLiteral("/data/%1.bin").arg(i), randomBytes(2048, static_cast<quint32>(i)));
    writeFile(b + "/data/game.pak", randomBytes(9'000'000, 99));
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    const Manifest m = publishBuild(b, "1", 1);

    QProcess proxy;
    const QString stats = env.path() + "/proxy.stats";
    proxy.start(KORVEX_LATENCY_PROXY, {QString::number(nginx.url().port()), "25", stats});
    ASSERT_TRUE(proxy.waitForReadyRead(5000));
    const int port = proxy.readLine().trimmed().toInt();
    const Outcome o = launch(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    proxy.kill();
    proxy.waitForFinished();
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(b));
    const int most = QString::fromUtf8(readFile(stats)).section(' ', 3, 3).toInt();
    EXPECT_GE(most, 4) << readFile(stats).toStdString();
    qint64 objects = 0;
    for (const ManifestFile& f : m.files) {
        if (!f.c) {
            objects += f.s;
            continue;
        }
        for (const Chunk& c : *f.c) objects += c.s;
    }
    EXPECT_EQ(fileBytes(nginx), objects);  // every object once
}

// Killed at a quarter, half and nine tenths of the bytes, a fresh install
// resumes: what reached the launcher is not fetched again. What the server
// had pushed into the connections' buffers but the launcher never read is
// lost with the process: a few MiB a connection on loopback, hence the slack.
TEST_F(EndToEnd, KilledInstallResumesWithoutFetchingTwice) {
    const QString b = env.path() + "/builds/big";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/game.pak", randomBytes(120'000'000, 7));
    writeFile(b + "/data/movie.bin", randomBytes(30'000'000, 8));  // whole, continued with Range
    for (int i = 0; i < 20; ++i) writeFile(b + QStringLiteral("/data/%1.txt").arg(i), randomBytes(20'000, static_cast<quint32>(i)));
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    publish::Options o = releaseOf(b, srv(), 1, "1");
    o.chunkFrom = 64 << 20;  // the pak in chunks, the movie whole
    o.app = "Game.app";
    const Manifest m = publishRelease(o);
    qint64 build = 0;
    for (const ManifestFile& f : m.files) build += f.s;
    // What arrives is stored as it arrives; what comes twice is what the
    // server had sent into the sockets but the launcher had not read yet when
    // it was killed, and what a disk too busy to keep up was not given. On a
    // quiet machine that is a few MB; a loaded one (tests side by side) more.
    // Without resuming, a quarter alone (37 MB) is past it.
    const qint64 slack = 32 << 20;

    for (const double share : {0.25, 0.5, 0.9}) {
        SCOPED_TRACE(share);
        host::removeQuietly(env.root());
        const qint64 before = fileBytes(nginx);
        QProcess p;
        startLauncher(nginx.url(), p);
        spinUntil([&] { return fileBytes(nginx) - before >= share * build || p.state() == QProcess::NotRunning; },
                  std::chrono::seconds(120));
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        p.waitForFinished(10000);
        const Outcome again = launch(nginx.url());
        ASSERT_EQ(again.code, 0) << again.lines.join('\n').toStdString();
        EXPECT_EQ(treeOf(bundle()), treeOf(b));
        const qint64 extra = fileBytes(nginx) - before - build;
        EXPECT_LE(extra, slack);
        RecordProperty(QStringLiteral("served_beyond_the_build_after_kill_at_%1").arg(share).toStdString(),
                       static_cast<int>(extra));
    }
}

// Signing off, as the Parts have it, a channel is only where its manifest
// is: KORVEX_CHANNEL=beta takes channels/beta/manifest.json, and back on
// stable the lower build installs as an update, said as a switch.
TEST_F(EndToEnd, FollowsTheChannelItIsGiven) {
    const QString b = env.path() + "/builds/channels";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/which", "stable");
    QDir().mkpath(srv());
    publishBuild(b, "1.5", 5);
    writeFile(b + "/data/which", "beta");
    publish::Options o;
    o.bundleDir = b;
    o.outDir = srv();
    o.version = "1.7-beta";
    o.build = 7;
    o.app = "Game.app";
    o.channel = "beta";
    publishRelease(o);
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    Outcome run = runHeadless(nginx.url(), {}, {{"KORVEX_CHANNEL", "beta"}});
    EXPECT_EQ(run.code, 0) << run.lines.join('\n').toStdString();
    EXPECT_EQ(readFile(bundle() + "/data/which"), "beta");
    run = runHeadless(nginx.url(), {}, {{"KORVEX_CHANNEL", "stable"}});
    EXPECT_EQ(run.code, 0) << run.lines.join('\n').toStdString();
    EXPECT_EQ(readFile(bundle() + "/data/which"), "stable");
    EXPECT_TRUE(run.lines.contains("Переходим на канал «stable»: версия 1.5 (сборка 5)…")) << run.lines.join('\n').toStdString();
    run = runHeadless(nginx.url(), {}, {{"KORVEX_CHANNEL", "Бета"}});
    EXPECT_EQ(run.code, 64);
}

// --move-to moves the installed game onto another disk (here the tmpfs of
// /dev/shm) with its figures, then the next update installs through the
// link left in its place; a move into the game itself is refused, exit 1.
TEST_F(EndToEnd, MovesTheGameFromTheTerminal) {
    struct stat here {}, there {};
    const bool otherDisk = ::stat(QFile::encodeName(env.path()).constData(), &here) == 0 &&
                           ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev && ::access("/dev/shm", W_OK) == 0;
    const QString into = otherDisk ? host::createPrivateFolder("/dev/shm", "korvex-e2e-") : env.path() + "/games";
    QDir().mkpath(into);
    const QString b = env.path() + "/builds/moving";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/level.dat", randomBytes(2 << 20, 12));
    QDir().mkpath(srv());
    publishBuild(b, "1", 1);
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    ASSERT_EQ(launch(nginx.url()).code, 0);

    const Outcome refused = launch(nginx.url(), {"--move-to", bundle()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.lines.join('\n').contains("Игра не перемещена: ")) << refused.lines.join('\n').toStdString();

    const Outcome moved = launch(nginx.url(), {"--move-to", into});
    EXPECT_EQ(moved.code, 0) << moved.lines.join('\n').toStdString();
    EXPECT_TRUE(moved.lines.contains("Перемещаем игру…")) << moved.lines.join('\n').toStdString();
    if (otherDisk) {
        EXPECT_TRUE(moved.lines.contains("Проверяем копию: 2 МБ из 2 МБ")) << moved.lines.join('\n').toStdString();
    }
    EXPECT_TRUE(moved.lines.contains("Игра перемещена в «" + into + "/Tessaravell».")) << moved.lines.join('\n').toStdString();
    EXPECT_EQ(QFileInfo(env.root() + "/game").symLinkTarget(), into + "/Tessaravell");

    writeFile(b + "/data/level.dat", randomBytes(2 << 20, 13));
    publishBuild(b, "2", 2);
    EXPECT_EQ(launch(nginx.url()).code, 0);
    EXPECT_EQ(readFile(into + "/Tessaravell/Game.app/data/level.dat"), readFile(b + "/data/level.dat"));
    if (otherDisk) host::removeQuietly(into);
}

// --verify finds one byte changed in the middle of the pak and fetches no
// more than the chunks around it.
// A delta update takes most of its bytes from the installed copy: the bar
// and its amount count what comes over the network (a chunk and a new file,
// not the 26 MB of the changed files), and its speed is the network's, held
// here by the server to 1 MB/s.
TEST_F(EndToEnd, TerminalSaysWhatADeltaUpdateFetched) {
    const QString b = env.path() + "/builds/delta";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    QByteArray pak = randomBytes(24 << 20, 5);
    writeFile(b + "/data/game.pak", pak);
    QDir().mkpath(srv());
    publishBuild(b, "1", 1);
    Nginx nginx(srv(), "limit_rate 1m;");
    ASSERT_TRUE(nginx.running());
    ASSERT_EQ(launch(nginx.url()).code, 0);
    pak[12 << 20] = static_cast<char>(pak[12 << 20] ^ 1);
    writeFile(b + "/data/game.pak", pak);
    writeFile(b + "/data/new.dat", randomBytes(2 << 20, 6));
    publishBuild(b, "2", 2);
    const TerminalRun run = runInTerminal(KORVEX_LAUNCHER_BIN, {"--headless"}, {{"KORVEX_UPDATE_URL", nginx.url().toString()}});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QString out = QString::fromUtf8(run.output);
    static const QRegularExpression network(R"(\] +\d+% · \d+ МБ из [23] МБ · \d,\d МБ/с)");
    EXPECT_TRUE(network.match(out).hasMatch()) << out.toStdString();
    EXPECT_FALSE(out.contains("из 26 МБ")) << out.toStdString();
    // The copying from the installed copy, far faster, is never shown as speed.
    static const QRegularExpression fast(R"( \d\d+ МБ/с)");
    EXPECT_FALSE(fast.match(out).hasMatch()) << out.toStdString();
    EXPECT_EQ(readFile(bundle() + "/data/game.pak"), pak);
}

// A program that lost the right to be run would fail every start: the check
// gives it back where it stands, without a download, and says so.
TEST_F(EndToEnd, VerifyGivesBackTheRightToRun) {
    const QString b = env.path() + "/builds/run";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/level.dat", randomBytes(10'000, 3));
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    publishBuild(b, "1", 1);
    ASSERT_EQ(launch(nginx.url()).code, 0);
    QFile(bundle() + "/AppRun").setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const qint64 before = fileBytes(nginx);
    const Outcome o = launch(nginx.url(), {"--verify"});
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.contains("Восстановлено файлов: 1.")) << o.lines.join('\n').toStdString();
    // The check comes first, then the look for updates, each said once.
    EXPECT_EQ(o.lines.value(0), "Проверяем файлы игры…") << o.lines.join('\n').toStdString();
    EXPECT_EQ(o.lines.count("Проверяем обновления…"), 1) << o.lines.join('\n').toStdString();
    EXPECT_FALSE(o.lines.contains("Все файлы в порядке.")) << o.lines.join('\n').toStdString();
    EXPECT_EQ(o.lines.last(), "Готово к игре");
    EXPECT_TRUE(QFileInfo(bundle() + "/AppRun").permissions() & QFile::ExeOwner);
    EXPECT_EQ(fileBytes(nginx), before);
}

TEST_F(EndToEnd, VerifyRepairsADamagedPakThroughItsChunks) {
    const QString b = env.path() + "/builds/pak";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    const QByteArray pak = randomBytes(30'000'000, 9);
    writeFile(b + "/data/game.pak", pak);
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    publishBuild(b, "1", 1);
    ASSERT_EQ(launch(nginx.url()).code, 0);
    QByteArray damaged = pak;
    damaged[15'000'000] = static_cast<char>(damaged[15'000'000] ^ 0x40);
    writeFile(bundle() + "/data/game.pak", damaged);

    const qint64 before = fileBytes(nginx);
    const Outcome o = launch(nginx.url(), {"--verify"});
    EXPECT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.contains("Проверяем файлы игры…"));
    EXPECT_TRUE(o.lines.contains("Файл повреждён: data/game.pak")) << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.contains("Восстановлено файлов: 1.")) << o.lines.join('\n').toStdString();
    EXPECT_EQ(o.lines.last(), "Готово к игре");
    EXPECT_TRUE(readFile(bundle() + "/data/game.pak") == pak);
    const qint64 fetched = fileBytes(nginx) - before;
    EXPECT_GT(fetched, 0);
    EXPECT_LE(fetched, 2 * (4 << 20));
    RecordProperty("repair_bytes", static_cast<int>(fetched));

    // A sound game: checked, named nothing, fetched nothing.
    const qint64 after = fileBytes(nginx);
    const Outcome sound = launch(nginx.url(), {"--verify"});
    EXPECT_EQ(sound.code, 0);
    EXPECT_FALSE(sound.lines.join('\n').contains("повреждён"));
    EXPECT_EQ(fileBytes(nginx), after);
}

// A data folder on a small file system: the run says what it needs and what
// there is before it fetches anything but the manifest.
TEST_F(EndToEnd, TooLittleDiskIsSaidBeforeAnythingIsFetched) {
    const QString small = env.path() + "/small";
    QDir().mkpath(small);
    if (::geteuid() != 0 || QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64m", "tmpfs", small}) != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const QString b = env.path() + "/builds/large";
    writeFile(b + "/AppRun", "#!/bin/sh\n", true);
    writeFile(b + "/data/game.pak", randomBytes(200 << 20, 10));
    QDir().mkpath(srv());
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    publishBuild(b, "1", 1);
    const Outcome o = runHeadless(nginx.url(), {}, {{"XDG_DATA_HOME", small}});
    const QStringList& lines = o.lines;
    QProcess::execute("umount", {small});
    EXPECT_EQ(o.code, 1);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(QRegularExpression("^Недостаточно места на диске: нужно \\d+ МБ, свободно \\d+ МБ\\.$").match(lines.last()).hasMatch())
        << lines.join('\n').toStdString();
    EXPECT_EQ(fileBytes(nginx), 0);
    EXPECT_EQ(nginx.requests().size(), 1);  // the manifest
}

}  // namespace
