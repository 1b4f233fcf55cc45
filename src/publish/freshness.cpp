/*
 * Makes, signs, stores and sends the document that says how long a manifest may be relied on.
 * refresh reads the manifest and the previous document from DEST, lets nextFreshness work out the
 * successor and hands it to sendFreshness, which writes it with writeFreshness into a scratch
 * folder and uploads from there. The signature's name is the digest of the encoded document, so
 * encodeFreshness must give the same bytes each time it is called for one document.
 */
#include "publish/freshness.h"

#include "cdc/digest.h"
#include "host/files.h"
#include "model/layout.h"
#include "model/manifest.h"
#include "model/settings.h"
#include "publish/failure.h"
#include "publish/publisher.h"
#include "publish/remote.h"

#include <QDateTime>
#include <QFileInfo>

namespace korvex::publish {

Freshness nextFreshness(const std::optional<Freshness>& previous, const QByteArray& manifestJson, qint64 build, qint64 now,
                        qint64 freshFor, const QString& channel) {
    Freshness f;
    f.game = previous ? previous->game : gameName;
    f.channel = channel.isEmpty() ? defaultChannel : channel;
    // Version 7 is followed by 8; without a previous document counting starts at 1.
    f.version = previous ? previous->version + 1 : 1;
    f.issued = now;
    f.expires = now + freshFor;
    f.build = build;
    // Digest and size are of the bytes as given: a manifest decoded and encoded again might no
    // longer match them.
    f.manifest = CDC::sha256(CDC::asBytes(manifestJson));
    f.size = manifestJson.size();
    return f;
}

void writeFreshness(const QString& outDir, const Freshness& f, const Ed25519::PrivateKey& key) {
    const QByteArray json = encodeFreshness(f);
    translated([&] {
        const QString folder = joinPath(outDir, ServerLayout::signatures());
        host::createFolder(folder);
        host::writeFileAtomically(joinPath(folder, CDC::sha256(CDC::asBytes(json))), key.sign(json));
        const QString path = joinPath(outDir, ServerLayout::freshness(f.channel));
        host::createFolder(QFileInfo(path).path());
        host::writeFileAtomically(path, json, host::Durability::everythingBefore);
    });
}

std::optional<Freshness> freshnessIn(const QString& outDir, const QString& channel) {
    const QString path = joinPath(outDir, ServerLayout::freshness(channel));
    // No file means no document yet and is not a failure; a file that exists but cannot be read is
    // one.
    if (host::kindOf(path) != host::ItemKind::file) return std::nullopt;
    return decodeFreshness(translated([&] { return host::readWholeFile(path); }));
}

RefreshSummary refresh(const QString& dest, const QString& signKey, qint64 freshFor, const QString& channel) {
    // Read first, so that an unusable key ends the run before DEST is asked for anything.
    const Ed25519::PrivateKey key = readPrivateKey(signKey);
    const Remote remote(dest);
    const std::optional<QByteArray> json = remote.read(ServerLayout::manifest(channel));
    const std::optional<Manifest> m = json ? decodeManifest(*json) : std::nullopt;
    if (!m)
        fail(PublishFault::dest, remote.at(ServerLayout::manifest(channel)).toStdString() +
                                     (json ? " is not a manifest" : " does not exist") + ": push a build to DEST first");
    RefreshSummary s;
    if (const std::optional<QByteArray> was = remote.read(ServerLayout::freshness(channel))) s.previous = decodeFreshness(*was);
    s.written = nextFreshness(s.previous, *json, m->build, QDateTime::currentSecsSinceEpoch(), freshFor, channel);
    sendFreshness(remote, s.written, key);
    return s;
}

void sendFreshness(const Remote& remote, const Freshness& f, const Ed25519::PrivateKey& key) {
    // Written beside nothing else, then sent: the signature first, so that a
    // launcher never finds the document without it.
    const ScratchFolder local(QStringLiteral("korvex-freshness-"));
    writeFreshness(local.path(), f, key);
    // A signature's name comes from the document's digest, so it may be cached for good. The
    // document below keeps one path from version to version, hence no caching and a forced
    // replacement.
    remote.upload(local.path(), {ServerLayout::signature(CDC::sha256(CDC::asBytes(encodeFreshness(f))))}, cacheForever);
    remote.upload(local.path(), {ServerLayout::freshness(f.channel)}, cacheNever, {}, Remote::Replace::always);
}

}  // namespace korvex::publish
