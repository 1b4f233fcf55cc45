#include "app/headless.h"

#include "app/printer.h"
#include "app/terminal_keys.h"
#include "engine/texts.h"
#include "engine/updater.h"
#include "host/process.h"
#include "model/visible_text.h"

#include <QCoreApplication>

#include <cstdio>

namespace korvex {
namespace {

int exitCodeFor(Phase phase) {
    switch (phase) {
    case Phase::ready: return 0;
    case Phase::offline: return 2;
    default: return 1;
    }
}

}  // namespace

int runHeadless(Updater& updater, bool play, bool verify, const QStringList& arguments) {
    updater.setHeadless(true);
    Printer printer(updater);
    // On a terminal, "p" or Space pauses the download and goes on again.
    TerminalKeys keys([&] {
        if (updater.isPaused()) updater.resume();
        else updater.pause();
    });
    // Each damaged or missing file on a line of its own.
    QObject::connect(&updater, &Updater::damagedFile, &updater, [&](const QString& path, bool missing) {
        printer.redraw();
        printer.say(missing ? texts::missingFile(path) : texts::damagedFile(path));
    });
    // Why a launcher update gave up, for whoever reads a log; the game update goes on.
    QObject::connect(&updater, &Updater::selfUpdateFailed, &updater, [](const QString& why) {
        std::fprintf(stderr, "korvex-launcher: %s\n", texts::launcherNotUpdated(visibleText(why)).toUtf8().constData());
    });
        // A new launcher takes over this very process, its streams and arguments,
    // so that what it prints and its exit code are what the caller sees.
    updater.setHandOver([&](const QString& bundle) {
        printer.redraw();
        printer.flush();
        keys.restore();
        std::fflush(stdout);
        std::fflush(stderr);
        const QString error = texts::describe(host::execBundle(bundle, arguments));
        std::fprintf(stderr, "korvex-launcher: %s\n", texts::newLauncherFailed(visibleText(error)).toUtf8().constData());
    });
    // The signal fires before a value is stored: draw on the next turn.
    QObject::connect(&updater, &Updater::changed, &updater, [&] { printer.redraw(); }, Qt::QueuedConnection);

    int code = 1;
    bool quitRequested = false;
    updater.setQuitHandler([&] {
        quitRequested = true;
        QCoreApplication::exit(0);
    });
    QObject::connect(&updater, &Updater::runFinished, &updater, [&] {
        printer.redraw();
        const Phase phase = updater.phase();
        code = exitCodeFor(phase);
        if (play && (phase == Phase::ready || phase == Phase::offline)) {
            updater.play();  // quits on success; on failure the phase turns to ready
            QObject::connect(&updater, &Updater::changed, &updater, [&] {
                if (updater.phase() == Phase::ready) {
                    printer.redraw();
                    code = 1;
                    QCoreApplication::exit(1);
                }
            }, Qt::QueuedConnection);
            return;
        }
        // The run ended without a self-update's restart pending.
        if (!quitRequested) QCoreApplication::exit(code);
    }, Qt::QueuedConnection);

    // (A check says so from its first line.)
    if (verify) updater.startVerify();
    else updater.start();
    printer.redraw();
    const int loop = QCoreApplication::exec();
    printer.redraw();
    // Quitting on request means the game or a new launcher has started.
    if (quitRequested) return 0;
    return loop == 0 ? code : loop;
}

int moveHeadless(Updater& updater, const QString& into) {
    updater.setHeadless(true);
    Printer printer(updater);
    QObject::connect(&updater, &Updater::changed, &updater, [&] { printer.redraw(); }, Qt::QueuedConnection);
    QObject::connect(&updater, &Updater::runFinished, &updater, [&] {
        printer.redraw();
        QCoreApplication::exit(updater.moveFailed() || updater.phase() == Phase::failed ? 1 : 0);
    }, Qt::QueuedConnection);
    updater.startMove(into);
    printer.redraw();
    const int code = QCoreApplication::exec();
    printer.redraw();
    return code;
}

}  // namespace korvex
