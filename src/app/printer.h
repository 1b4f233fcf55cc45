// What a headless run prints: each status and detail line, every text shown
// with its control characters as escapes. On a terminal, while files are
// fetched or checked, the detail line and a progress bar are redrawn in
// place instead (at most ten times a second, and at least once a second),
// with the amount, the speed over the network, what came over the network
// when much came from the disk, and the time left.
#pragma once

#include "host/clock.h"
#include "model/rate.h"

#include <QString>

#include <cstdio>
#include <memory>

namespace korvex {

class Updater;

// Where the lines go: standard output, unless a test hands in its own.
struct PrintTarget {
    std::FILE* file = stdout;
    bool terminal;    // draw the live area
    int columns = 0;  // its width; 0: asked of the terminal
    const int* resizable = nullptr;  // its width as it changes (a test's terminal), over `columns`
};
PrintTarget standardOutput();

class Printer {
public:
    explicit Printer(Updater& u, host::Clock& clock = host::steadyClock(), PrintTarget to = standardOutput());
    // Draws what changed since the last call.
    void redraw();
    // A line of its own, between the status and detail lines.
    void say(const QString& text) { line(text); }
    // Prints the figures a log's pace held back (before the process is handed
    // over or ends).
    void flush() { printHeld(); }

private:
    static constexpr qint64 drawEveryMs = 100;
    static constexpr qint64 logEveryMs = 5000;  // figures into a log
    static constexpr int barWidth = 24;

    void draw();
    void drawLive();
    void printHeld();
    void clearLive();
    void line(const QString& text);
    QString fitted(const QString& text) const;
    int columns() const;
    std::string backToLiveStart() const;  // of the terminal; 0: not known

    Updater& u_;
    host::Clock& clock_;
    std::FILE* out_;
    int columns_;
    const int* resizable_;
    const bool terminal_;
    QString status_;
    QString detail_;
    // The live area of a terminal: its detail line and bar.
    bool liveShown_ = false;
    // The live area's lines as drawn, in characters, and the width they were
    // cut to: a narrower terminal since wraps them onto more rows.
    qsizetype liveDetail_ = 0, liveBar_ = 0;
    Pacer pace_{drawEveryMs};
    double drawnProgress_ = 0;
    std::shared_ptr<void> later_;  // a redraw that waits for the pace
    std::shared_ptr<void> tick_;   // a redraw each second while the live area shows
    Pacer logPace_{logEveryMs};
    QString held_;                   // figures held back from a log, until the pace allows
    std::shared_ptr<void> heldLater_;
    RateMeter meter_;    // the work's bytes (fetched or copied): for the time left
    RateMeter network_;  // bytes received: for the speed
    TimeLeft left_;
    qint64 networkAtStart_ = -1;
};

}  // namespace korvex
