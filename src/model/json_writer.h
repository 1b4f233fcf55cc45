// A minimal compact JSON writer that keeps keys in the order they are given
// (QJsonObject would sort them), and the reading of the small records it
// writes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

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

// A record of at most `maxBytes` that is one JSON object; nothing otherwise.
std::optional<QJsonObject> smallJsonObject(QByteArrayView json, qsizetype maxBytes);

}  // namespace korvex
