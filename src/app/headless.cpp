#include "app/headless.h"

#include "engine/updater.h"
#include "host/process.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace korvex {
namespace {

class Printer {
public:
    explicit Printer(Updater& u) : u_(u), terminal_(::isatty(STDERR_FILENO) == 1) {}

    void redraw() {
        try {
            draw();
        } catch (...) {
            // Out of memory for a line of text: the next change draws again.
        }
    }

    // A line of its own, between the status and detail lines.
    void say(const QString& text) { line(text); }

private:
    void draw() {
        if (u_.status() != status_) {
            status_ = u_.status();
            line(status_);
        }
        if (u_.detail() != detail_) {
            detail_ = u_.detail();
            if (!detail_.isEmpty()) line(detail_);
        }
        if (terminal_ && u_.phase() == Phase::downloading) {
            const int width = 40;
            const int filled = std::clamp(static_cast<int>(u_.progress() * width), 0, width);
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), static_cast<int>(u_.progress() * 100));
            std::fflush(stderr);
            barShown_ = true;
        }
    }

    void line(const QString& text) {
        if (barShown_) {
            std::fputs("\r\033[K", stderr);
            barShown_ = false;
        }
        std::fputs(text.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    Updater& u_;
    bool terminal_;
    bool barShown_ = false;
    QString status_;
    QString detail_;
};

int exitCodeFor(Phase phase) {
    switch (phase) {
    case Phase::ready: return 0;
    case Phase::offline: return 2;
    default: return 1;
    }
}

}  // namespace

int runHeadless(Updater& updater, bool play, bool verify, const QStringList& arguments) {
    Printer printer(updater);
    // Each damaged or missing file on a line of its own.
    QObject::connect(&updater, &Updater::damagedFile, &updater, [&](const QString& path, bool missing) {
        printer.redraw();
        printer.say((missing ? QStringLiteral("Нет файла: ") : QStringLiteral("Файл повреждён: ")) + path);
    });
    // A new launcher takes over this very process, its streams and arguments,
    // so that what it prints and its exit code are what the caller sees.
    updater.setHandOver([&](const QString& bundle) {
        printer.redraw();
        std::fflush(stdout);
        std::fflush(stderr);
        const QString error = host::execBundle(bundle, arguments);
        std::fprintf(stderr, "korvex-launcher: новый лаунчер не запустился: %s\n", error.toUtf8().constData());
    });
    // The signal fires before a value is stored: draw on the next turn.
    QObject::connect(&updater, &Updater::changed, &updater, [&] { printer.redraw(); }, Qt::QueuedConnection);
    printer.redraw();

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

    if (verify) updater.startVerify();
    else updater.start();
    const int loop = QCoreApplication::exec();
    printer.redraw();
    // Quitting on request means the game or a new launcher has started.
    if (quitRequested) return 0;
    return loop == 0 ? code : loop;
}

}  // namespace korvex
