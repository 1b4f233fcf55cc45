/*
 * Keeps the numbered series of keys documents, each naming the public keys of three roles.
 * initKeys writes version 1, signed by the key it is given and by the new documents key;
 * rotateKeys adds a version with one role's key replaced, signed by the documents key of the
 * version before, so that whoever holds one version can check the next. Both finish their checks
 * on OUT_DIR and the signing key before making new keys, and write the document last. Private keys
 * are found again by deriving the public key of each file in their folder.
 */
#include "publish/keys_documents.h"

#include "cdc/digest.h"
#include "host/files.h"
#include "model/layout.h"
#include "model/settings.h"
#include "publish/failure.h"
#include "publish/publisher.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace korvex::publish {
namespace {

// These words also form the key files' names and are what roleNamed accepts, so changing one
// changes both.
const char* nameOf(KeyRoleName role) {
    switch (role) {
    case KeyRoleName::documents: return "documents";
    case KeyRoleName::manifest: return "manifest";
    case KeyRoleName::freshness: break;
    }
    return "freshness";
}

// The private keys' folder: made for its owner alone when missing; one
// others may enter is refused.
void ownFolder(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    // An existing folder is no failure yet; the checks below judge whatever stands there.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) fail(PublishFault::key, "cannot make " + dir.toStdString());
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused as well.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(PublishFault::key, dir.toStdString() + " is not a folder");
    // 0755 leaves 055 and is refused; 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
        fail(PublishFault::key, "the private keys' folder " + dir.toStdString() + " is open to others: chmod 700 " + dir.toStdString());
}

// A new key for `role` of version `version`, in its own new file.
QString newKey(const QString& privateDir, KeyRoleName role, qint64 version, KeysMade& made) {
    // For example manifest-3.pem. generateKey refuses a name already taken, so an older key is not
    // overwritten.
    const QString path = joinPath(privateDir, QStringLiteral("%1-%2.pem").arg(QLatin1String(nameOf(role))).arg(version));
    // Lower case, because the lookups here compare hex digits as text.
    const QString hex = Ed25519::hex(generateKey(path)).toLower();
    made.privateKeys.emplace_back(std::string(nameOf(role)) + " key of version " + std::to_string(version), path);
    return hex;
}

// The reference points into `d`, so callers can assign a role through it.
KeyRole& roleOf(KeysDocument& d, KeyRoleName role) {
    return role == KeyRoleName::documents ? d.documents : role == KeyRoleName::manifest ? d.manifest : d.freshness;
}

// The document and its signatures (one after another) under signatures/<digest>.
void writeKeys(const QString& outDir, const KeysDocument& d, const std::vector<const Ed25519::PrivateKey*>& signers) {
    // Encoded once: the same bytes are signed, hashed for the signature's name and written.
    const QByteArray json = encodeKeys(d);
    QByteArray signatures;
    for (const Ed25519::PrivateKey* k : signers) signatures += k->sign(json);
    translated([&] {
        host::createFolder(joinPath(outDir, ServerLayout::signatures()));
        // The signatures go first, so that a document on disk is not without them if the run stops
        // in between.
        host::writeFileAtomically(joinPath(outDir, ServerLayout::signature(CDC::sha256(CDC::asBytes(json)))), signatures);
        host::createFolder(joinPath(outDir, QStringLiteral("keys")));
        host::writeFileAtomically(joinPath(outDir, ServerLayout::keysDocument(d.version)), json, host::Durability::everythingBefore);
    });
}

// The private key among the folder's whose public key is `hex`.
std::optional<Ed25519::PrivateKey> privateFor(const QString& privateDir, const QString& hex) {
    for (const QString& name : QDir(privateDir).entryList({QStringLiteral("*.pem")}, QDir::Files)) {
        // readPrivateKey fails on a .pem file that others can read or that holds no such key, so a
        // stray one met before the match ends the search with an error.
        Ed25519::PrivateKey k = readPrivateKey(joinPath(privateDir, name));
        if (Ed25519::hex(k.publicKey()).toLower() == hex) return k;
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyRoleName> roleNamed(const std::string& text) {
    for (const KeyRoleName r : {KeyRoleName::documents, KeyRoleName::manifest, KeyRoleName::freshness})
        if (text == nameOf(r)) return r;
    return std::nullopt;
}

std::vector<KeysDocument> keysIn(const QString& outDir) {
    std::vector<KeysDocument> out;
    for (qint64 v = 1;; ++v) {
        const QString path = joinPath(outDir, ServerLayout::keysDocument(v));
        // The series has no gaps: with versions 1, 2 and 4 on disk, only 1 and 2 are returned.
        if (host::kindOf(path) != host::ItemKind::file) break;
        const std::optional<KeysDocument> d = decodeKeys(translated([&] { return host::readWholeFile(path); }));
        if (!d || d->version != v) fail(PublishFault::outDir, path.toStdString() + " is not keys document " + std::to_string(v));
        out.push_back(*d);
    }
    return out;
}

// Private keys never go where players fetch from.
static void refuseOnServer(const QString& outDir, const QString& privateDir) {
    if (folderInside(privateDir, outDir))
        fail(PublishFault::options, "--private " + privateDir.toStdString() + " is inside " + outDir.toStdString() +
                                        ", which is pushed to players: keep the private keys elsewhere");
}

KeysMade initKeys(const QString& outDir, const QString& privateDir, const QString& currentKey) {
    refuseOnServer(outDir, privateDir);
    if (!keysIn(outDir).empty())
        fail(PublishFault::outDir, joinPath(outDir, ServerLayout::keysDocument(1)).toStdString() +
                                       " exists already: rotate a role with korvex-publish keys rotate");
    // Read before the folder and keys are made, so a wrong key file leaves nothing behind.
    const Ed25519::PrivateKey current = readPrivateKey(currentKey);
    ownFolder(privateDir);
    KeysMade made;
    made.document.game = gameName;
    made.document.version = 1;
    // One key per role with a threshold of 1; the file names end in -1.
    for (const KeyRoleName r : {KeyRoleName::documents, KeyRoleName::manifest, KeyRoleName::freshness})
        roleOf(made.document, r) = KeyRole{{newKey(privateDir, r, 1, made)}, 1};
    // Read back from the file newKey has just written, as generateKey returns only the public
    // half; the dereference below relies on its being found.
    const std::optional<Ed25519::PrivateKey> own = privateFor(privateDir, made.document.documents.keys.first());
    writeKeys(outDir, made.document, {&current, &*own});
    return made;
}

KeysMade rotateKeys(const QString& outDir, const QString& privateDir, KeyRoleName role, const QString& signKey) {
    const std::vector<KeysDocument> all = keysIn(outDir);
    if (all.empty()) fail(PublishFault::outDir, "no keys document in " + outDir.toStdString() + ": start with korvex-publish keys init");
    refuseOnServer(outDir, privateDir);
    ownFolder(privateDir);
    const KeysDocument& was = all.back();
    // Version N's documents key signs N+1: given, or found among the private keys.
    std::optional<Ed25519::PrivateKey> old =
        !signKey.isEmpty() ? std::optional<Ed25519::PrivateKey>(readPrivateKey(signKey)) : privateFor(privateDir, was.documents.keys.first());
    // Checked for a key given on the command line too: a signature by another key would break the
    // link to the version before.
    if (!old || Ed25519::hex(old->publicKey()).toLower() != was.documents.keys.first())
        fail(PublishFault::key, "no private key for the documents key of version " + std::to_string(was.version) +
                                    ": give it with --sign-key");
    KeysMade made;
    // Starts as a copy, so roles not rotated keep their keys. Rotating the manifest role from
    // version 2 gives version 3 with a new manifest key and the other two unchanged.
    made.document = was;
    made.document.version = was.version + 1;
    roleOf(made.document, role) = KeyRole{{newKey(privateDir, role, made.document.version, made)}, 1};
    // Only a new documents key signs as well, so that version carries the old key's signature
    // followed by the new one's.
    const std::optional<Ed25519::PrivateKey> own =
        role == KeyRoleName::documents ? privateFor(privateDir, made.document.documents.keys.first()) : std::nullopt;
    std::vector<const Ed25519::PrivateKey*> signers{&*old};
    if (own) signers.push_back(&*own);
    writeKeys(outDir, made.document, signers);
    return made;
}

std::string keysTable(const std::vector<KeysDocument>& documents) {
    std::string out;
    for (const KeysDocument& d : documents) {
        out += "version " + std::to_string(d.version) + " (" + d.game.toStdString() + ")\n";
        for (const KeyRoleName r : {KeyRoleName::documents, KeyRoleName::manifest, KeyRoleName::freshness}) {
            // Copied because roleOf needs a document it may change.
            KeysDocument copy = d;
            const KeyRole& role = roleOf(copy, r);
            // Reads like "manifest: 1 of" and the key's hex digits, the number being how many of
            // the listed keys must sign.
            out += std::string("  ") + nameOf(r) + ": " + std::to_string(role.threshold) + " of " + role.keys.join(QStringLiteral(", ")).toStdString() + "\n";
        }
    }
    return out;
}

}  // namespace korvex::publish
