#include "app/printer.h"

#include "engine/texts.h"
#include "engine/updater.h"
#include "model/rate_limit.h"
#include "model/visible_text.h"

#include <QObject>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvex {

PrintTarget standardOutput() { return PrintTarget{stdout, ::isatty(STDOUT_FILENO) == 1}; }

Printer::Printer(Updater& u, host::Clock& clock, PrintTarget to)
    : u_(u), clock_(clock), out_(to.file), columns_(to.columns), resizable_(to.resizable), terminal_(to.terminal) {}

void Printer::redraw() {
    try {
        draw();
    } catch (...) {
        // Out of memory for a line of text: the next change draws again.
    }
}

void Printer::draw() {
    const bool live = terminal_ && u_.phase() == Phase::downloading;
    // The live area goes when its work ends: what it last showed may be
    // figures from before the end, and the lines that follow say how it ended.
    if (!live && liveShown_) clearLive();
    auto detail = [this] {
        if (u_.logDetail() == detail_) return;
        detail_ = u_.logDetail();
        if (detail_.isEmpty()) return;
        // Into a log, figures of work under way at most every few seconds
        // (the last is printed when the work ends); anything else at once.
        if (texts::isProgressLine(detail_)) {
            if (const qint64 wait = logPace_.due(clock_.nowMs())) {
                held_ = detail_;
                if (!heldLater_) heldLater_ = clock_.after(wait, [this] {
                    heldLater_.reset();
                    logPace_ = Pacer(logEveryMs);
                    printHeld();
                });
                return;
            }
        }
        held_.clear();
        line(detail_);
    };
    // The work ended: its last figures, if they were held back, come first.
    if (u_.phase() != Phase::downloading || u_.status() != status_) printHeld();
    // A run that ends ready to play says what it did first: "Готово к игре"
    // is the last line.
    if (u_.phase() == Phase::ready && u_.status() == texts::ready) detail();
    if (u_.status() != status_) {
        status_ = u_.status();
        line(status_);
        meter_ = RateMeter();
        network_ = RateMeter();
        left_ = TimeLeft();
        networkAtStart_ = -1;
    }
    if (live) {
        detail_ = u_.logDetail();
        drawLive();
        return;
    }
    detail();
}

void Printer::printHeld() {
    if (held_.isEmpty()) return;
    const QString text = std::exchange(held_, QString());
    heldLater_.reset();
    logPace_.due(clock_.nowMs(), true);
    line(text);
}

