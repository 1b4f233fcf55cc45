/*
 * Turns the JSON of manifests and patch documents into records with simdjson's on-demand parser,
 * and writes manifests back as JSON. The decoder of a top object calls others for what is nested
 * in it, and each reads its object through members, which deals out the values by key. A fault at
 * any depth throws DecodeFailure, which ends as an empty result, so no half-read record gets out.
 * Decoding checks syntax, types and required keys, not ranges or the form of digests. The parser
 * moves forward through the text, so a value must be consumed before the next one is asked for.
 */
#include "model/manifest.h"

#include "model/json_writer.h"
#include "model/patches.h"

#include <QStringDecoder>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvex {
namespace {

namespace od = simdjson::ondemand;

// Thrown inside the decoder only; the public entry turns it into "no record".
struct DecodeFailure {};

[[noreturn]] void fail() { throw DecodeFailure{}; }

// Containers nested deeper than this are no manifest (the whole text counts,
// the top object included).
constexpr int maxDepth = 1024;

// Unwraps a simdjson result or throws, which lets the decoders run straight on with no error check
// between steps.
template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
    T value{};
    if (std::move(result).get(value) != simdjson::SUCCESS) fail();
    return value;
}

// Null is absent for an optional key and a fault for a required one.
bool isNull(od::value& v) {
    // type() judges by the first character alone, so a misspelt null gets past it; is_null then
    // checks the whole word and consumes it.
    if (take(v.type()) != od::json_type::null) return false;
    if (!take(v.is_null())) fail();
    return true;
}

// Integers written with a fraction or an exponent must still be whole and
// inside the signed 64-bit range.
qint64 toInteger(od::value v) {
    if (take(v.type()) != od::json_type::number) fail();
    std::int64_t i = 0;
    // A failed get_int64 leaves the value where it is, so the same number can be read again as a
    // double: 1.5e1 fails here and comes out below as 15, while 1.5 is refused.
    if (v.get_int64().get(i) == simdjson::SUCCESS) return i;
    const double d = take(v.get_double());
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The upper bound is exclusive because 2^63 is one more than a qint64 holds and the cast would
    // be undefined; -2^63 does fit.
    if (!std::isfinite(d) || d != std::floor(d) || d < -limit || d >= limit) fail();
    return static_cast<qint64>(d);
}

QString toText(od::value v) {
    if (take(v.type()) != od::json_type::string) fail();
    // The view points into the parser's buffer and dies with it, so both returns below copy the
    // text into a QString.
    const std::string_view s = take(v.get_string());
    const QByteArrayView bytes(s.data(), static_cast<qsizetype>(s.size()));
    // A byte-order mark that starts a string is a character of it, kept.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom).decode(bytes);
    return QString::fromUtf8(bytes);
}

bool toBool(od::value v) {
    if (take(v.type()) != od::json_type::boolean) fail();
    return take(v.get_bool());
}

// A value nobody reads is still read whole: the text must be JSON throughout,
// with no key twice in an object.
void consume(od::value v, int depth) {
    // The on-demand parser checks a value only when it is read. Skipping an unknown one would let
    // a malformed number or word inside it pass.
    switch (take(v.type())) {
    case od::json_type::object: {
        // The top object has depth 0, so 1024 containers may be nested and the next one fails.
        // This also bounds the recursion.
        if (depth >= maxDepth) fail();
        std::unordered_set<std::string_view> keys;
        for (auto member : take(v.get_object())) {
            od::field f = take(std::move(member));
            if (!keys.insert(take(f.unescaped_key())).second) fail();
            consume(f.value(), depth + 1);
        }
        return;
    }
    case od::json_type::array:
        if (depth >= maxDepth) fail();
        for (auto element : take(v.get_array())) consume(take(std::move(element)), depth + 1);
        return;
    case od::json_type::string: take(v.get_string()); return;
    case od::json_type::number: take(v.get_double()); return;
    case od::json_type::boolean: take(v.get_bool()); return;
    case od::json_type::null:
        if (!take(v.is_null())) fail();
        return;
    }
    fail();
}

