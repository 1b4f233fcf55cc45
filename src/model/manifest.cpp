#include "model/manifest.h"

#include "model/json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <cstdlib>

namespace korvex {
namespace {

// Thrown inside the decoder only; the public entry turns it into "no record".
struct DecodeFailure {};

[[noreturn]] void fail() { throw DecodeFailure{}; }

qint64 toInteger(const QJsonValue& v) {
    if (!v.isDouble()) fail();
    // Qt keeps integers that fit in 64 bits exactly; anything else arrives as a
    // double, which must be whole and inside the signed 64-bit range.
    const QVariant var = v.toVariant();
    if (var.typeId() == QMetaType::LongLong) return var.toLongLong();
    const double d = v.toDouble();
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(d) || d != std::floor(d) || d < -limit || d >= limit) fail();
    return static_cast<qint64>(d);
}

QString toText(const QJsonValue& v) {
    if (!v.isString()) fail();
    return v.toString();
}

bool toBool(const QJsonValue& v) {
    if (!v.isBool()) fail();
    return v.toBool();
}

const QJsonObject toObject(const QJsonValue& v) {
    if (!v.isObject()) fail();
    return v.toObject();
}

const QJsonArray toArray(const QJsonValue& v) {
    if (!v.isArray()) fail();
    return v.toArray();
}

QJsonValue required(const QJsonObject& o, QLatin1StringView key) {
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull()) fail();
    return *it;
}

template <typename F>
auto optional(const QJsonObject& o, QLatin1StringView key, F convert)
    -> std::optional<decltype(convert(QJsonValue{}))> {
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull()) return std::nullopt;
    return convert(*it);
}

Chunk decodeChunk(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return Chunk{toText(required(o, QLatin1StringView("h"))),
                 toInteger(required(o, QLatin1StringView("s")))};
}

QList<Chunk> decodeChunks(const QJsonValue& v) {
    const QJsonArray a = toArray(v);
    QList<Chunk> out;
    out.reserve(a.size());
    for (const QJsonValue& e : a) out.append(decodeChunk(e));
    return out;
}

ManifestFile decodeFile(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    ManifestFile f;
    f.p = toText(required(o, QLatin1StringView("p")));
    f.s = toInteger(required(o, QLatin1StringView("s")));
    f.h = toText(required(o, QLatin1StringView("h")));
    f.x = optional(o, QLatin1StringView("x"), toBool);
    f.c = optional(o, QLatin1StringView("c"), decodeChunks);
    return f;
}

LauncherInfo decodeLauncher(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return LauncherInfo{toInteger(required(o, QLatin1StringView("v"))),
                        toText(required(o, QLatin1StringView("h"))),
                        toInteger(required(o, QLatin1StringView("s")))};
}

Manifest decode(const QJsonObject& o) {
    Manifest m;
    m.version = toText(required(o, QLatin1StringView("version")));
    m.build = toInteger(required(o, QLatin1StringView("build")));
    m.protocolVersion = optional(o, QLatin1StringView("protocol"), toInteger);
    m.app = toText(required(o, QLatin1StringView("app")));
    m.min_launcher = optional(o, QLatin1StringView("min_launcher"), toInteger);
    const QJsonArray files = toArray(required(o, QLatin1StringView("files")));
    m.files.reserve(files.size());
    for (const QJsonValue& e : files) m.files.append(decodeFile(e));
    m.launcher = optional(o, QLatin1StringView("launcher"), decodeLauncher);
    return m;
}

// Qt's parser cannot throw through its own code: out of memory, it ends the
// process. So the room it takes at most is asked for first (measured: under
// six times the text, with the copy it parses one more), and a document that
// would not fit fails as a bad one does.
constexpr qsizetype parseRoomFactor = 7;

bool roomToParse(qsizetype size) {
    void* volatile room = std::malloc(static_cast<std::size_t>(size) * parseRoomFactor);
    if (!room) return false;
    std::free(room);
    return true;
}

}  // namespace

std::optional<Manifest> decodeManifest(QByteArrayView json) {
    if (!roomToParse(json.size())) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    try {
        return decode(doc.object());
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

QByteArray encodeManifest(const Manifest& m) {
    JsonWriter w;
    w.beginObject();
    w.key("version").string(m.version);
    w.key("build").integer(m.build);
    w.key("app").string(m.app);
    if (m.min_launcher) w.key("min_launcher").integer(*m.min_launcher);
    w.key("files").beginArray();
    for (const ManifestFile& f : m.files) {
        w.beginObject();
        w.key("p").string(f.p);
        w.key("s").integer(f.s);
        w.key("h").string(f.h);
        if (f.x) w.key("x").boolean(*f.x);
        if (f.c) {
            w.key("c").beginArray();
            for (const Chunk& c : *f.c) {
                w.beginObject();
                w.key("h").string(c.h);
                w.key("s").integer(c.s);
                w.endObject();
            }
            w.endArray();
        }
        w.endObject();
    }
    w.endArray();
    if (m.launcher) {
        w.key("launcher").beginObject();
        w.key("v").integer(m.launcher->v);
        w.key("h").string(m.launcher->h);
        w.key("s").integer(m.launcher->s);
        w.endObject();
    }
    if (m.protocolVersion) w.key("protocol").integer(*m.protocolVersion);
    w.endObject();
    return w.take();
}

}  // namespace korvex
