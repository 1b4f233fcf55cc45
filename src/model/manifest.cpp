#include "model/manifest.h"

#include "model/json_reader.h"
#include "model/json_writer.h"

#include <array>
#include <cmath>
#include <new>

namespace korvex {
namespace {

using json::Value;
using Kind = json::Value::Kind;

// Thrown inside the decoder only; the public entry turns it into "no record".
struct DecodeFailure {};

[[noreturn]] void fail() { throw DecodeFailure{}; }

// Each value read as its key's type demands. Integers written with a
// fraction or an exponent must still be whole and inside the signed 64-bit
// range.
qint64 toInteger(const Value& v) {
    if (v.kind != Kind::number) fail();
    const json::Number n = json::number(v);
    if (n.isInteger) return n.integer;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(n.real) || n.real != std::floor(n.real) || n.real < -limit || n.real >= limit) fail();
    return static_cast<qint64>(n.real);
}

QString toText(const Value& v) {
    if (v.kind != Kind::string) fail();
    return json::text(v);
}

bool toBool(const Value& v) {
    if (v.kind != Kind::boolean) fail();
    return json::boolean(v);
}

const Value& toObject(const Value& v) {
    if (v.kind != Kind::object) fail();
    return v;
}

const Value& toArray(const Value& v) {
    if (v.kind != Kind::array) fail();
    return v;
}

// The last value of each key an object is read for (null counts as absent).
template <std::size_t N>
std::array<std::optional<Value>, N> membersOf(const Value& object, const std::array<QLatin1StringView, N>& names) {
    std::array<std::optional<Value>, N> found;
    json::forEachMember(toObject(object), [&](const json::Key& key, const Value& v) {
        for (std::size_t i = 0; i < N; ++i)
            if (key.is(names[i])) found[i] = v.kind == Kind::null ? std::nullopt : std::optional<Value>(v);
    });
    return found;
}

const Value& required(const std::optional<Value>& v) {
    if (!v) fail();
    return *v;
}

template <typename F>
auto optional(const std::optional<Value>& v, F convert) -> std::optional<decltype(convert(Value{}))> {
    if (!v) return std::nullopt;
    return convert(*v);
}

Chunk decodeChunk(const Value& v) {
    const auto m = membersOf<2>(v, {QLatin1StringView("h"), QLatin1StringView("s")});
    return Chunk{toText(required(m[0])), toInteger(required(m[1]))};
}

QList<Chunk> decodeChunks(const Value& v) {
    QList<Chunk> out;
    out.reserve(json::countElements(toArray(v)));
    json::forEachElement(v, [&](const Value& e) { out.append(decodeChunk(e)); });
    return out;
}

ManifestFile decodeFile(const Value& v) {
    const auto m = membersOf<5>(v, {QLatin1StringView("p"), QLatin1StringView("s"), QLatin1StringView("h"),
                                    QLatin1StringView("x"), QLatin1StringView("c")});
    ManifestFile f;
    f.p = toText(required(m[0]));
    f.s = toInteger(required(m[1]));
    f.h = toText(required(m[2]));
    f.x = optional(m[3], toBool);
    f.c = optional(m[4], decodeChunks);
    return f;
}

LauncherInfo decodeLauncher(const Value& v) {
    const auto m = membersOf<3>(v, {QLatin1StringView("v"), QLatin1StringView("h"), QLatin1StringView("s")});
    return LauncherInfo{toInteger(required(m[0])), toText(required(m[1])), toInteger(required(m[2]))};
}

Manifest decode(const Value& top) {
    const auto m = membersOf<7>(top, {QLatin1StringView("version"), QLatin1StringView("build"), QLatin1StringView("protocol"),
                                      QLatin1StringView("app"), QLatin1StringView("min_launcher"), QLatin1StringView("files"),
                                      QLatin1StringView("launcher")});
    Manifest out;
    out.version = toText(required(m[0]));
    out.build = toInteger(required(m[1]));
    out.protocolVersion = optional(m[2], toInteger);
    out.app = toText(required(m[3]));
    out.min_launcher = optional(m[4], toInteger);
    const Value& files = toArray(required(m[5]));
    out.files.reserve(json::countElements(files));
    json::forEachElement(files, [&](const Value& e) { out.files.append(decodeFile(e)); });
    out.launcher = optional(m[6], decodeLauncher);
    return out;
}

}  // namespace

std::optional<Manifest> decodeManifest(QByteArrayView text) {
    const std::optional<Value> top = json::check(text);
    if (!top || top->kind != Kind::object) return std::nullopt;
    try {
        return decode(*top);
    } catch (const DecodeFailure&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // a record too big for the memory left is no record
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
