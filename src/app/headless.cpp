#include "app/headless.h"

#include "engine/updater.h"
#include "host/process.h"

#include "model/rate.h"
#include "model/visible_text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvex {
namespace {

// Prints each status and detail line. On a terminal, while files are fetched
// or checked, the detail line and a progress bar are redrawn in place instead
// (at most ten times a second), with the amount, the speed and the time left.
class Printer {
public:
    explicit Printer(Updater& u) : u_(u), terminal_(::isatty(STDOUT_FILENO) == 1) {
        clock_.start();
        later_.setSingleShot(true);
        QObject::connect(&later_, &QTimer::timeout, [this] { redraw(); });
    }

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
    static constexpr qint64 drawEveryMs = 100;
    static constexpr int barWidth = 24;

    void draw() {
        const bool live = terminal_ && u_.phase() == Phase::downloading;
        if (!live && liveShown_) {
            // The last detail of the live area stays on the screen as a line.
            const QString last = liveDetail_;
            clearLive();
            if (!last.isEmpty()) line(last);
        }
        if (u_.status() != status_) {
            status_ = u_.status();
            line(status_);
            meter_ = RateMeter();
        }
        if (live) {
            detail_ = u_.detail();
            drawLive();
            return;
        }
        if (u_.detail() != detail_) {
            detail_ = u_.detail();
            if (!detail_.isEmpty()) line(detail_);
        }
    }

    void drawLive() {
        const qint64 now = clock_.elapsed();
        const qint64 total = u_.progressBytes();
        const double progress = std::clamp(u_.progress(), 0.0, 1.0);
        const qint64 done = static_cast<qint64>(progress * static_cast<double>(total));
        meter_.sample(now, done);
        // The end of the work is drawn at once; anything else at the pace.
        const bool end = progress >= 1 && drawnProgress_ < 1;
        if (liveShown_ && now - drawnAt_ < drawEveryMs && !end) {
            if (!later_.isActive()) later_.start(static_cast<int>(drawEveryMs - (now - drawnAt_)));
            return;
        }
        drawnAt_ = now;
        drawnProgress_ = progress;

        const int filled = static_cast<int>(progress * barWidth);
        QString bar = QStringLiteral("[%1%2] %3%")
                          .arg(QString(filled, QLatin1Char('#')), QString(barWidth - filled, QLatin1Char('.')))
                          .arg(static_cast<int>(progress * 100), 3);
        if (total > 0) {
            bar += QStringLiteral(" · %1 из %2").arg(Updater::mb(done), Updater::mb(total));
            if (const auto speed = meter_.bytesPerSecond()) {
                bar += QStringLiteral(" · ") + speedText(*speed);
                if (const auto left = meter_.secondsLeft(total))
                    bar += QStringLiteral(" · осталось ") + QString::fromStdString(clockText(*left));
            }
        }
        std::string out = liveShown_ ? "\r\033[K\033[1A\r\033[K" : "";
        out += fitted(visibleText(detail_)).toStdString() + "\n" + fitted(bar).toStdString();
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        liveShown_ = true;
        liveDetail_ = detail_;
    }

    static QString speedText(double bytesPerSecond) {
        const double mbps = bytesPerSecond / (1024.0 * 1024.0);
        if (mbps >= 10) return QString::number(mbps, 'f', 0) + QStringLiteral(" МБ/с");
        return QString::number(mbps, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral(" МБ/с");
    }

    // Cut to the terminal's width, so that a redraw never wraps.
    static QString fitted(const QString& text) {
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
            return text.left(size.ws_col - 1);
        return text;
    }

    void clearLive() {
        if (!liveShown_) return;
        std::fputs("\r\033[K\033[1A\r\033[K", stdout);
        liveShown_ = false;
        liveDetail_.clear();
        later_.stop();
    }

    // Every text printed may carry a server's or the disk's words: shown,
    // never obeyed. A text of several lines (a reason, then what to do) is
    // printed line by line.
    void line(const QString& text) {
        clearLive();
        for (const QStringView part : QStringView(text).split(QLatin1Char('\n'))) {
            std::fputs(visibleText(part).toUtf8().constData(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }

    Updater& u_;
    const bool terminal_;
    QString status_;
    QString detail_;
    // The live area of a terminal: its detail line and bar.
    bool liveShown_ = false;
    QString liveDetail_;
    qint64 drawnAt_ = 0;
    double drawnProgress_ = 0;
    QElapsedTimer clock_;
    QTimer later_;
    RateMeter meter_;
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
    // Why a launcher update gave up, for whoever reads a log; the game update goes on.
    QObject::connect(&updater, &Updater::selfUpdateFailed, &updater, [](const QString& why) {
        std::fprintf(stderr, "korvex-launcher: лаунчер не обновлён: %s\n", visibleText(why).toUtf8().constData());
    });
        // A new launcher takes over this very process, its streams and arguments,
    // so that what it prints and its exit code are what the caller sees.
    updater.setHandOver([&](const QString& bundle) {
        printer.redraw();
        std::fflush(stdout);
        std::fflush(stderr);
        const QString error = host::execBundle(bundle, arguments);
        std::fprintf(stderr, "korvex-launcher: новый лаунчер не запустился: %s\n", visibleText(error).toUtf8().constData());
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
