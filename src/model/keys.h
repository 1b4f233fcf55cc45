// The keys a signing launcher trusts, as a versioned document the studio
// publishes (keys/<N>.json, signed at signatures/<digest of its bytes>): the
// keys that sign the next such document, those that sign manifests and
// those that sign freshness documents, each with a threshold. Document N+1
// counts only when a threshold of N's document keys and of its own signed
// it, so a stolen or lost key is replaced by publishing a new document, and
// no launcher needs to be reinstalled. A launcher built with one public key
// starts from version 0: that key in every role. Pure.
#pragma once

#include "cdc/signature.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvex {

struct KeyRole {
    QStringList keys;  // public keys, 64 hex characters each, no two alike
    int threshold = 1;
    bool operator==(const KeyRole&) const = default;
};

struct KeysDocument {
    QString game;
    qint64 version = 0;
    KeyRole documents;  // sign the next keys document
    KeyRole manifest;
    KeyRole freshness;
    bool operator==(const KeysDocument&) const = default;
};

// A role holds at most this many keys; a signature file at most this many signatures.
inline constexpr qsizetype maxRoleKeys = 16;
inline constexpr qsizetype maxSignatures = 16;

QByteArray encodeKeys(const KeysDocument& d);
// Nothing for bytes that are not such a document (a version of 1 or more,
// every role with 1 to 16 distinct keys and a threshold within them).
std::optional<KeysDocument> decodeKeys(QByteArrayView json);

// Version 0: the one key a launcher was built with, in every role.
KeysDocument builtInKeys(const QString& game, const Ed25519::PublicKey& key);

// Whether at least the role's threshold of its keys signed exactly
// `message`; `signatures` holds 64-byte signatures one after another.
bool signedEnough(const KeyRole& role, QByteArrayView message, QByteArrayView signatures);

// Whether `next` (as `bytes`, with `signatures`) may replace `current`: the
// version one above, the same game, signed by a threshold of the current
// document keys and a threshold of its own.
bool follows(const KeysDocument& current, const KeysDocument& next, QByteArrayView bytes, QByteArrayView signatures);

// A role as one text (its keys in order, and its threshold): what a record of
// a build acted on or a freshness version taken was trusted under.
QString fingerprint(const KeyRole& role);
// Whether a text read back from a record is of that form (empty counts: the built-in key).
bool isFingerprint(const QString& text);

}  // namespace korvex
