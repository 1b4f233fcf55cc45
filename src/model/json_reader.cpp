/*
 * Checks a JSON text in one pass without building a tree, then reads single values from the same
 * bytes on demand. check() must come first: it gives the top value, a kind with pointers to its
 * first byte and past its last, and the walks over members and elements hand out further values of
 * that form. As these point into the caller's text, the text has to outlive them unchanged.
 * text(), number(), boolean() and the walks scan again but rely on the earlier check, so they do
 * not report malformed input.
 */
#include "model/json_reader.h"

#include <QByteArray>

#include <cstring>

namespace korvex::json {
namespace {

// Bounds the recursion between value() and container(), and with it the stack a hostile or broken
// text can use. The top container is entered at depth 0, so 1024 nested containers pass and the
// next one is refused.
constexpr int nestingLimit = 1024;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (a byte of 0x80 or more), or 0.
int utf8Length(const unsigned char* p, const unsigned char* end) {
    // Tests that byte i exists and lies in range. The narrower ranges for the second byte below
    // shut out overlong forms (after E0 and F0), surrogates (after ED) and code points above
    // U+10FFFF (after F4). Lead bytes matching no case, such as a stray 0x80 or 0xC0, give 0.
    auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char b = p[0];
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The span of a number as Qt's parser takes it, and whether it may be an integer.
const char* scanNumber(const char* p, const char* end, bool* isInt) {
    *isInt = true;
    if (p < end && *p == '-') ++p;
    // A leading zero ends the integer part: of 01 only the 0 is taken, and container() then
    // refuses the 1 because it is neither a comma nor the closing bracket.
    if (p < end && *p == '0') ++p;
    else
        while (p < end && isDigit(*p)) ++p;
    if (p < end && *p == '.') {
        ++p;
        // A fraction of zeros keeps the integer flag, so 1.0 is still tried as an integer in
        // readNumber(); that conversion fails on the point and the number ends up real.
        for (; p < end && isDigit(*p); ++p) *isInt = *isInt && *p == '0';
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        *isInt = false;
        ++p;
        if (p < end && (*p == '-' || *p == '+')) ++p;
        while (p < end && isDigit(*p)) ++p;
    }
    return p;
}

std::optional<Number> readNumber(const char* begin, const char* end, bool isInt) {
    // Most numbers are short runs of digits: read without Qt's conversion.
    const char* digits = begin < end && *begin == '-' ? begin + 1 : begin;
    // Eighteen digits reach at most 999999999999999999, below the limit of qint64 (about 9.22e18),
    // so the loop cannot overflow.
    if (isInt && end > digits && end - digits <= 18) {
        qint64 value = 0;
        const char* p = digits;
        for (; p < end && isDigit(*p); ++p) value = value * 10 + (*p - '0');
        if (p == end) {
            Number n;
            n.isInteger = true;
            n.integer = digits == begin ? value : -value;
            return n;
        }
    }
    // Wraps the bytes without copying them; the wrapper is used only within this call.
    const QByteArray written = QByteArray::fromRawData(begin, end - begin);
    Number n;
    bool ok = false;
    if (isInt) {
        n.integer = written.toLongLong(&ok);
        if (ok) {
            n.isInteger = true;
            return n;
        }
    }
    // Also reached by integers too large for qint64: 9223372036854775808 becomes a real number.
    // One too large for a double, such as 1e999, fails here and gives nothing.
    n.real = written.toDouble(&ok);
    if (!ok) return std::nullopt;
    return n;
}

// Walks one value at a time, checking as it goes.
class Scanner {
public:
    Scanner(const char* p, const char* end) : p_(p), end_(end) {}

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool atEnd() const { return p_ >= end_; }
    const char* at() const { return p_; }

    // Expects the cursor on the value's first byte, with white space already skipped, and on
    // success leaves it just past the last. `depth` is how many containers are already open around
    // the value.
    bool value(Value& v, int depth) {
        if (p_ >= end_) return false;
        v.begin = p_;
        bool ok = false;
        switch (*p_) {
        case '{':
            v.kind = Value::Kind::object;
            ok = depth < nestingLimit && container('}', depth + 1);
            break;
        case '[':
            v.kind = Value::Kind::array;
            ok = depth < nestingLimit && container(']', depth + 1);
            break;
        case '"':
            v.kind = Value::Kind::string;
            ok = string();
            break;
        case 't':
            v.kind = Value::Kind::boolean;
            ok = word("true");
            break;
        case 'f':
            v.kind = Value::Kind::boolean;
            ok = word("false");
            break;
        case 'n':
            v.kind = Value::Kind::null;
            ok = word("null");
            break;
        // Any other character lands here as well. One that cannot start a number leaves an empty
        // span, which readNumber() fails to convert, so the value is refused.
        default: {
            v.kind = Value::Kind::number;
            bool isInt = false;
            const char* after = scanNumber(p_, end_, &isInt);
            ok = readNumber(p_, after, isInt).has_value();
            p_ = after;
        }
        }
        v.end = p_;
        return ok;
    }

    // An object's members or an array's elements, up to `close`.
    bool container(char close, int depth) {
        const bool object = close == '}';
        ++p_;
        space();
        // The empty container is settled before the loop, since inside it a member or element must
        // follow every comma: [1,] and {"a":1,} are refused.
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            space();
            Value v;
            if (object) {
                if (p_ >= end_ || *p_ != '"' || !string()) return false;
                space();
                if (p_ >= end_ || *p_ != ':') return false;
                ++p_;
                space();
            }
            if (!value(v, depth)) return false;
            space();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != close) return false;
            ++p_;
            return true;
        }
    }

