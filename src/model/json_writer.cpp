/*
 * Builds compact JSON text piece by piece, with one flag telling whether the next item needs a
 * comma before it, and reads small records back with Qt's parser. Finished values and closing
 * brackets set the flag; separate() runs before a key, a value or an opening bracket, writes the
 * comma if due and clears the flag. Nesting is not checked, so callers must pair their begin and
 * end calls and give a key before each value in an object.
 */
#include "model/json_writer.h"

#include <QJsonDocument>

namespace korvex {

// In {"a":1,"b":2} the 1 sets the flag and the key "b" takes the comma; the 2 gets none, because
// key() leaves the flag clear.
void JsonWriter::separate() {
    if (needComma_) out_.append(',');
    needComma_ = false;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_.append('{');
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_.append('}');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.append('[');
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.append(']');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(const char* name) {
    separate();
    // The name is written without escaping, so it must hold no quotes, backslashes or control
    // characters.
    out_.append('"').append(name).append("\":");
    return *this;
}

JsonWriter& JsonWriter::string(const QString& text) {
    separate();
    out_.append('"');
    static const char digits[] = "0123456789abcdef";
    auto escape = [&](char16_t u) {
        out_.append("\\u").append(digits[u >> 12]).append(digits[(u >> 8) & 15]).append(digits[(u >> 4) & 15]).append(digits[u & 15]);
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        switch (u) {
        case '"': out_.append("\\\""); continue;
        case '\\': out_.append("\\\\"); continue;
        case '\n': out_.append("\\n"); continue;
        case '\r': out_.append("\\r"); continue;
        case '\t': out_.append("\\t"); continue;
        default: break;
        }
        if (u < 0x20) {
            escape(u);
        } else if (u < 0x80) {
            out_.append(static_cast<char>(u));
        } else if (u < 0x800) {
            // Two bytes: 0xe9 becomes c3 a9.
            out_.append(static_cast<char>(0xc0 | (u >> 6))).append(static_cast<char>(0x80 | (u & 0x3f)));
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // ++i consumes the low half, so the loop does not meet it again as a lone surrogate.
            // U+1F600, held as d83d de00, becomes f0 9f 98 80.
            const char32_t c = QChar::surrogateToUcs4(u, text[++i].unicode());
            out_.append(static_cast<char>(0xf0 | (c >> 18))).append(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out_.append(static_cast<char>(0x80 | ((c >> 6) & 0x3f))).append(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (QChar::isSurrogate(u)) {
            escape(u);  // a lone surrogate has no UTF-8 form; the escape reads back exactly
        } else {
            out_.append(static_cast<char>(0xe0 | (u >> 12))).append(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
            out_.append(static_cast<char>(0x80 | (u & 0x3f)));
        }
    }
    out_.append('"');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(qint64 value) {
    separate();
    out_.append(QByteArray::number(value));
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
    needComma_ = true;
    return *this;
}

std::optional<QJsonObject> smallJsonObject(QByteArrayView json, qsizetype maxBytes) {
    // Tested before the text is copied and parsed, so an oversized record costs neither; exactly
    // maxBytes is still accepted.
    if (json.size() > maxBytes) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace korvex
