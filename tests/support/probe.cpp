/*
 * Tracks the peak memory and disk use of running work by polling from a background thread. The
 * constructor takes baselines, the thread raises the peaks, and stop() joins it and fixes the
 * elapsed time. The peaks are plain fields shared with that thread, so read the growth figures
 * only after stop().
 */
#include "support/probe.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace korvex::test {
namespace {

qint64 usedBelow(const std::string& path) {
    struct stat st {};
    // lstat counts a link itself and does not follow it; an entry deleted during the walk adds 0.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Allocated blocks count, not file length: 8 blocks are 4096 bytes, and holes in sparse files
    // add nothing.
    qint64 sum = static_cast<qint64>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) return sum;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return sum;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") sum += usedBelow(path + "/" + name);
    }
    return sum;
}

}  // namespace

qint64 residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    // statm counts pages: 2560 resident pages of 4096 bytes give 10485760.
    return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : 0;
}

qint64 diskBytes(const QString& folder) { return usedBelow(QFile::encodeName(folder).toStdString()); }

Probe::Probe(QString folder) : folder_(std::move(folder)), start_(std::chrono::steady_clock::now()) {
    memBase_ = memPeak_ = residentBytes();
    diskBase_ = diskPeak_ = diskBytes(folder_);
    // Started last, because the thread uses the baselines and peaks at once.
    thread_ = std::thread([this] {
        while (running_) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

Probe::~Probe() { stop(); }

void Probe::sample() {
    memPeak_ = std::max(memPeak_, residentBytes());
    diskPeak_ = std::max(diskPeak_, diskBytes(folder_));
}

void Probe::stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    // Taken after the join, so no other thread is writing the peaks, and it catches growth since
    // the last poll.
    sample();
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace korvex::test
