#include "publish/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace korvex::publish {

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::show(const std::string& text, qint64 done, qint64 total) {
    if (!terminal_) return;
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    meter_.sample(now, done);
    if (pace_.due(now, done >= total)) return;
    drawn_ = true;
    std::string line = text;
    if (const auto speed = meter_.bytesPerSecond()) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.0f", *speed / (1 << 20));
        line += std::string(" · ") + rate + " MiB/s";
        // Once a whole window of history is there (the first seconds of a
        // push say little of the rest), blended as the launcher's is.
        std::optional<double> estimate;
        if (const auto whole = meter_.overWholeWindow(); whole && *whole > 0)
            estimate = static_cast<double>(std::max<qint64>(total - done, 0)) / *whole;
        if (const auto left = left_.update(now, estimate)) line += " · " + clockText(*left) + " left";
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
}

void ProgressLine::clear() {
    if (!terminal_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    pace_ = Pacer(100);  // the next line is drawn at once
}

}  // namespace korvex::publish
