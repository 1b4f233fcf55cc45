// Reading a listing as rclone's daemon answers it: apart from the daemon, a
// pure function of the answer.
#include "publish/remote.h"

#include "model/layout.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace korvex::publish {

// Reduces the daemon's answer to entries whose names can be joined to a folder path without
// leaving it. A missing "list" gives an empty array and so no entries. A ModTime that does not
// parse leaves an invalid date, but the entry is kept.
std::vector<Remote::Entry> Remote::entriesOf(const QJsonObject& answer) {
    std::vector<Entry> entries;
    for (const QJsonValue& v : answer.value(QLatin1String("list")).toArray()) {
        const QJsonObject o = v.toObject();
        const QJsonValue name = o.value(QLatin1String("Name"));
        const QString text = name.toString();
        if (!name.isString() || text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("..") ||
            text.contains(QLatin1Char('/')) || hasControlCharacter(text))
            continue;
        const QJsonValue size = o.value(QLatin1String("Size"));
        const double bytes = size.toDouble(-1);
        // The range is tested before the cast, since converting an out-of-range double to qint64
        // is undefined. 12.5 casts to 12, differs, and becomes -1.
        const bool whole = size.isDouble() && bytes >= 0 && bytes <= 9e15 && bytes == static_cast<double>(static_cast<qint64>(bytes));
        entries.push_back(Entry{text, whole ? static_cast<qint64>(bytes) : -1,
                                QDateTime::fromString(o.value(QLatin1String("ModTime")).toString(), Qt::ISODateWithMs)});
    }
    return entries;
}

}  // namespace korvex::publish