void Printer::drawLive() {
    const qint64 now = clock_.nowMs();
    const qint64 total = u_.progressBytes();
    const double progress = std::clamp(u_.progress(), 0.0, 1.0);
    const qint64 done = static_cast<qint64>(progress * static_cast<double>(total));
    const qint64 received = u_.http().bytesReceived();
    if (networkAtStart_ < 0) networkAtStart_ = received;
    const qint64 overNetwork = received - networkAtStart_;
    meter_.sample(now, done);
    network_.sample(now, overNetwork);
    // The end of the work is drawn at once; anything else at the pace.
    const bool end = progress >= 1 && drawnProgress_ < 1;
    if (const qint64 wait = pace_.due(now, !liveShown_ || end)) {
        if (!later_) later_ = clock_.after(wait, [this] {
            later_.reset();
            redraw();
        });
        return;
    }
    later_.reset();
    drawnProgress_ = progress;

    QString amount, network, speedText, leftText;
    if (total > 0) {
        amount = texts::amountLine(done, total);
        // Much of a delta update comes from the installed copy: what came
        // over the network is said apart.
        // (Not for a check, which fetches nothing.)
        if (done - overNetwork >= (1 << 20) && (overNetwork > 0 || u_.networkBytes() > 0)) network = texts::overNetwork(overNetwork);
        // The speed is the network's; a check, which fetches nothing, shows its own.
        if (const auto speed = (overNetwork > 0 ? network_ : meter_).bytesPerSecond())
            speedText = texts::speedLine(*speed, u_.http().rateLimit());
        // The time left waits for more history than the speed: the first
        // second (connections opening) says little of the rest.
        const auto work = meter_.overAtLeast(TimeLeft::firstMs);
        std::optional<double> estimate;
        if (work && *work > 0) estimate = static_cast<double>(std::max<qint64>(total - done, 0)) / *work;
        // Forms make the build's bytes and the network's differ: what is still
        // to arrive, at the network's speed, when that is known.
        const auto net = network_.overAtLeast(TimeLeft::firstMs);
        if (const qint64 planned = u_.networkBytes(); planned > 0 && net && *net > 0 && done < total)
            estimate = static_cast<double>(std::max<qint64>(planned - overNetwork, 0)) / *net;
        if (const auto left = left_.update(now, estimate))
            leftText = texts::timeLeft(QString::fromStdString(clockText(*left)));
    }
    // A narrow terminal takes room from the bar first, then from what came
    // over the network, then from the amount: the speed and the time left go last.
    const int columns = this->columns();
    const int percent = 5;  // " 100%"
    auto figuresOf = [&] { return amount + network + speedText + leftText; };
    QString figures = figuresOf();
    if (columns > 0 && percent + figures.size() >= columns) network.clear();
    figures = figuresOf();
    if (columns > 0 && percent + figures.size() >= columns) amount.clear();
    figures = figuresOf();
    int width = barWidth;
    if (columns > 0) width = std::clamp(columns - 1 - 2 - percent - static_cast<int>(figures.size()), 0, barWidth);
    const int filled = static_cast<int>(progress * width);
    QString bar = width >= 4 ? QStringLiteral("[%1%2]").arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                             : QString();
    bar += QStringLiteral(" %1%").arg(static_cast<int>(progress * 100), 3);
    if (width < 4) bar = bar.trimmed();
    bar += figures;
    std::string out = liveShown_ ? backToLiveStart() : "";
    const QString detailLine = fitted(visibleText(detail_)), barLine = fitted(bar);
    liveDetail_ = detailLine.size();
    liveBar_ = barLine.size();
    out += detailLine.toStdString() + "\n" + barLine.toStdString();
    std::fputs(out.c_str(), out_);
    std::fflush(out_);
    liveShown_ = true;
    // With no figure changing (a stalled transfer) the speed still falls.
    if (!tick_) tick_ = clock_.after(1000, [this] {
        tick_.reset();
        pace_ = Pacer(drawEveryMs);
        redraw();
    });
}

int Printer::columns() const {
    if (resizable_) return *resizable_;
    if (columns_ > 0) return columns_;
    winsize size{};
    return ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 0;
}

// Cut to the terminal's width, so that a redraw never wraps.
QString Printer::fitted(const QString& text) const {
    const int width = columns();
    return width > 0 && text.size() >= width ? text.left(width - 1) : text;
}

// From the end of the live area to its start, erasing it all: its two lines
// take a row each, or more where the terminal narrowed since and wrapped them.
std::string Printer::backToLiveStart() const {
    const qsizetype width = columns();
    auto rows = [width](qsizetype length) { return width > 0 && length > width ? (length + width - 1) / width : 1; };
    const qsizetype up = rows(liveDetail_) + rows(liveBar_) - 1;
    return "\r\033[K\033[" + std::to_string(up) + "A\r\033[J";
}

void Printer::clearLive() {
    if (!liveShown_) return;
    std::fputs(backToLiveStart().c_str(), out_);
    liveShown_ = false;
    later_.reset();
    tick_.reset();
}

// Every text printed may carry a server's or the disk's words: shown,
// never obeyed. A text of several lines (a reason, then what to do) is
// printed line by line.
void Printer::line(const QString& text) {
    clearLive();
    for (const QStringView part : QStringView(text).split(QLatin1Char('\n'))) {
        std::fputs(visibleText(part).toUtf8().constData(), out_);
        std::fputc('\n', out_);
    }
    std::fflush(out_);
}

}  // namespace korvex
