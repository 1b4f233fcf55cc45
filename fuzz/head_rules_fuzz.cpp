// The head rules against a plain reading written out here: a Content-Range
// is "bytes START-END/TOTAL" of digits (TOTAL may be "*") around optional
// blanks, a length is one number or the same one repeated. The input is the
// header's text; the offset and size asked for come from its first bytes.
#include "net/head_rules.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

std::optional<qint64> plainNumber(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return text.toLongLong();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Offsets and sizes near those in the text, so that matches happen.
    const qint64 offset = data[0] % 16;
    const qint64 whole = data[1] % 32 - 1;
    const QByteArray text(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));

    const bool continues = korvex::net::contentRangeContinues(text, offset, whole);
    bool expected = false;
    const QByteArray h = text.trimmed();
    if (h.startsWith("bytes ")) {
        const qsizetype dash = h.indexOf('-'), slash = h.indexOf('/');
        if (dash >= 0 && slash > dash) {
            const auto start = plainNumber(h.mid(6, dash - 6)), end = plainNumber(h.mid(dash + 1, slash - dash - 1));
            const QByteArray t = h.mid(slash + 1);
            const auto total = plainNumber(t);
            expected = start && end && *start == offset && *end >= *start && (t == "*" || total) &&
                       (whole < 0 || (*end + 1 == whole && (!total || *total == whole)));
        }
    }
    if (continues != expected) std::abort();

    const std::optional<qint64> length = korvex::net::lengthOf(text);
    std::optional<qint64> same;
    bool good = true;
    for (const QByteArray& part : text.split(',')) {
        const auto n = plainNumber(part.trimmed());
        if (!n || (same && *same != *n)) good = false;
        else same = n;
    }
    if (length != (good ? same : std::nullopt)) std::abort();
    if (length && *length < 0) std::abort();

    // A name we send never carries what could end it early.
    if (korvex::net::isToken(text))
        for (const char c : text)
            if (c <= ' ' || c == ':' || static_cast<unsigned char>(c) >= 127) std::abort();
    return 0;
}
