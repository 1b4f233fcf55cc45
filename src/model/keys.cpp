/*
 * Reads and writes the document that names, for each role, the public keys that may sign and how
 * many of them must, and checks signatures against it. A chain of documents starts from
 * builtInKeys or a decoded one, and follows() says whether the next may replace the current.
 * signedEnough does the counting for it. A role can also be turned into a short text, whose form
 * isFingerprint checks when it is read back from a record.
 */
#include "model/keys.h"

#include "cdc/digest.h"
#include "model/json_writer.h"
#include "model/layout.h"
#include "model/limits.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QVariant>

#include <algorithm>

namespace korvex {
namespace {

void writeRole(JsonWriter& w, const char* name, const KeyRole& r) {
    w.key(name).beginObject();
    w.key("keys").beginArray();
    for (const QString& k : r.keys) w.string(k);
    w.endArray();
    w.key("threshold").integer(r.threshold);
    w.endObject();
}

std::optional<KeyRole> roleOf(const QJsonValue& v) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    const QJsonValue keys = o.value(QLatin1StringView("keys"));
    const QVariant threshold = o.value(QLatin1StringView("threshold")).toVariant();
    if (!keys.isArray() || threshold.typeId() != QMetaType::LongLong) return std::nullopt;
    KeyRole r;
    QSet<QString> seen;
    for (const QJsonValue& k : keys.toArray()) {
        // Keys are compared in lower case, since one key written in two cases would otherwise be
        // listed twice and count twice towards the threshold.
        if (!k.isString() || !Ed25519::parsePublicKey(k.toString()) || seen.contains(k.toString().toLower())) return std::nullopt;
        seen.insert(k.toString().toLower());
        r.keys.append(k.toString().toLower());
    }
    // A threshold above the number of keys could never be met, and one of zero would be met with
    // no valid signature at all.
    if (r.keys.isEmpty() || r.keys.size() > maxRoleKeys || threshold.toLongLong() < 1 || threshold.toLongLong() > r.keys.size())
        return std::nullopt;
    r.threshold = static_cast<int>(threshold.toLongLong());
    return r;
}

}  // namespace

QByteArray encodeKeys(const KeysDocument& d) {
    JsonWriter w;
    w.beginObject();
    w.key("game").string(d.game);
    w.key("version").integer(d.version);
    writeRole(w, "documents", d.documents);
    writeRole(w, "manifest", d.manifest);
    writeRole(w, "freshness", d.freshness);
    w.endObject();
    return w.take();
}

std::optional<KeysDocument> decodeKeys(QByteArrayView json) {
    const std::optional<QJsonObject> read = smallJsonObject(json, Limits::keysDocumentMaxBytes);
    if (!read) return std::nullopt;
    const QJsonObject& o = *read;
    const QJsonValue game = o.value(QLatin1StringView("game"));
    const QVariant version = o.value(QLatin1StringView("version")).toVariant();
    const auto documents = roleOf(o.value(QLatin1StringView("documents"))), manifest = roleOf(o.value(QLatin1StringView("manifest"))),
               freshness = roleOf(o.value(QLatin1StringView("freshness")));
    if (!game.isString() || hasControlCharacter(game.toString()) || version.typeId() != QMetaType::LongLong ||
        version.toLongLong() < 1 || !documents || !manifest || !freshness)
        return std::nullopt;
    return KeysDocument{game.toString(), version.toLongLong(), *documents, *manifest, *freshness};
}

KeysDocument builtInKeys(const QString& game, const Ed25519::PublicKey& key) {
    const KeyRole one{{Ed25519::hex(key).toLower()}, 1};
    // Version 0 is below what decodeKeys accepts, so a document of version 1 can follow the
    // built-in one.
    return KeysDocument{game, 0, one, one, one};
}

bool signedEnough(const KeyRole& role, QByteArrayView message, QByteArrayView signatures) {
    // Signatures lie end to end at a fixed length, so a remainder means a damaged file. The cap
    // bounds the work below, which may try every signature against every key.
    if (signatures.isEmpty() || signatures.size() % Ed25519::signatureSize != 0 ||
        signatures.size() / Ed25519::signatureSize > maxSignatures)
        return false;
    // Counts keys, not signatures: with a threshold of 2, two signatures by the same key make one
    // signer and fail. The order of the signatures does not matter.
    int signers = 0;
    for (const QString& hex : role.keys) {
        const std::optional<Ed25519::PublicKey> key = Ed25519::parsePublicKey(hex);
        if (!key) continue;
        for (qsizetype at = 0; at < signatures.size(); at += Ed25519::signatureSize)
            if (Ed25519::verify(*key, message, signatures.sliced(at, Ed25519::signatureSize))) {
                ++signers;
                break;
            }
    }
    return signers >= role.threshold;
}

// Both the current and the next documents role must have signed, so the old keys approve the
// change and the new ones prove they can sign. Versions go up one at a time: from 3, a document of
// version 5 is reached only through 4. The caller must pass the exact bytes that next was decoded
// from, as nothing here compares the two.
bool follows(const KeysDocument& current, const KeysDocument& next, QByteArrayView bytes, QByteArrayView signatures) {
    return next.version == current.version + 1 && next.game == current.game && signedEnough(current.documents, bytes, signatures) &&
           signedEnough(next.documents, bytes, signatures);
}

bool isFingerprint(const QString& text) {
    // Room for 64 hex digits and a separator for each key, and a few more characters for the
    // threshold. Only length and alphabet are checked, and empty text passes.
    if (text.size() > maxRoleKeys * 65 + 8) return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              c == QLatin1Char(',') || c == QLatin1Char('/')))
            return false;
    return true;
}

// Keys are joined in the role's own order, so the same keys listed in another order give a
// different text.
QString fingerprint(const KeyRole& role) { return role.keys.join(QLatin1Char(',')) + QLatin1Char('/') + QString::number(role.threshold); }

}  // namespace korvex
