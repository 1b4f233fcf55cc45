/*
 * Wires an Updater to an in-process server over a fresh folder, and prepares the builds, manifests
 * and installed state that tests start from. Publishing and serving both write into srv/, so
 * whichever came last decides the manifest.json found there. The step methods share one run,
 * source and Updater, so state left by one step is seen by the next.
 */
#include "support/updater_fixture.h"
#include "support/release.h"

#include "engine/chunked.h"
#include "engine/download.h"
#include "engine/fetch_stage.h"
#include "host/files.h"
#include "publish/publisher.h"

#include <QDir>

namespace korvex::test {

UpdaterFixture::UpdaterFixture() {
    QDir().mkpath(srv());
    server = std::make_unique<HttpServer>(srv());
    u = std::make_unique<Updater>();
    u->setServerBase(server->url());
    u->http().setIdleTimeout(std::chrono::seconds(3));
    // Short pauses keep retries quick. The run carries a limit of its own, set separately below.
    u->setRetryPause(std::chrono::milliseconds(20));
    u->setQuitHandler([] {});
    run = std::make_unique<UpdateRun>(env.root());
    run->limits.retryPause = std::chrono::milliseconds(20);
    // Comes last because it needs both the Updater's client and the server's address.
    source = std::make_unique<ObjectSource>(u->http(), QList<QUrl>{server->url()});
}

QCoro::Task<> UpdaterFixture::download(const ManifestFile& f, qint64 base, qint64 total) {
    // The qualified name selects the free function; unqualified, the call would find this member
    // instead.
    return korvex::download(*run, *source, *u, f, base, total);
}

QCoro::Task<> UpdaterFixture::downloadChunked(const ManifestFile& f, const QList<Chunk>& chunks, const QString& to,
                                              qint64 base, qint64 total) {
    return korvex::downloadChunked(*run, *source, *u, f, chunks, to, base, total);
}

QCoro::Task<bool> UpdaterFixture::fetchAll(const QList<ManifestFile>& files, qint64 total) {
    return korvex::fetchAll(*run, *source, *u, files, total);
}

Manifest UpdaterFixture::publish(const QString& folder, const QString& version, qint64 build, qint64 chunkFrom,
                                 const QString& app) {
    publish::Options o = releaseOf(folder, srv(), build, version);
    o.chunkFrom = chunkFrom;
    o.app = app;
    return publishRelease(o);
}

void UpdaterFixture::serve(const Manifest& m) { serveRaw(encodeManifest(m)); }

void UpdaterFixture::serveRaw(const QByteArray& json) { writeFile(srv() + "/manifest.json", json); }

void UpdaterFixture::install(const QString& folder, const Manifest& m) {
    const auto files = treeOf(folder);
    // Files already in the bundle and absent from `folder` stay in place.
    for (auto it = files.cbegin(); it != files.cend(); ++it) writeFile(bundle(m.app) + "/" + it.key(), it.value());
    // Covers an empty folder, for which the loop writes nothing that would create the bundle.
    QDir().mkpath(bundle(m.app));
    writeInstalled(m);
}

void UpdaterFixture::writeInstalled(const Manifest& m) { writeFile(env.root() + "/installed.json", encodeManifest(m)); }

QString UpdaterFixture::makeBuild(const QString& name, const QMap<QString, QByteArray>& files) {
    const QString folder = builds() + "/" + name;
    // Clears an earlier build of the same name, whose files would otherwise mix with the new ones.
    host::removeQuietly(folder);
    QDir().mkpath(folder);
    for (auto it = files.cbegin(); it != files.cend(); ++it) writeFile(folder + "/" + it.key(), it.value());
    return folder;
}

}  // namespace korvex::test