// Each member of an object: a named one that is not null handed to `use`
// with its index, any other read and let go. A key given twice fails the
// record. Returns which names had a value.
template <std::size_t N, typename Use>
std::bitset<N> members(od::value v, int depth, const std::array<std::string_view, N>& names, Use&& use) {
    if (depth >= maxDepth) fail();
    // Two sets, because a null counts as mentioned but not as present: {"x":null,"x":true} fails
    // as a repeated key, while {"x":null} alone is the same as no x.
    std::bitset<N> mentioned, present;
    std::unordered_set<std::string_view> others;
    for (auto member : take(v.get_object())) {
        od::field f = take(std::move(member));
        const std::string_view key = take(f.unescaped_key());
        const auto named = std::find(names.begin(), names.end(), key);
        if (named == names.end()) {
            if (!others.insert(key).second) fail();
            consume(f.value(), depth + 1);
            continue;
        }
        const auto i = static_cast<std::size_t>(named - names.begin());
        if (mentioned[i]) fail();
        mentioned[i] = true;
        od::value value = f.value();
        if (isNull(value)) continue;
        present[i] = true;
        // The index is the key's place in `names`. The callbacks and the lists given to require go
        // by that place, so a key inserted in the middle shifts all of them. The callback has to
        // read the value to its end before the loop goes on.
        use(i, value);
    }
    return present;
}

// A required key that was null fails like a missing one, since members marks neither as present.
template <std::size_t N>
void require(const std::bitset<N>& present, std::initializer_list<std::size_t> needed) {
    for (std::size_t i : needed)
        if (!present[i]) fail();
}

Form decodeForm(od::value v, int depth) {
    Form f;
    const auto present = members<2>(v, depth, {"h", "s"}, [&](std::size_t i, od::value value) {
        if (i == 0) f.h = toText(value);
        else f.s = toInteger(value);
    });
    require(present, {0, 1});
    return f;
}

Chunk decodeChunk(od::value v, int depth) {
    Chunk c;
    const auto present = members<3>(v, depth, {"h", "s", "z"}, [&](std::size_t i, od::value value) {
        if (i == 0) c.h = toText(value);
        else if (i == 1) c.s = toInteger(value);
        else c.z = decodeForm(value, depth + 1);
    });
    // Only the first two are required; without a "z", or with a null one, c.z stays unset.
    require(present, {0, 1});
    return c;
}

PatchSet decodePatchSet(od::value v, int depth) {
    PatchSet p;
    const auto present = members<3>(v, depth, {"from", "h", "s"}, [&](std::size_t i, od::value value) {
        if (i == 0) p.from = toInteger(value);
        else if (i == 1) p.h = toText(value);
        else p.s = toInteger(value);
    });
    require(present, {0, 1, 2});
    return p;
}

template <typename Element, typename Decode>
QList<Element> decodeArray(od::value v, int depth, Decode decode) {
    if (depth >= maxDepth) fail();
    od::array array = take(v.get_array());
    QList<Element> out;
    // count_elements runs through the array and rewinds it, so the list is allocated once and the
    // loop below still starts at the first element. It must come before the loop.
    out.reserve(static_cast<qsizetype>(take(array.count_elements())));
    for (auto element : array) out.append(decode(take(std::move(element)), depth + 1));
    return out;
}

ManifestFile decodeFile(od::value v, int depth) {
    ManifestFile f;
    const auto present = members<6>(v, depth, {"p", "s", "h", "x", "c", "z"}, [&](std::size_t i, od::value value) {
        switch (i) {
        case 0: f.p = toText(value); break;
        case 1: f.s = toInteger(value); break;
        case 2: f.h = toText(value); break;
        case 3: f.x = toBool(value); break;
        // An empty array still sets f.c, to an empty list, which differs from a file without the
        // key; encodeManifest keeps the two apart.
        case 4: f.c = decodeArray<Chunk>(value, depth + 1, decodeChunk); break;
        default: f.z = decodeForm(value, depth + 1);
        }
    });
    require(present, {0, 1, 2});
    return f;
}

