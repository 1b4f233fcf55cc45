// A minimal compact JSON writer that keeps keys in the order they are given
// (QJsonObject would sort them).
#pragma once

#include <QByteArray>
#include <QString>

namespace korvex {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(const char* name);
    JsonWriter& string(const QString& text);
    JsonWriter& integer(qint64 value);
    JsonWriter& boolean(bool value);
    QByteArray take() { return std::move(out_); }

private:
    void separate();
    QByteArray out_;
    bool needComma_ = false;
};

}  // namespace korvex
