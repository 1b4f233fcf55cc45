// Where strict JSON, as the manifest decoder reads it, parts from Qt's parser,
// found in a text Qt has already accepted (or, for the last, refused). Strict
// JSON refuses: a key given twice in one object, an escape RFC 8259 does not
// name (`\q`, a backslash before a byte outside ASCII), an escaped surrogate
// without its partner, a control character written raw inside a string, a
// number outside RFC 8259's grammar (`1.`). It keeps a byte-order mark that
// starts a string (Qt's drops it when the string has no escapes), and it reads
// a number too small for a double as zero (Qt refuses the text).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <string>

namespace korvex::test {

struct StrictReading {
    bool refuses = false;
    bool keepsLeadingMark = false;
    bool readsUnderflowAsZero = false;
};

inline StrictReading readStrictly(QByteArrayView text) {
    struct Container {
        bool object;
        bool expectKey;
        QSet<QByteArray> keys;
    };
    StrictReading out;
    QList<Container> open;
    auto hex = [&](qsizetype at) -> int {
        if (at + 4 > text.size()) return -1;
        bool ok = false;
        const int v = QByteArrayView(text.data() + at, 4).toByteArray().toInt(&ok, 16);
        return ok ? v : -1;
    };
    static const QRegularExpression rfcNumber(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A number as Qt reads one may also start with "." or "+" (".0", "+1"),
        // which RFC 8259's grammar refuses: the launcher refuses it too.
        if (c == '-' || c == '.' || c == '+' || (c >= '0' && c <= '9')) {
            qsizetype end = i;
            while (end < text.size() && QByteArrayView("+-.eE0123456789").contains(text[end])) ++end;
            const std::string token(text.data() + i, static_cast<std::size_t>(end - i));
            if (!QString::fromStdString(token).contains(rfcNumber)) out.refuses = true;
            const double value = std::strtod(token.c_str(), nullptr);
            const std::string mantissa = token.substr(0, token.find_first_of("eE"));
            if (value == 0 && mantissa.find_first_of("123456789") != std::string::npos) out.readsUnderflowAsZero = true;
            i = end - 1;
        } else if (c == '{' || c == '[') {
            open.append({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!open.isEmpty()) open.removeLast();
        } else if (c == ',') {
            if (!open.isEmpty() && open.last().object) open.last().expectKey = true;
        } else if (c == '"') {
            QByteArray decoded;  // the string's UTF-8, escapes undone
            bool escapes = false;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (static_cast<unsigned char>(text[i]) < 0x20) out.refuses = true;
                if (text[i] != '\\') {
                    decoded += text[i];
                    continue;
                }
                escapes = true;
                const char e = i + 1 < text.size() ? text[++i] : '\0';
                if (const qsizetype simple = QByteArrayView("\"\\/bfnrt").indexOf(e); simple >= 0) {
                    decoded += "\"\\/\b\f\n\r\t"[simple];
                    continue;
                }
                const int unit = e == 'u' ? hex(i + 1) : -1;
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return {true, false, false};
                i += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u' ? hex(i + 3) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) return {true, false, false};
                    i += 6;
                    const QChar pair[] = {QChar(unit), QChar(low)};
                    decoded += QString(pair, 2).toUtf8();
                    continue;
                }
                decoded += QString(QChar(unit)).toUtf8();
            }
            if (!escapes && decoded.startsWith("\xEF\xBB\xBF")) out.keepsLeadingMark = true;
            if (!open.isEmpty() && open.last().object && open.last().expectKey) {
                if (open.last().keys.contains(decoded)) out.refuses = true;
                open.last().keys.insert(decoded);
                open.last().expectKey = false;
            }
        }
    }
    return out;
}

}  // namespace korvex::test
