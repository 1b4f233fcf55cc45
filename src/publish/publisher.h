// Producing an update-server folder from a game bundle: the manifest, and every
// file, chunk and launcher package stored once under files/<digest>.
#pragma once

#include "cdc/signature.h"
#include "model/manifest.h"
#include "publish/failure.h"
#include "publish/forms.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex::publish {

struct Options {
    QString bundleDir;
    QString outDir;
    QString version;
    qint64 build = 0;
    QString app;  // empty: the bundle folder's name
    std::optional<qint64> minLauncher;
    std::optional<qint64> protocol;
    qint64 chunkFrom = 8 * 1024 * 1024;
    QString launcherPackage;
    std::optional<qint64> launcherVersion;
    QString signKey;  // a PEM Ed25519 private key: signatures/<digest of manifest.json>
    // With a key: how long the freshness document written beside it is good for.
    qint64 freshFor = 7 * 86400;
    QString freshnessKey;  // signs that document instead of signKey (the freshness role's key)
    // The channel the build is made current on (empty: the default one, at
    // the top); the history and the objects are every channel's.
    QString channel;
    // Publish even when OUT_DIR already holds this build number or a higher one.
    bool replaceBuild = false;
    // A symbolic link inside the bundle to a regular file inside the bundle
    // is published as that file's content (a player's copy is a file); any
    // other link is still refused.
    bool followLinks = false;
    FormOptions forms;  // the compressed forms and patches made beside the objects
    // Hears the bytes of objects looked at for their forms, of the total, once
    // the objects are stored (the same rules as ProgressFn).
    std::function<void(qint64 done, qint64 total)> formsProgress;
};

struct Summary {
    qint64 files = 0;
    qint64 bytes = 0;         // the build's, raw
    qint64 freshBytes = 0;    // what a fresh install fetches, in the smallest forms
    qint64 formsMade = 0;
    qint64 formsReused = 0;
    qint64 patchedFrom = 0;   // earlier builds with patches
    qint64 newObjects = 0;
    qint64 reusedObjects = 0;
    std::vector<std::string> warnings;  // what the caller should tell the engineer
};

// Called as work proceeds with the bytes processed so far and the total; from
// worker threads too, but never two calls at once.
using ProgressFn = std::function<void(qint64 done, qint64 total)>;

// Where a published folder keeps its history: every build's manifest.
QString historyFolder(const QString& folder);
QString historyPath(const QString& folder, qint64 build);

// Throws PublishError, saying what to change, for options whose manifest a
// launcher would refuse: an empty or control-laden version, a negative
// build, an --app that is not a plain folder name.
void checkOptions(const Options& options);

// Builds the manifest (without writing anything) — throws PublishError for a bundle
// that cannot be published, such as one holding a symbolic link.
Manifest manifestOf(const Options& options, const ProgressFn& progress = {});

// Writes objects, then (when signing) the manifest's signature, then the
// manifest into the history (manifests/<build>.json), then manifest.json
// last. A chunked file's chunks are its objects; the whole file is not one.
Summary publish(const Options& options, const ProgressFn& progress = {});

// Writes a build's manifest into a published folder whose objects are all
// there: its signature (with a key), its history entry, then manifest.json
// last, after everything written before it is on disk.
// `freshnessKey`: what signs the freshness document, when not `key`.
void writeManifest(const QString& outDir, const Manifest& m, const std::optional<Ed25519::PrivateKey>& key,
                   qint64 freshFor = 7 * 86400, const std::optional<Ed25519::PrivateKey>& freshnessKey = std::nullopt,
                   const QString& channel = {});

// A private key from a PEM file only its owner can read; throws PublishError
// (whose text names the file, never its contents) otherwise.
Ed25519::PrivateKey readPrivateKey(const QString& path);
// Whether `path` is `folder` or below it, links resolved (neither need exist yet).
bool folderInside(const QString& path, const QString& folder);
// Writes a new private key to a new file (mode 0600; an existing file is
// refused) and returns its public key.
Ed25519::PublicKey generateKey(const QString& path);

}  // namespace korvex::publish
