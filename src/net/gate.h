// Holds back the bodies of the transfers given it while shut: they are
// paused, so the connection's buffer fills and the server waits, until it
// opens again. For a caller whose consumer has fallen behind (the writer of
// arriving chunks). Shut and opened from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace korvex::net {

class Gate {
public:
    void shut();
    // Resumes every transfer it held.
    void open();
    bool isShut() const;
    // While shut: keeps `resume` for the opening and says so (the transfer
    // then pauses); false while open.
    bool holdBack(std::function<void()> resume);

private:
    mutable std::mutex mutex_;
    bool shut_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace korvex::net
