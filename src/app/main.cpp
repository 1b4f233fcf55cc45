// korvex-launcher: the Tessaravell launcher and updater.
#include "app/headless.h"
#include "app/launcher_app.h"
#include "engine/updater.h"
#include "model/settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char* usage =
    "Usage: korvex-launcher [--headless [--verify] [--play]] [--version] [--help]\n"
    "\n"
    "Keeps Tessaravell up to date and starts it.\n"
    "\n"
    "  (no option)   open the launcher window\n"
    "  --headless    run one update without a window; prints each status line.\n"
    "                Exit code: 0 ready, 2 offline (server unreachable, an\n"
    "                installed game can be played), 1 failed\n"
    "  --verify      with --headless: first check every installed file by its\n"
    "                digest (damaged and missing files are named, one a line);\n"
    "                the update then fetches them again\n"
    "  --play        with --headless: start the game after a run that ends ready\n"
    "                or offline; exit 0 once it has started, 1 if it did not\n"
    "  --version     print the launcher's version\n"
    "  --help        show this text\n"
    "\n"
    "Environment: KORVEX_UPDATE_URL replaces the update server's address.\n";

bool hasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    bool play = false;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!std::strcmp(a, "--version")) {
            std::printf("%lld\n", static_cast<long long>(korvex::launcherVersion));
            return 0;
        }
        if (!std::strcmp(a, "--headless")) headless = true;
        else if (!std::strcmp(a, "--play")) play = true;
        else if (!std::strcmp(a, "--verify")) verify = true;
        else {
            std::fprintf(stderr, "korvex-launcher: unknown option %s\n\n%s", a, usage);
            return 64;
        }
    }
    if ((play || verify) && !headless) {
        std::fprintf(stderr, "korvex-launcher: --play and --verify go with --headless\n");
        return 64;
    }

    if (headless) {
        QCoreApplication app(argc, argv);
        korvex::Updater updater;
        QStringList arguments;
        for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
        return korvex::runHeadless(updater, play, verify, arguments);
    }
    if (!hasDisplay()) {
        std::fprintf(stderr, "korvex-launcher: no display to open the window on; use --headless to update without one\n");
        return 1;
    }
    QApplication app(argc, argv);
    korvex::LauncherApp launcher;
    launcher.openWindow();
    return app.exec();
}
