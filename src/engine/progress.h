// What a step shows the player while it works (the bar, the bytes it stands
// for, the line under it), and the relay that brings a transfer's byte count
// to the bar on the main thread. The Updater is the view; steps are handed it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace korvex {

class ProgressView {
public:
    virtual ~ProgressView() = default;
    virtual void setProgress(double value) = 0;
    // The bytes that a progress of 1 stands for (0: unknown).
    virtual void setProgressBytes(qint64 value) = 0;
    // The bytes the work is to take over the network, in the forms it comes
    // in (0: unknown): what the time left is worked out from.
    virtual void setNetworkBytes(qint64) {}
    // The line under the bar, and the same with addresses and the system's
    // words for a log.
    virtual void setDetail(const QString& value, const QString& forLog = {}) = 0;
    // Lives as long as the view: reports that reach the main loop later are dropped.
    virtual QObject* lifetime() = 0;
};

// The relay of one transfer: its cumulative byte count, as the transfer
// reports it (from any thread).
class Progress {
public:
    explicit Progress(std::function<void(qint64)> onBytes) : onBytes(std::move(onBytes)) {}
    const std::function<void(qint64)> onBytes;
};

// done / max(total, 1): the progress fraction of an update.
inline double fraction(qint64 done, qint64 total) {
    return static_cast<double>(done) / static_cast<double>(total > 1 ? total : 1);
}

// (base + n) / max(total, 1), applied on the main thread for each report n;
// the view is held weakly, so a late report after it is gone is dropped.
Progress progressRelay(ProgressView& view, qint64 base, qint64 total);

// A byte count reported from any thread (a transfer's, on the network
// thread) heard on the main thread: the latest count, with at most one call
// waiting at a time, so the main thread does no work per piece of a body.
// Nothing is heard once `context` is gone.
std::function<void(qint64)> latestOnMainThread(std::function<void(qint64)> onBytes, QObject* context);

}  // namespace korvex