    // Starts on the opening quote and ends just past the closing one. It only checks; decoding is
    // left to text().
    bool string() {
        ++p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (++p_ >= end_) return false;
                // Stepping over the escaped character here keeps \" from ending the string. Any
                // ASCII character may follow the backslash, but not a byte of 0x80 or more,
                // because text() decodes an escape from a single byte.
                const auto escaped = static_cast<unsigned char>(*p_++);
                if (escaped >= 0x80) return false;
                if (escaped == 'u') {
                    if (end_ - p_ < 4) return false;
                    for (int i = 0; i < 4; ++i)
                        if (hexDigit(*p_++) < 0) return false;
                }
            } else if (c >= 0x80) {
                const int n = utf8Length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return false;
                p_ += n;
            } else {
                ++p_;
            }
        }
        return false;
    }

private:
    bool word(const char* w) {
        const auto n = static_cast<std::ptrdiff_t>(std::strlen(w));
        if (end_ - p_ < n || std::memcmp(p_, w, static_cast<std::size_t>(n)) != 0) return false;
        p_ += n;
        return true;
    }
    const char* p_;
    const char* end_;
};

// Calls visit for each value directly inside a checked container.
void forEachInside(const Value& container, bool object, const std::function<void(const Key*, const Value&)>& visit) {
    const char close = object ? '}' : ']';
    // Past the opening bracket; the text was checked, so only the shape is followed.
    Scanner inner(container.begin + 1, container.end);
    inner.space();
    // Reading without an end test relies on the checked container still having its closing bracket
    // ahead of the cursor.
    if (*inner.at() == close) return;
    for (;;) {
        inner.space();
        Key key;
        if (object) {
            key.string.kind = Value::Kind::string;
            key.string.begin = inner.at();
            inner.string();
            key.string.end = inner.at();
            inner.space();
            Scanner colon(inner.at() + 1, container.end);  // past ':'
            colon.space();
            inner = colon;
        }
        Value v;
        // Moves the cursor past the value, nested contents included, so walking into those later
        // scans them again. Counting depth from 0 cannot hit the limit: the same value already
        // passed check() at a greater depth.
        inner.value(v, 0);
        // The key lives only for this call, though its pointers lead into the text. Repeated keys
        // are each visited, in written order.
        visit(object ? &key : nullptr, v);
        inner.space();
        if (*inner.at() != ',') return;
        inner = Scanner(inner.at() + 1, container.end);
    }
}

}  // namespace

