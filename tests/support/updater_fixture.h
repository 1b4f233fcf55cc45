// A fresh data folder, an in-process server serving srv/, and an Updater
// pointed at it; builds are published into srv/ with the real publisher.
#pragma once

#include "engine/object_source.h"
#include "engine/update_run.h"
#include "engine/updater.h"
#include "model/manifest.h"

#include "support/helpers.h"
#include "support/served.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvex::test {

class UpdaterFixture : public Served {
public:
    UpdaterFixture();

    QString builds() const { return env.path() + "/builds"; }
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<Updater> u;
    // What a run knows, and where it takes objects from (the server, through
    // the Updater's client), for driving one of a run's steps on its own.
    std::unique_ptr<UpdateRun> run;
    std::unique_ptr<ObjectSource> source;

    // The steps, with the Updater as what the player sees.
    QCoro::Task<> download(const ManifestFile& f, qint64 base, qint64 total);
    QCoro::Task<> downloadChunked(const ManifestFile& f, const QList<Chunk>& chunks, const QString& to, qint64 base, qint64 total);
    QCoro::Task<bool> fetchAll(const QList<ManifestFile>& files, qint64 total);

    // Publishes the folder as the server's build; returns its manifest.
    Manifest publish(const QString& folder, const QString& version, qint64 build, qint64 chunkFrom = 1 << 20,
                     const QString& app = "Game.app");
    // Writes the server's manifest as given.
    void serve(const Manifest& m);
    void serveRaw(const QByteArray& json);
    // Lays the folder out as the installed game with its record, as a
    // finished update would have.
    void install(const QString& folder, const Manifest& m);
    void writeInstalled(const Manifest& m);
    // A simple build: files given as path -> contents.
    QString makeBuild(const QString& name, const QMap<QString, QByteArray>& files);
};

}  // namespace korvex::test
