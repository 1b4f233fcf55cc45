#include "net/head_rules.h"

#include <QList>

#include <algorithm>

namespace korvex::net {
namespace {

// Decimal digits only (no sign, no space), at most 18 of them: never past
// the range of a 64-bit size.
std::optional<qint64> digits(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    qint64 v = 0;
    for (const char c : text) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

bool isToken(QByteArrayView name) {
    if (name.isEmpty()) return false;
    for (const char c : name)
        if (c <= ' ' || c >= 127 || c == ':') return false;
    return true;
}

bool contentRangeContinues(const QByteArray& header, qint64 offset, qint64 size) {
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes ")) return false;
    const qsizetype dash = h.indexOf('-'), slash = h.indexOf('/');
    if (dash < 0 || slash < dash) return false;
    const std::optional<qint64> start = digits(QByteArrayView(h).sliced(6, dash - 6));
    const std::optional<qint64> end = digits(QByteArrayView(h).sliced(dash + 1, slash - dash - 1));
    if (!start || !end || *start != offset || *end < *start) return false;
    const QByteArrayView total = QByteArrayView(h).sliced(slash + 1);
    const std::optional<qint64> whole = digits(total);
    if (total != "*" && !whole) return false;
    if (size < 0) return true;
    return *end + 1 == size && (!whole || *whole == size);
}

std::optional<qint64> lengthOf(const QByteArray& value) {
    std::optional<qint64> n;
    for (const QByteArray& part : value.split(',')) {
        const std::optional<qint64> v = digits(part.trimmed());
        if (!v || (n && *n != *v)) return std::nullopt;
        n = v;
    }
    return n;
}

}  // namespace korvex::net
