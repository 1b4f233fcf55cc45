// Keys typed while a headless run draws on a terminal: "p" or Space pauses
// the download and goes on again. The terminal is put in a mode that hands
// each key over as it is typed, without echo (Ctrl+C still interrupts), and
// put back as it was when this goes, before the process is handed over, and
// on SIGINT or SIGTERM.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace korvex {

class TerminalKeys {
public:
    // Nothing happens unless standard input and output are both a terminal.
    explicit TerminalKeys(std::function<void()> onPause);
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;
    // The terminal as it was; no more keys heard.
    void restore();

private:
    std::function<void()> onPause_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool active_ = false;
};

}  // namespace korvex
