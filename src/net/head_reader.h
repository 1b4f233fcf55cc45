// A reply's head read line by line as libcurl hands the lines over, interim
// heads and redirects' heads included: the status, the framing (a length,
// chunks, or both), the Content-Range, and the first line that breaks the
// rules, with why. Pure: no socket, no clock; tables test it.
#pragma once

#include "model/limits.h"
#include "net/failure.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace korvex::net {

// What a server may make us hold before a body: a longer head fails the
// reply (model/limits.h).
inline constexpr qint64 maxHead = Limits::headMaxBytes;

class HeadReader {
public:
    // One line, with its line end as it came. Nothing while the head goes
    // on (or when an interim head ended); a fault ends the reply.
    struct Step {
        std::optional<BadReply> fault;
        bool whole = false;  // the last head is complete: a body may follow
    };
    Step line(QByteArrayView raw);

    int status() const { return status_; }
    bool whole() const { return whole_; }
    std::optional<qint64> length() const { return length_; }
    bool chunked() const { return chunked_; }
    // A length and chunks: where the answer ends is in doubt (the chunks frame
    // it, and the connection is not kept).
    bool bothFramings() const { return bothFramings_; }
    bool sawRedirect() const { return sawRedirect_; }
    const QByteArray& contentRange() const { return contentRange_; }

private:
    int status_ = 0;
    qint64 bytes_ = 0;
    std::optional<qint64> length_;
    bool badLength_ = false;
    bool chunked_ = false;
    bool otherCoding_ = false;
    bool bothFramings_ = false;
    bool whole_ = false;
    bool sawRedirect_ = false;
    QByteArray contentRange_;
};

}  // namespace korvex::net
