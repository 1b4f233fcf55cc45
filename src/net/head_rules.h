// The rules a reply's head is held to, as pure functions of its text: the
// names of request headers we send, a Range reply's Content-Range, a length
// header. The network thread applies them; fuzzing and tables test them
// without a socket.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace korvex::net {

// A header name as HTTP's token grammar allows (nothing that could end the
// line or the name early).
bool isToken(QByteArrayView name);

// Whether a Content-Range header, "bytes START-END/TOTAL" with decimal
// digits only, carries on from `offset` to the end of a body of `size`
// bytes (-1: size unknown; then only START and END are looked at). TOTAL
// may be "*".
bool contentRangeContinues(const QByteArray& header, qint64 offset, qint64 size);

// A length header's value: one number of at most 18 digits, or the same
// number repeated with commas between; nothing for anything else.
std::optional<qint64> lengthOf(const QByteArray& value);

}  // namespace korvex::net
