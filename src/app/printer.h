// What a headless run prints: each status and detail line, every text shown
// with its control characters as escapes. On a terminal, while files are
// fetched or checked, the detail line and a progress bar are redrawn in
// place instead (at most ten times a second, and at least once a second),
// with the amount, the speed over the network, what came over the network
// when much came from the disk, and the time left.
#pragma once

#include "model/rate.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

namespace korvex {

class Updater;

class Printer {
public:
    explicit Printer(Updater& u);
    // Draws what changed since the last call.
    void redraw();
    // A line of its own, between the status and detail lines.
    void say(const QString& text) { line(text); }

private:
    static constexpr qint64 drawEveryMs = 100;
    static constexpr int barWidth = 24;

    void draw();
    void drawLive();
    void clearLive();
    void line(const QString& text);
    static QString fitted(const QString& text);

    Updater& u_;
    const bool terminal_;
    QString status_;
    QString detail_;
    // The live area of a terminal: its detail line and bar.
    bool liveShown_ = false;
    qint64 drawnAt_ = 0;
    double drawnProgress_ = 0;
    QElapsedTimer clock_;
    QTimer later_;
    QTimer tick_;        // a redraw each second while the live area shows
    RateMeter meter_;    // the work's bytes (fetched or copied): for the time left
    RateMeter network_;  // bytes received: for the speed
    TimeLeft left_;
    qint64 networkAtStart_ = -1;
};

}  // namespace korvex
