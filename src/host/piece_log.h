// How many bytes of each piece of a part file are in place, kept in a small
// file beside it so that an interrupted assembly goes on where it stopped.
// Only time depends on it: whatever it names is tested before it is used.
#pragma once

#include "host/descriptor.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace korvex::host {

class PieceLog {
public:
    // Opens the log for `count` pieces of the list that `key` names (at most
    // 64 bytes). A log of another key or size, or one that cannot be read,
    // starts over with every count at zero.
    PieceLog(const QString& path, const QByteArray& key, qsizetype count);
    PieceLog(const PieceLog&) = delete;
    PieceLog& operator=(const PieceLog&) = delete;

    // The counts as the log held them when opened (all zero when it started over).
    const std::vector<qint64>& found() const { return found_; }
    bool startedOver() const { return startedOver_; }
    // Records a count; any thread. A failure is ignored: the log only saves time.
    void set(qsizetype piece, qint64 bytes);
    // Sets the count of every piece from `piece` on to zero.
    void clearFrom(qsizetype piece);

private:
    FileDescriptor fd_;
    qsizetype count_ = 0;
    std::vector<qint64> found_;
    bool startedOver_ = true;
};

}  // namespace korvex::host
