// Measures what a piece of work costs while it runs: wall time, the peak growth
// of this process's resident memory, and the peak growth of the disk space
// used below a folder. Sampled on a thread of its own, so that work holding
// the main thread is measured too.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvex::test {

class Probe {
public:
    explicit Probe(QString folder);
    ~Probe();
    // Ends the sampling; the figures below are final afterwards.
    void stop();
    double seconds() const { return seconds_; }
    qint64 memoryGrowth() const { return memPeak_ - memBase_; }  // bytes
    qint64 diskGrowth() const { return diskPeak_ - diskBase_; }  // bytes

private:
    void sample();
    QString folder_;
    std::chrono::steady_clock::time_point start_;
    double seconds_ = 0;
    qint64 memBase_ = 0, memPeak_ = 0, diskBase_ = 0, diskPeak_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The sanitizers' own costs (shadow memory, freed blocks held in quarantine,
// slower code) are not the launcher's: bounds are widened by these under them.
#ifdef KORVEX_SANITIZE
inline constexpr double sanitizerTime = 5, sanitizerMemory = 2;
#else
inline constexpr double sanitizerTime = 1, sanitizerMemory = 1;
#endif

// Resident memory of this process and disk space used below a folder, now.
qint64 residentBytes();
qint64 diskBytes(const QString& folder);

}  // namespace korvex::test
