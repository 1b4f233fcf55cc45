/*
 * Reads single keys from the terminal through Qt's event loop and calls back on the pause keys.
 * The constructor saves the terminal's settings in file-wide state, and both restore() and the
 * signal handler put them back through putBack(). If setup stops early, the object stays inactive
 * and restore() does nothing.
 */
#include "app/terminal_keys.h"

#include <QSocketNotifier>

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace korvex {
namespace {

// File-wide because a signal handler gets no object; so only one TerminalKeys may be active at a
// time.
termios saved{};
volatile std::sig_atomic_t changed = 0;

void putBack() {
    if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    changed = 0;
}

// The terminal put back, then the signal's own end.
void onSignal(int signal) {
    putBack();
    // With the default action back, the raised signal ends the process instead of running this
    // handler again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

TerminalKeys::TerminalKeys(std::function<void()> onPause) : onPause_(std::move(onPause)) {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    changed = 1;
    active_ = true;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char keys[64];
        const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
        // At end of input the descriptor stays readable, so an enabled notifier would keep firing.
        if (n <= 0) {
            notifier_->setEnabled(false);  // the terminal went
            return;
        }
        // One read may hold several keys: "pxp" calls onPause_ twice.
        for (ssize_t i = 0; i < n; ++i)
            if (keys[i] == 'p' || keys[i] == 'P' || keys[i] == ' ') onPause_();
    });
}

TerminalKeys::~TerminalKeys() { restore(); }

void TerminalKeys::restore() {
    // Makes a second call harmless, as when the destructor follows an explicit restore().
    if (!active_) return;
    active_ = false;
    notifier_.reset();
    putBack();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace korvex
