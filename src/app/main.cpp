// korvex-launcher: the Tessaravell launcher and updater.
#include "app/desktop_integration.h"
#include "app/headless.h"
#include "app/launcher_app.h"
#include "app/translations.h"
#include "engine/bundle.h"
#include "engine/texts.h"
#include "model/player_settings.h"
#include "engine/updater.h"
#include "host/allocator.h"
#include "model/rate_limit.h"
#include "model/settings.h"
#include "model/visible_text.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Compares the raw arguments whole, before any parser exists, so "--limit-rate=5M" would not match
// the name "--limit-rate". The scan starts at 1 to leave out the program's name.
bool given(int argc, char** argv, std::initializer_list<const char*> names) {
    for (int i = 1; i < argc; ++i)
        for (const char* name : names)
            if (!std::strcmp(argv[i], name)) return true;
    return false;
}

// Where a window could go: a display, or a platform named on the command line.
bool hasDisplay(int argc, char** argv) {
    // A variable that is set but empty counts as unset, here and for the two displays below. A
    // named platform is enough by itself, since one such as offscreen needs no display.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    if (given(argc, argv, {"-platform", "--platform"})) return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// Qt's own options: a window's application takes them before ours are
// parsed; without a window they are accepted and have nothing to do.
void acceptQtOptions(QCommandLineParser& parser) {
    // These are declared with a value, so the parser takes the next argument along with the name.
    // In "-style fusion", the word "fusion" would otherwise be left as a positional argument and
    // main would refuse the run with code 64.
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                             "qwindowtitle", "qwindowicon", "session", "display", "style", "stylesheet", "geometry"}) {
        QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    // Flags without a value: what follows one of these is parsed as an argument of its own.
    for (const char* name : {"reverse", "nograb", "dograb", "widgetcount", "sync"}) {
        QCommandLineOption o(QString::fromLatin1(name));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
}

// AppRun may have put the bundle's C++ runtime on the library path; once this
// process has started, what it starts gets the player's own value back.
void restoreLibraryPath() {
    const char* outer = std::getenv("KORVEX_OUTER_LD_LIBRARY_PATH");
    if (!outer) return;
    // The prefix tells a value that was set, even to nothing, from one that was not.
    // "set:/opt/lib" restores "/opt/lib", a bare "set:" restores an empty value, and anything else
    // removes the variable. The marker is then removed too, so child processes do not inherit it.
    if (std::strncmp(outer, "set:", 4) == 0) ::setenv("LD_LIBRARY_PATH", outer + 4, 1);
    else ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("KORVEX_OUTER_LD_LIBRARY_PATH");
}

// The speed cap: the option, else the environment (0: none); nothing, said
// why, when it is not understood.
std::optional<qint64> speedCap(const QCommandLineParser& parser, const QCommandLineOption& limitRate) {
    const bool fromOption = parser.isSet(limitRate);
    const QString text = fromOption ? parser.value(limitRate) : qEnvironmentVariable("KORVEX_LIMIT_RATE");
    if (!fromOption && text.isEmpty()) return 0;
    const auto rate = korvex::parseRateLimit(text);
    if (!rate) {
        const QString where = QLatin1String(fromOption ? "--limit-rate" : "KORVEX_LIMIT_RATE");
        std::fprintf(stderr, "korvex-launcher: %s\n",
                     korvex::texts::rateNotUnderstood(where, korvex::visibleText(text)).toUtf8().constData());
        return std::nullopt;
    }
    return *rate;
}

}  // namespace

int main(int argc, char** argv) {
    korvex::host::reuseLargeBuffers();
    restoreLibraryPath();
    // A window needs a display; headless runs, --help and --version never do.
    const bool window = !given(argc, argv, {"--headless", "--help", "-h", "--version"});
    if (window && !hasDisplay(argc, argv)) {
        std::fprintf(stderr, "korvex-launcher: %s\n", korvex::texts::noDisplay.toUtf8().constData());
        return 1;
    }
    // Qt takes its own options when the application object is made.
    std::unique_ptr<QCoreApplication> app =
        window ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    korvex::installRussianTranslations(*app);

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption headless(QStringLiteral("headless")), verify(QStringLiteral("verify")),
        play(QStringLiteral("play")), version(QStringLiteral("version")),
        help(QStringList{QStringLiteral("help"), QStringLiteral("h")}),
        limitRate(QStringLiteral("limit-rate"), QString(), QStringLiteral("rate")),
        moveTo(QStringLiteral("move-to"), QString(), QStringLiteral("folder"));
    parser.addOptions({headless, verify, play, version, help, limitRate, moveTo});
    acceptQtOptions(parser);
    if (!parser.parse(app->arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString what = parser.errorText().isEmpty()
                                 ? korvex::texts::extraArgument(parser.positionalArguments().value(0))
                                 : parser.errorText();
        std::fprintf(stderr, "korvex-launcher: %s\n\n%s", what.toUtf8().constData(), korvex::texts::launcherUsage);
        return 64;
    }
    if (parser.isSet(help)) {
        std::fputs(korvex::texts::launcherUsage, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%lld\n", static_cast<long long>(korvex::launcherVersion));
        return 0;
    }
    if ((parser.isSet(play) || parser.isSet(verify) || parser.isSet(moveTo)) && !parser.isSet(headless)) {
        std::fprintf(stderr, "korvex-launcher: %s\n", korvex::texts::playVerifyNeedHeadless.toUtf8().constData());
        return 64;
    }

    const std::optional<qint64> rateLimit = speedCap(parser, limitRate);
    if (!rateLimit) return 64;
    // The channel, for this process, over the player's choice.
    const QString channel = qEnvironmentVariable("KORVEX_CHANNEL");
    if (!channel.isEmpty() && !korvex::isChannelName(channel)) {
        std::fprintf(stderr, "korvex-launcher: %s\n", korvex::texts::badChannel(korvex::visibleText(channel)).toUtf8().constData());
        return 64;
    }

    // Started from a bundle: the bundle, wherever it now is, in the menu.
    if (const auto bundle = korvex::launcherBundleOf(QCoreApplication::applicationFilePath())) {
        const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (const auto problem = korvex::integrateWithDesktop(*bundle, dataHome))
            std::fprintf(stderr, "korvex-launcher: %s\n", korvex::texts::notInMenu(korvex::visibleText(*problem)).toUtf8().constData());
    }

    if (parser.isSet(headless)) {
        korvex::Updater updater;
        updater.http().setRateLimit(*rateLimit);
        if (!channel.isEmpty()) updater.setChannel(channel);
        // The same arguments for a new launcher that takes this process over.
        QStringList arguments;
        for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
        if (parser.isSet(moveTo)) return korvex::moveHeadless(updater, parser.value(moveTo));
        return korvex::runHeadless(updater, parser.isSet(play), parser.isSet(verify), arguments);
    }
    QGuiApplication::setDesktopFileName(QStringLiteral("korvex"));
    korvex::LauncherApp launcher;
    launcher.updater().http().setRateLimit(*rateLimit);
    if (!channel.isEmpty()) launcher.updater().setChannel(channel);
    launcher.openWindow();
    return app->exec();
}
