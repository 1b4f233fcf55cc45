// Pushing a published folder's current build to where players fetch it from.
#include "publish/release.h"

#include "cdc/digest.h"
#include "host/files.h"
#include "model/layout.h"
#include "publish/failure.h"
#include "publish/publisher.h"

#include <QElapsedTimer>
#include <QHash>

namespace korvex::publish {

PushSummary push(const QString& outDir, const QString& dest, const std::function<void(const PushProgress&)>& progress) {
    QElapsedTimer clock;
    clock.start();
    const QString manifestPath = joinPath(outDir, QStringLiteral("manifest.json"));
    if (host::kindOf(manifestPath) == host::ItemKind::none)
        fail(manifestPath.toStdString() + " does not exist: publish a build into OUT_DIR first");
    const QByteArray json = translated([&] { return host::readWholeFile(manifestPath); });
    const std::optional<Manifest> m = decodeManifest(json);
    if (!m) fail(manifestPath.toStdString() + " is not a manifest: publish the build again");
    const Remote remote(dest);
    PushSummary summary;
    summary.build = m->build;
    summary.current = *m;

    // The objects the build names that DEST lacks. One there with another
    // size is broken (an upload cut short by a store that is not atomic):
    // it is sent again, and a CDN may still hold the broken one.
    const QString files = joinPath(outDir, QStringLiteral("files"));
    QHash<QString, qint64> there;
    for (const Remote::Entry& e : remote.list(QStringLiteral("files"))) there.insert(e.name, e.size);
    QStringList toSend;
    qint64 bytesToSend = 0;
    for (const QString& h : History::objectsOf(*m)) {
        const std::optional<qint64> size = host::regularFileSize(joinPath(files, h));
        if (!size) fail((joinPath(files, h) + QStringLiteral(" is missing, and build %1 names it: publish the build again").arg(m->build)).toStdString());
        const auto found = there.constFind(h);
        if (found != there.constEnd() && *found == *size) {
            ++summary.presentObjects;
            continue;
        }
        if (found != there.constEnd())
            summary.warnings.push_back("files/" + h.toStdString() + " at DEST had " + std::to_string(*found) + " bytes, not " +
                                       std::to_string(*size) + ": sent again (purge it from the CDN if it was cached)");
        toSend.append(h);
        bytesToSend += *size;
    }
    PushProgress shown{0, toSend.size(), 0, bytesToSend, 0};
    if (progress) progress(shown);
    QStringList sendPaths;
    for (const QString& h : std::as_const(toSend)) sendPaths.append(QStringLiteral("files/") + h);
    // While they go: the build DEST names now, for what its players download.
    auto readPrevious = [&] {
        if (const std::optional<QByteArray> before = remote.read(QStringLiteral("manifest.json"))) {
            summary.previous = decodeManifest(*before);
            if (!summary.previous) summary.warnings.push_back("DEST's manifest.json was not a manifest; it is replaced");
        }
    };
    remote.upload(outDir, sendPaths, cacheForever, [&](qint64 bytes, qint64 sent, double speed) {
        shown.bytes = bytes;
        shown.objects = sent;
        shown.bytesPerSecond = speed;
        if (progress) progress(shown);
    }, Remote::Replace::whenChanged, readPrevious);
    // Checked before anything names them.
    if (!toSend.isEmpty()) {
        QHash<QString, qint64> arrived;
        for (const Remote::Entry& e : remote.list(QStringLiteral("files"), toSend)) arrived.insert(e.name, e.size);
        for (const QString& h : std::as_const(toSend)) {
            const qint64 want = *host::regularFileSize(joinPath(files, h));
            if (arrived.value(h, -1) != want)
                fail("files/" + h.toStdString() + " at DEST has " + std::to_string(arrived.value(h, -1)) + " bytes after the upload, not " +
                     std::to_string(want) + "; players are still on the previous build: push again");
        }
    }
    summary.newObjects = toSend.size();
    summary.newBytes = bytesToSend;

    // Its signature, when signed; then its history entry; then manifest.json.
    const QString signature = CDC::sha256(CDC::asBytes(json));
    const QString signatures = joinPath(outDir, QStringLiteral("signatures"));
    if (host::regularFileSize(joinPath(signatures, signature)))
        remote.upload(outDir, {QStringLiteral("signatures/") + signature}, cacheForever);
    const QString entry = historyPath(outDir, m->build);
    const bool kept = host::regularFileSize(entry) && translated([&] { return host::readWholeFile(entry); }) == json;
    if (!kept)  // published by a publisher that kept no history
        translated([&] {
            host::createFolder(historyFolder(outDir));
            host::writeFileAtomically(entry, json);
        });
    remote.upload(outDir, {QStringLiteral("manifests/") + entry.section(QLatin1Char('/'), -1)}, cacheNever, {},
                  Remote::Replace::always);
    remote.upload(outDir, {QStringLiteral("manifest.json")}, cacheNever, {}, Remote::Replace::always);
    summary.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    return summary;
}

}  // namespace korvex::publish