std::optional<Value> check(QByteArrayView text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
    Scanner s(begin, end);
    s.space();
    // Only an object or an array may stand at the top; a bare number or string is refused.
    if (s.atEnd() || (*s.at() != '{' && *s.at() != '[')) return std::nullopt;
    Value top;
    if (!s.value(top, 0)) return std::nullopt;
    s.space();
    // Anything but white space after the top value refuses the whole text.
    if (!s.atEnd()) return std::nullopt;
    return top;
}

// Takes a string value that passed the check, quotes included; one pass over it picks the cheapest
// way to decode.
QString text(const Value& string) {
    const char* p = string.begin + 1;
    const char* end = string.end - 1;
    bool ascii = true, escapes = false;
    for (const char* q = p; q < end; ++q) {
        ascii = ascii && static_cast<unsigned char>(*q) < 0x80;
        escapes = escapes || *q == '\\';
    }
    if (!escapes) return ascii ? QString::fromLatin1(p, end - p) : QString::fromUtf8(p, end - p);
    // With escapes, every character stands as written (Qt's parser reads such
    // a string one character at a time; one without escapes in one piece,
    // which drops a byte-order mark at its start, as above).
    QString out;
    // Enough for the whole result: no UTF-8 sequence or escape decodes to more UTF-16 units than
    // it has bytes.
    out.reserve(end - p);
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\\') ++p;
        // QString::fromUtf8 would drop a byte-order mark that starts a run.
        while (p - run >= 3 && std::memcmp(run, "\xEF\xBB\xBF", 3) == 0) {
            out += QChar(0xFEFF);
            run += 3;
        }
        if (p > run) out += QString::fromUtf8(run, p - run);
        if (p >= end) break;
        ++p;  // the backslash
        const char escaped = *p++;
        switch (escaped) {
        case 'b': out += QChar(0x08); break;
        case 'f': out += QChar(0x0C); break;
        case 'n': out += QChar(0x0A); break;
        case 'r': out += QChar(0x0D); break;
        case 't': out += QChar(0x09); break;
        case 'u': {
            char16_t unit = 0;
            for (int i = 0; i < 4; ++i) unit = static_cast<char16_t>((unit << 4) | hexDigit(*p++));
            out += QChar(unit);
            break;
        }
        default: out += QLatin1Char(escaped);  // '"', '\\', '/' and any other stand for themselves
        }
    }
    return out;
}

// Scans again because the value keeps only its span, not whether it may be an integer.
Number number(const Value& v) {
    bool isInt = false;
    const char* after = scanNumber(v.begin, v.end, &isInt);
    return readNumber(v.begin, after, isInt).value_or(Number{});
}

// The first letter is enough, as check() has matched the whole word.
bool boolean(const Value& v) { return *v.begin == 't'; }

bool Key::is(QLatin1StringView name) const {
    const auto length = string.end - string.begin - 2;
    if (length == name.size() && std::memcmp(string.begin + 1, name.data(), static_cast<std::size_t>(length)) == 0)
        return true;
    // Written some other way (escapes): compared as decoded.
    for (const char* q = string.begin + 1; q < string.end - 1; ++q)
        if (*q == '\\') return text(string) == name;
    return false;
}

void forEachMember(const Value& object, const std::function<void(const Key& key, const Value& value)>& visit) {
    forEachInside(object, true, [&](const Key* key, const Value& v) { visit(*key, v); });
}

void forEachElement(const Value& array, const std::function<void(const Value& element)>& visit) {
    forEachInside(array, false, [&](const Key*, const Value& v) { visit(v); });
}

// Walks the entire array on every call, nested values included, so a loop should keep the result.
qsizetype countElements(const Value& array) {
    qsizetype n = 0;
    forEachElement(array, [&](const Value&) { ++n; });
    return n;
}

}  // namespace korvex::json