LauncherInfo decodeLauncher(od::value v, int depth) {
    LauncherInfo l;
    const auto present = members<3>(v, depth, {"v", "h", "s"}, [&](std::size_t i, od::value value) {
        if (i == 0) l.v = toInteger(value);
        else if (i == 1) l.h = toText(value);
        else l.s = toInteger(value);
    });
    require(present, {0, 1, 2});
    return l;
}

Manifest decode(od::value top) {
    Manifest m;
    const auto present = members<8>(top, 0, {"version", "build", "protocol", "app", "min_launcher", "files", "launcher", "patches"},
                                    [&](std::size_t i, od::value value) {
        switch (i) {
        case 0: m.version = toText(value); break;
        case 1: m.build = toInteger(value); break;
        case 2: m.protocolVersion = toInteger(value); break;
        case 3: m.app = toText(value); break;
        case 4: m.min_launcher = toInteger(value); break;
        case 5: m.files = decodeArray<ManifestFile>(value, 1, decodeFile); break;
        case 6: m.launcher = decodeLauncher(value, 1); break;
        default: m.patches = decodeArray<PatchSet>(value, 1, decodePatchSet);
        }
    });
    // Required are version, build, app and files. Without "patches" the list just stays empty, so
    // absent, null and [] all read alike.
    require(present, {0, 1, 3, 5});
    return m;
}

PatchReference decodeReference(od::value v, int depth) {
    PatchReference r;
    const auto present = members<2>(v, depth, {"h", "s"}, [&](std::size_t i, od::value value) {
        if (i == 0) r.h = toText(value);
        else r.s = toInteger(value);
    });
    require(present, {0, 1});
    return r;
}

Patch decodePatch(od::value v, int depth) {
    Patch p;
    const auto present = members<5>(v, depth, {"t", "ts", "h", "s", "r"}, [&](std::size_t i, od::value value) {
        switch (i) {
        case 0: p.target = toText(value); break;
        case 1: p.targetSize = toInteger(value); break;
        case 2: p.h = toText(value); break;
        case 3: p.s = toInteger(value); break;
        default: p.reference = decodeArray<PatchReference>(value, depth + 1, decodeReference);
        }
    });
    // "r" must be given even when there is nothing to list; an empty array will do.
    require(present, {0, 1, 2, 3, 4});
    return p;
}

PatchDocument decodeDocument(od::value top) {
    PatchDocument d;
    const auto present = members<3>(top, 0, {"from", "to", "patches"}, [&](std::size_t i, od::value value) {
        if (i == 0) d.from = toInteger(value);
        else if (i == 1) d.to = toInteger(value);
        else d.patches = decodeArray<Patch>(value, 1, decodePatch);
    });
    require(present, {0, 1, 2});
    return d;
}

}  // namespace

