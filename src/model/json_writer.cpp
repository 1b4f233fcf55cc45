#include "model/json_writer.h"

namespace korvex {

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
    out_.append('"').append(name).append("\":");
    return *this;
}

JsonWriter& JsonWriter::string(const QString& text) {
    separate();
    out_.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
            if (c < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out_.append("\\u00").append(digits[c >> 4]).append(digits[c & 15]);
            } else {
                out_.append(ch);
            }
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

}  // namespace korvex
