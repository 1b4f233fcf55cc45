// Pushing a published folder's current build to where players fetch it from.
#include "publish/release.h"

#include "publish/freshness.h"
#include "model/settings.h"
#include "publish/remote.h"
#include "publish/history.h"

#include "cdc/digest.h"
#include "host/files.h"
#include "model/layout.h"
#include "publish/failure.h"
#include "publish/publisher.h"

#include <QDateTime>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHash>

namespace korvex::publish {
namespace {

QStringList pathsOf(const QStringList& objects) {
    QStringList paths;
    for (const QString& h : objects) paths.append(ServerLayout::object(h));
    return paths;
}

// The objects of `named` that DEST lacks, or holds at another size.
QStringList missingAt(const Remote& remote, const QHash<QString, qint64>& named) {
    QHash<QString, qint64> there;
    for (const Remote::Entry& e : remote.list(ServerLayout::objects(), named.keys())) there.insert(e.name, e.size);
    QStringList absent;
    for (auto it = named.cbegin(); it != named.cend(); ++it)
        if (there.value(it.key(), -1) != it.value()) absent.append(it.key());
    return absent;
}

// The build DEST's manifest.json names; nothing when there is none (a
// manifest.json that is no manifest is replaced, with a warning).
std::optional<Manifest> currentAt(const Remote& remote, std::vector<std::string>& warnings, const QString& channel) {
    const std::optional<QByteArray> bytes = remote.read(ServerLayout::manifest(channel));
    if (!bytes) return std::nullopt;
    std::optional<Manifest> current = decodeManifest(*bytes);
    if (!current) warnings.push_back("DEST's manifest.json was not a manifest; it is replaced");
    return current;
}

// A push never makes a lower build current: signed launchers would refuse
// the server, unsigned ones would go back. The same build again (a push cut
// short, run again) is fine.
void refuseGoingBack(const std::optional<Manifest>& current, const Manifest& pushed, bool meanwhile) {
    if (!current || current->build <= pushed.build) return;
    fail(PublishFault::dest, "DEST serves build " + std::to_string(current->build) + (meanwhile ? " (made current by another push meanwhile)" : "") +
         ", above build " + std::to_string(pushed.build) + " of this push: players would go back a build, and " +
         "manifest.json stays as it is. To bring an older build's content back, use rollback, which gives it a higher number");
}

// What a push sends: the objects the build names that DEST lacks, and every
// object the build names by its size.
struct Sending {
    QStringList objects;
    qint64 bytes = 0;
    QHash<QString, qint64> named;
};

Sending toSend(const Remote& remote, const QString& outDir, const Manifest& build, PushSummary& summary) {
    // One there with another size is broken (an upload cut short by a store
    // that is not atomic): it is sent again, and a CDN may still hold the
    // broken one.
    const QString files = joinPath(outDir, ServerLayout::objects());
    QHash<QString, qint64> there;
    for (const Remote::Entry& e : remote.list(ServerLayout::objects())) there.insert(e.name, e.size);
    Sending out;
    for (const QString& h : History::objectsOf(build, patchDocumentsIn(outDir, build))) {
        const std::optional<qint64> size = host::regularFileSize(joinPath(files, h));
        if (!size) fail(PublishFault::outDir, (joinPath(files, h) + QStringLiteral(" is missing, and build %1 names it: publish the build again").arg(build.build)).toStdString());
        out.named.insert(h, *size);
        const auto found = there.constFind(h);
        if (found != there.constEnd() && *found == *size) {
            ++summary.presentObjects;
            continue;
        }
        if (found != there.constEnd())
            summary.warnings.push_back(ServerLayout::object(h).toStdString() + " at DEST had " + std::to_string(*found) + " bytes, not " +
                                       std::to_string(*size) + ": sent again (purge it from the CDN if it was cached)");
        out.objects.append(h);
        out.bytes += *size;
    }
    return out;
}

// The build's history entry, at DEST before any of its objects: from then on
// a prune keeps what the build names (a build at or above the current one,
// or whose entry is younger than the grace, is kept), the objects this push
// finds already there and does not send again among them.
void keepHistoryEntry(const Remote& remote, const QString& outDir, qint64 build, const QByteArray& json) {
    const QString entry = historyPath(outDir, build);
    const bool kept = host::regularFileSize(entry) && translated([&] { return host::readWholeFile(entry); }) == json;
    if (!kept)  // published by a publisher that kept no history
        translated([&] {
            host::createFolder(historyFolder(outDir));
            host::writeFileAtomically(entry, json);
        });
    remote.upload(outDir, {ServerLayout::history() + QLatin1Char('/') + entry.section(QLatin1Char('/'), -1)}, cacheNever, {},
                  Remote::Replace::always);
}

// Every object the build names is there, at its size, right before anything
// names it for players: one that went meanwhile (a prune that began before
// the history entry arrived) or never arrived is sent once more; if it is
// still not there, manifest.json stays as it was.
void sendMissingAgain(const Remote& remote, const QString& outDir, const Sending& sending, PushSummary& summary) {
    for (int round = 0;; ++round) {
        const QStringList absent = missingAt(remote, sending.named);
        if (absent.isEmpty()) break;
        if (round == 1)
            fail(PublishFault::dest, ServerLayout::object(absent.first()).toStdString() + " is not at DEST at its size after it was sent again (" +
                 std::to_string(absent.size()) + " objects missing); players are still on the previous build: push again");
        for (const QString& h : absent)
            if (!sending.objects.contains(h))
                summary.warnings.push_back(ServerLayout::object(h).toStdString() + " went from DEST during the push (a prune?): sent again");
        remote.upload(outDir, pathsOf(absent), cacheForever, {}, Remote::Replace::always);
    }
}

}  // namespace

// A channel other than the default one is named in DEST's index before its
// build goes up (what prune keeps the builds of).
static void nameChannel(const Remote& remote, const QString& channel) {
    if (channel.isEmpty() || channel == defaultChannel) return;
    QStringList channels = channelsAt(remote);
    if (channels.contains(channel)) return;
    channels.append(channel);
    const ScratchFolder local(QStringLiteral("korvex-index-"));
    translated([&] {
        host::createFolder(joinPath(local.path(), QStringLiteral("channels")));
        host::writeFileAtomically(joinPath(local.path(), ServerLayout::channelsIndex()), encodeChannels(channels));
    });
    remote.upload(local.path(), {ServerLayout::channelsIndex()}, cacheNever, {}, Remote::Replace::always);
}

PushSummary push(const QString& outDir, const QString& dest, const std::function<void(const PushProgress&)>& progress,
                 const QString& channel) {
    QElapsedTimer clock;
    clock.start();
    const QString manifestPath = joinPath(outDir, ServerLayout::manifest(channel));
    if (host::kindOf(manifestPath) == host::ItemKind::none)
        fail(PublishFault::outDir, manifestPath.toStdString() + " does not exist: publish a build into OUT_DIR first");
    const QByteArray json = translated([&] { return host::readWholeFile(manifestPath); });
    const std::optional<Manifest> m = decodeManifest(json);
    if (!m) fail(PublishFault::outDir, manifestPath.toStdString() + " is not a manifest: publish the build again");
    const Remote remote(dest);
    PushSummary summary;
    summary.build = m->build;
    summary.current = *m;
    // The build DEST names now: for what its players download, and never
    // one above this one (that would take every player back a build).
    summary.previous = currentAt(remote, summary.warnings, channel);
    refuseGoingBack(summary.previous, *m, false);

    // The objects the build names that DEST lacks.
    const Sending sending = toSend(remote, outDir, *m, summary);
    const QStringList& toSend = sending.objects;
    const qint64 bytesToSend = sending.bytes;
    keepHistoryEntry(remote, outDir, m->build, json);
    PushProgress shown{0, toSend.size(), 0, bytesToSend, 0};
    if (progress) progress(shown);
    remote.upload(outDir, pathsOf(toSend), cacheForever, [&](qint64 bytes, qint64 sent, double speed) {
        shown.bytes = bytes;
        shown.objects = sent;
        shown.bytesPerSecond = speed;
        if (progress) progress(shown);
    }, Remote::Replace::whenChanged);
    summary.newObjects = toSend.size();
    summary.newBytes = bytesToSend;

    sendMissingAgain(remote, outDir, sending, summary);
    // Another push may have made a higher build current meanwhile: looked at
    // again right before manifest.json goes up.
    std::vector<std::string> ignored;
    refuseGoingBack(currentAt(remote, ignored, channel), *m, true);

    // The keys documents, each after its signatures, before anything they
    // vouch for: a launcher walks to the newest before it checks the manifest.
    for (qint64 v = 1; host::kindOf(joinPath(outDir, ServerLayout::keysDocument(v))) == host::ItemKind::file; ++v) {
        const QByteArray doc = translated([&] { return host::readWholeFile(joinPath(outDir, ServerLayout::keysDocument(v))); });
        remote.upload(outDir, {ServerLayout::signature(CDC::sha256(CDC::asBytes(doc)))}, cacheForever);
        remote.upload(outDir, {ServerLayout::keysDocument(v)}, cacheNever);
    }
    // Its signature, when signed; then manifest.json.
    const QString signature = CDC::sha256(CDC::asBytes(json));
    const QString signatures = joinPath(outDir, ServerLayout::signatures());
    if (host::regularFileSize(joinPath(signatures, signature)))
        remote.upload(outDir, {ServerLayout::signature(signature)}, cacheForever);
    nameChannel(remote, channel);
    remote.upload(outDir, {ServerLayout::manifest(channel)}, cacheNever, {}, Remote::Replace::always);
    // Signed, the freshness document that names it, its signature first:
    // launchers that check signatures take the build only through it.
    const QString stampPath = joinPath(outDir, ServerLayout::freshness(channel));
    if (host::kindOf(stampPath) == host::ItemKind::file) {
        const QByteArray stamp = translated([&] { return host::readWholeFile(stampPath); });
        const std::optional<Freshness> f = decodeFreshness(stamp);
        if (f && f->manifest == signature) {
            remote.upload(outDir, {ServerLayout::signature(CDC::sha256(CDC::asBytes(stamp)))}, cacheForever);
            remote.upload(outDir, {ServerLayout::freshness(channel)}, cacheNever, {}, Remote::Replace::always);
            if (f->expires < QDateTime::currentSecsSinceEpoch() + 86400)
                summary.warnings.push_back(stampPath.toStdString() + " expires within a day: run korvex-publish refresh DEST --sign-key KEY.pem");
        }
    }
    summary.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    return summary;
}

PromoteSummary promote(const QString& dest, const QString& from, const QString& to, const QString& freshnessKey, qint64 freshFor) {
    if (from == to) fail(PublishFault::options, "--from and --to name the same channel");
    const Remote remote(dest);
    const std::optional<QByteArray> json = remote.read(ServerLayout::manifest(from));
    const std::optional<Manifest> m = json ? decodeManifest(*json) : std::nullopt;
    if (!m) fail(PublishFault::dest, remote.at(ServerLayout::manifest(from)).toStdString() + " is no manifest: push a build to " +
                                         from.toStdString() + " first");
    PromoteSummary s;
    s.build = m->build;
    std::vector<std::string> ignored;
    const std::optional<Manifest> was = currentAt(remote, ignored, to);
    if (was) s.previous = was->build;
    refuseGoingBack(was, *m, false);
    // A signed channel's build goes with a freshness document for the other.
    const bool signedServer = remote.read(ServerLayout::freshness(from)).has_value();
    if (signedServer && freshnessKey.isEmpty())
        fail(PublishFault::options, "DEST is signed: give --sign-key with the freshness key, to sign the new channel's document");
    // Read before anything is sent: a key that cannot be used changes nothing at DEST.
    const std::optional<Ed25519::PrivateKey> key =
        signedServer ? std::optional<Ed25519::PrivateKey>(readPrivateKey(freshnessKey)) : std::nullopt;
    const ScratchFolder local(QStringLiteral("korvex-promote-"));
    translated([&] {
        host::createFolder(QFileInfo(joinPath(local.path(), ServerLayout::manifest(to))).path());
        host::writeFileAtomically(joinPath(local.path(), ServerLayout::manifest(to)), *json);
    });
    std::optional<Freshness> previous;
    if (const std::optional<QByteArray> bytes = remote.read(ServerLayout::freshness(to))) previous = decodeFreshness(*bytes);
    nameChannel(remote, to);
    remote.upload(local.path(), {ServerLayout::manifest(to)}, cacheNever, {}, Remote::Replace::always);
    if (key) sendFreshness(remote, nextFreshness(previous, *json, m->build, QDateTime::currentSecsSinceEpoch(), freshFor, to), *key);
    return s;
}

}  // namespace korvex::publish