namespace {

// The whole text as one JSON value read by `decode`; nothing for any fault.
template <typename Decode>
auto decodeWhole(QByteArrayView text, Decode decode) -> std::optional<decltype(decode(std::declval<od::value>()))> {
    if (text.startsWith("\xEF\xBB\xBF")) text = text.sliced(3);
    try {
        std::string padded;
        // Reserving before the append leaves the padding free behind the text; the parser may read
        // there, and the capacity passed to it below says how much there is.
        padded.reserve(static_cast<std::size_t>(text.size()) + simdjson::SIMDJSON_PADDING);
        padded.append(text.data(), static_cast<std::size_t>(text.size()));
        od::parser parser;
        od::document document = take(parser.iterate(simdjson::padded_string_view(padded.data(), padded.size(), padded.capacity())));
        // A document that is a bare number, string or word fails here; only an object or array can
        // be taken as a value. The result owns its strings, so it may outlive the parser and the
        // padded copy.
        auto value = decode(take(document.get_value()));
        const char* after = nullptr;
        // After the closing brace the parser must stand at the end of the text. In "{...} x" it
        // still has a location to give, and the document is refused.
        if (document.current_location().get(after) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
        return value;
    } catch (const DecodeFailure&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// `room` is the whole readable length from `text` on, not just the spare part: at least `size`
// plus simdjson's padding. The bytes must stay alive and unchanged until this returns.
std::optional<Manifest> decodePadded(const char* text, std::size_t size, std::size_t room) {
    try {
        od::parser parser;
        od::document document = take(parser.iterate(simdjson::padded_string_view(text, size, room)));
        Manifest m = decode(take(document.get_value()));
        // Nothing may follow the top object.
        const char* after = nullptr;
        if (document.current_location().get(after) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
        return m;
    } catch (const DecodeFailure&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // a record too big for the memory left is no record
    }
}

// A byte-order mark before the text is allowed, as editors write one.
QByteArrayView withoutMark(QByteArrayView text) { return text.startsWith("\xEF\xBB\xBF") ? text.sliced(3) : text; }

}  // namespace

std::optional<Manifest> decodeManifest(QByteArrayView text) {
    text = withoutMark(text);
    // The parser reads a little past the end: the text gets room for it.
    std::string padded;
    // The copy is made outside decodePadded and its handlers, so running out of memory here needs
    // a handler of its own.
    try {
        padded.reserve(static_cast<std::size_t>(text.size()) + simdjson::SIMDJSON_PADDING);
        padded.append(text.data(), static_cast<std::size_t>(text.size()));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return decodePadded(padded.data(), padded.size(), padded.capacity());
}

std::optional<Manifest> decodeManifestInPlace(const QByteArray& json) {
    const QByteArrayView text = withoutMark(json);
    // The array's own room past its end (less its terminating zero).
    const qsizetype room = json.capacity() - json.size() - 1;
    // Too little room means decoding from a padded copy instead. An array filled to its capacity
    // gives -1 and takes this way too.
    if (room < static_cast<qsizetype>(simdjson::SIMDJSON_PADDING)) return decodeManifest(text);
    // Cutting a mark moves the start and shortens the text by the same 3 bytes, so the room past
    // the end stays right: with size 1000 and capacity 1100 it is 99 either way.
    return decodePadded(text.data(), static_cast<std::size_t>(text.size()), static_cast<std::size_t>(text.size() + room));
}

namespace {
void writeForm(JsonWriter& w, const Form& f) {
    w.key("z").beginObject();
    w.key("h").string(f.h);
    w.key("s").integer(f.s);
    w.endObject();
}
}  // namespace

std::optional<PatchDocument> decodePatchDocument(QByteArrayView json) { return decodeWhole(json, decodeDocument); }

// Writes the keys in a fixed order and leaves out optional ones that are unset, never writing
// null. Unknown keys met in decoding are not kept in the record, so decoding and encoding again
// need not give the same bytes, and a digest or signature of the served text may no longer match.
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
        // Tests whether x was given, not its value: a false that was set is written as false.
        if (f.x) w.key("x").boolean(*f.x);
        if (f.c) {
            w.key("c").beginArray();
            for (const Chunk& c : *f.c) {
                w.beginObject();
                w.key("h").string(c.h);
                w.key("s").integer(c.s);
                if (c.z) writeForm(w, *c.z);
                w.endObject();
            }
            w.endArray();
        }
        if (f.z) writeForm(w, *f.z);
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
    // An empty list is left out, which decode reads back as the same empty list.
    if (!m.patches.isEmpty()) {
        w.key("patches").beginArray();
        for (const PatchSet& p : m.patches) {
            w.beginObject();
            w.key("from").integer(p.from);
            w.key("h").string(p.h);
            w.key("s").integer(p.s);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
    return w.take();
}

}  // namespace korvex
