/*
 * On a terminal, show feeds the rate meter and then may redraw the line, while drawnAt_ tells
 * clear whether there is a line to erase.
 */
#include "publish/progress_line.h"

#include <cstdio>
#include <unistd.h>

namespace korvex::publish {

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::show(const std::string& text, qint64 done, qint64 total) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    meter_.sample(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count(), done);
    // Checked after the sample, so calls that draw nothing still count towards the speed.
    if (drawnAt_ && now - *drawnAt_ < std::chrono::milliseconds(100) && done < total) return;
    drawnAt_ = now;
    std::string line = text;
    if (const auto speed = meter_.bytesPerSecond()) {
        char rate[32];
        // 52428800 bytes per second / 1048576 prints as "50".
        std::snprintf(rate, sizeof rate, "%.0f", *speed / (1 << 20));
        line += std::string(" · ") + rate + " MiB/s";
        if (const auto left = meter_.secondsLeft(total)) line += " · " + clockText(*left) + " left";
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
}

void ProgressLine::clear() {
    if (!terminal_ || !drawnAt_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    // With no draw time left, the next show draws at once, even within 100 ms.
    drawnAt_.reset();
}

}  // namespace korvex::publish
