// One line of progress on standard error, redrawn in place at most ten times
// a second, with the speed and the time left; nothing when standard error is
// not a terminal.
#pragma once

#include "model/rate.h"

#include <chrono>
#include <optional>
#include <string>

namespace korvex::publish {

class ProgressLine {
public:
    ProgressLine();
    // `text` then " · N MiB/s · m:ss left" once the speed is known; the
    // last step (done == total) is always drawn.
    void show(const std::string& text, qint64 done, qint64 total);
    // Clears the line, so that what is printed next starts at its beginning.
    void clear();

private:
    const bool terminal_;
    RateMeter meter_;
    TimeLeft left_;
    Pacer pace_{100};
    bool drawn_ = false;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace korvex::publish
