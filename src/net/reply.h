// An HTTP reply as the client hands it back: what both the network thread
// delivers and a fetch returns.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace korvex::net {

struct FetchResult {
    int status = -1;  // -1: not an HTTP reply
    QByteArray body;  // only for status 200, or the rest of it for a 206 taken; empty unless kept
    qint64 size = 0;  // bytes of that body taken, kept or not
    qint64 from = 0;  // where the body starts in the whole: FetchOptions::from for a 206
    bool oversize = false;  // the body was longer than maxBytes and was cut
    QByteArray contentRange;  // of a 206, as the server sent it (not to be shown unfiltered)
    int httpVersion = 0;      // 11 or 20
};

}  // namespace korvex::net
