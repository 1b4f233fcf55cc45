// The manifest decoder as it was written on Qt's document tree: the
// yardstick the launcher's decoder is checked against (they must agree on
// every text but those strict JSON refuses: see strict_json.h).
#pragma once

#include "model/manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <cmath>

namespace korvex::test {
namespace reference {


// Thrown inside the decoder only; the public entry turns it into "no record".
struct DecodeFailure {};

// Throwing leaves any depth of nested decoding at once, and `decodeManifestWithQt` is where it is
// caught. Since this never returns, the helpers below can use it as a guard and read the value on
// the next line.
[[noreturn]] inline void fail() { throw DecodeFailure{}; }

inline qint64 toInteger(const QJsonValue& v) {
    if (!v.isDouble()) fail();
    // Qt keeps integers that fit in 64 bits exactly; anything else arrives as a
    // double, which must be whole and inside the signed 64-bit range.
    const QVariant var = v.toVariant();
    // An integer beyond 64 bits, such as 9223372036854775808, is no LongLong and goes on to the
    // double checks, where it equals `limit` and fails.
    if (var.typeId() == QMetaType::LongLong) return var.toLongLong();
    const double d = v.toDouble();
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The bounds differ because -2^63 fits a qint64 and 2^63 does not. 1.5 fails since its floor
    // is 1. These checks have to come before the cast, which is undefined for a double out of
    // range.
    if (!std::isfinite(d) || d != std::floor(d) || d < -limit || d >= limit) fail();
    return static_cast<qint64>(d);
}

// The type is checked first because Qt's `toString` gives an empty string for any other type,
// which would pass a number off as empty text.
inline QString toText(const QJsonValue& v) {
    if (!v.isString()) fail();
    return v.toString();
}

inline bool toBool(const QJsonValue& v) {
    if (!v.isBool()) fail();
    return v.toBool();
}

inline const QJsonObject toObject(const QJsonValue& v) {
    if (!v.isObject()) fail();
    return v.toObject();
}

inline const QJsonArray toArray(const QJsonValue& v) {
    if (!v.isArray()) fail();
    return v.toArray();
}

// A key holding null counts as missing, so both fail the whole manifest.
inline QJsonValue required(const QJsonObject& o, QLatin1StringView key) {
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull()) fail();
    return *it;
}

// Absent and null both give nullopt, but a value of the wrong type still fails through `convert`.
// The result type follows `convert`: with `decodeChunks` it is an optional list, so an empty array
// stays distinct from no key.
template <typename F>
inline auto optional(const QJsonObject& o, QLatin1StringView key, F convert)
    -> std::optional<decltype(convert(QJsonValue{}))> {
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull()) return std::nullopt;
    return convert(*it);
}

inline Form decodeForm(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return Form{toText(required(o, QLatin1StringView("h"))), toInteger(required(o, QLatin1StringView("s")))};
}

inline Chunk decodeChunk(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return Chunk{toText(required(o, QLatin1StringView("h"))), toInteger(required(o, QLatin1StringView("s"))),
                 optional(o, QLatin1StringView("z"), decodeForm)};
}

inline PatchSet decodePatchSet(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return PatchSet{toInteger(required(o, QLatin1StringView("from"))), toText(required(o, QLatin1StringView("h"))),
                    toInteger(required(o, QLatin1StringView("s")))};
}

inline QList<Chunk> decodeChunks(const QJsonValue& v) {
    const QJsonArray a = toArray(v);
    QList<Chunk> out;
    out.reserve(a.size());
    // Order is kept, and one bad element fails the whole manifest rather than being skipped.
    for (const QJsonValue& e : a) out.append(decodeChunk(e));
    return out;
}

inline ManifestFile decodeFile(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    ManifestFile f;
    f.p = toText(required(o, QLatin1StringView("p")));
    f.s = toInteger(required(o, QLatin1StringView("s")));
    f.h = toText(required(o, QLatin1StringView("h")));
    f.x = optional(o, QLatin1StringView("x"), toBool);
    f.c = optional(o, QLatin1StringView("c"), decodeChunks);
    f.z = optional(o, QLatin1StringView("z"), decodeForm);
    return f;
}

inline LauncherInfo decodeLauncher(const QJsonValue& v) {
    const QJsonObject o = toObject(v);
    return LauncherInfo{toInteger(required(o, QLatin1StringView("v"))),
                        toText(required(o, QLatin1StringView("h"))),
                        toInteger(required(o, QLatin1StringView("s")))};
}

// Keys that are not asked for here are ignored. Values are checked for type and integer range
// alone, so a negative size or an empty digest still decodes.
inline Manifest decode(const QJsonObject& o) {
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
    // A missing list and an empty one both leave `patches` empty, unlike a file's `c`, which keeps
    // the two apart.
    if (const auto patches = optional(o, QLatin1StringView("patches"), toArray))
        for (const QJsonValue& e : *patches) m.patches.append(decodePatchSet(e));
    return m;
}


}  // namespace reference

inline std::optional<Manifest> decodeManifestWithQt(QByteArrayView json) {
    using namespace reference;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &error);
    // Valid JSON whose top level is an array is refused here too, before `doc.object()` could turn
    // it into an empty object.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    try {
        return decode(doc.object());
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

}  // namespace korvex::test
