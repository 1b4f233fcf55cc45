#include "publish/publisher.h"

#include "publish/freshness.h"
#include "model/settings.h"
#include "publish/remote.h"
#include "publish/history.h"

#include <QDateTime>

#include "cdc/chunker.h"
#include "cdc/signature.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/layout.h"
#include "model/manifest_check.h"
#include "model/update_cost.h"
#include "model/visible_text.h"
#include "publish/server_objects.h"
#include "publish/source_file.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex::publish {
namespace {

// A chunked file is cut in windows of this much, each next window starting
// where the chunks settled in the one before end.
constexpr std::size_t window = 64 << 20;

struct Found {
    QString relative;  // "/"-separated, relative to the bundle
    QString path;
    bool executable;
};

QString baseName(const QString& dir) {
    QString d = dir;
    while (d.size() > 1 && d.endsWith(QLatin1Char('/'))) d.chop(1);
    return d.mid(d.lastIndexOf(QLatin1Char('/')) + 1);
}

QString appName(const Options& o) { return o.app.isEmpty() ? baseName(o.bundleDir) : o.app; }

// The folder's own path with links resolved, also for one that does not exist
// yet (its nearest existing parent resolved, the rest appended).
std::string resolvedPath(const QString& path) {
    QString absolute = QFileInfo(path).absoluteFilePath();
    QString rest;
    for (;;) {
        char* real = ::realpath(QFile::encodeName(absolute).constData(), nullptr);
        if (real) {
            std::string out(real);
            std::free(real);
            return rest.isEmpty() ? out : out + (out == "/" ? "" : "/") + rest.toStdString();
        }
        const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) return path.toStdString();
        rest = rest.isEmpty() ? absolute.mid(slash + 1) : absolute.mid(slash + 1) + QLatin1Char('/') + rest;
        absolute = absolute.left(slash);
    }
}

bool inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// Every regular file of the bundle, in path order; a link or special file
// stops the run.
std::vector<Found> listBundle(const Options& o, std::vector<std::string>* warnings = nullptr) {
    if (host::kindOf(o.bundleDir) != host::ItemKind::folder && !QFileInfo(o.bundleDir).isDir())
        fail(PublishFault::bundle, "not a folder: " + o.bundleDir.toStdString());
    std::vector<Found> found;
    std::vector<std::string> emptyFolders;
    // Every item that cannot be published is named, not only the first.
    std::vector<std::string> refused;
    auto refuse = [&](const std::string& why, const QString& path) {
        refused.push_back(why + ": " + visibleText(path).toStdString());
    };
    translated([&] {
        host::walkTree(o.bundleDir, [&](const host::TreeItem& item) {
            const QString path = joinPath(o.bundleDir, item.relative);
            if (!item.utf8) refuse("file name is not UTF-8 (rename it: players' file systems and the manifest take UTF-8 only)", path);
            else if (item.kind == host::ItemKind::link && o.followLinks) {
                // Only to a regular file of the bundle itself: a link out of it
                // would ship a file of the build machine.
                const QString target = QFileInfo(path).canonicalFilePath();
                const host::ItemKind kind = target.isEmpty() ? host::ItemKind::none : host::kindOf(target);
                if (target.isEmpty() || !inside(target.toStdString(), resolvedPath(o.bundleDir)))
                    refuse("symbolic link leads out of the bundle (or nowhere)", path);
                else if (kind != host::ItemKind::file && kind != host::ItemKind::executable)
                    refuse("symbolic link to something other than a file", path);
                else if (const std::optional<QString> why = refusedPath(item.relative))
                    refuse("every launcher would refuse the build (" + why->toStdString() + ")", path);
                else
                    found.push_back(Found{item.relative, target, kind == host::ItemKind::executable});
            } else if (item.kind == host::ItemKind::link) {
                refuse("symbolic links cannot be published (--follow-links publishes a link to a file of the bundle as that file)", path);
            } else if (item.kind == host::ItemKind::folder) {
                emptyFolders.push_back(item.relative.toStdString());
            } else if (item.kind == host::ItemKind::other) refuse("special files cannot be published", path);
            // The launcher's own rule for a manifest's paths.
            else if (const std::optional<QString> why = refusedPath(item.relative)) refuse("every launcher would refuse the build (" + why->toStdString() + ")", path);
            else found.push_back(Found{item.relative, path, item.kind == host::ItemKind::executable});
        });
    });
    if (!refused.empty()) {
        std::string all;
        for (const std::string& line : refused) all += (all.empty() ? " " : "; ") + line;
        fail(PublishFault::bundle, std::to_string(refused.size()) + (refused.size() == 1 ? " item" : " items") + " of the bundle cannot be published:" + all);
    }
    // A manifest lists files: a player's bundle has no folder that holds none.
    if (!emptyFolders.empty() && warnings) {
        std::string all;
        for (const std::string& f : emptyFolders) all += (all.empty() ? " " : ", ") + printable(f);
        warnings->push_back(counted(static_cast<qint64>(emptyFolders.size()), "empty folder is", "empty folders are") +
                            " not published (a build lists files only):" + all);
    }
    // By the bytes of the path, as the manifest lists them.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.relative.toUtf8() < b.relative.toUtf8(); });
    return found;
}

// What every player would meet on ИГРАТЬ: a bundle started by its AppRun
// that has none, cannot run it, or has nothing at all.
void warnAboutStart(const std::vector<Found>& found, std::vector<std::string>& warnings) {
    if (found.empty()) {
        warnings.push_back("the bundle holds no file: players would install an empty game");
        return;
    }
    const auto appRun = std::find_if(found.begin(), found.end(), [](const Found& f) { return f.relative == QLatin1String("AppRun"); });
    if (appRun == found.end())
        warnings.push_back("the bundle has no AppRun at its top: players could not start the game");
    else if (!appRun->executable)
        warnings.push_back("AppRun is not executable (chmod +x " + appRun->path.toStdString() + "): players could not start the game");
    else if (host::regularFileSize(appRun->path).value_or(0) == 0)
        warnings.push_back("AppRun is empty: players could not start the game");
}

// A file that is not chunked: its digest, and (with a store) its object. One
// that fits in a block is read once; a larger one is digested in blocks and,
// when its object is new, read again as it is written.
QString storeWhole(const SourceFile& source, ServerObjects* store) {
    if (source.size() <= static_cast<qint64>(readBlock)) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
        source.readAt(0, bytes);
        QString digest = CDC::sha256(bytes);
        if (store) store->putBytes(digest, bytes);
        return digest;
    }
    std::vector<std::uint8_t> buffer(readBlock);
    CDC::Sha256 sha;
    for (qint64 at = 0; at < source.size();) {
        const auto step = std::span(buffer).first(static_cast<std::size_t>(std::min<qint64>(source.size() - at, readBlock)));
        source.readAt(at, step);
        sha.update(step);
        at += static_cast<qint64>(step.size());
    }
    QString digest = sha.finishHex();
    if (store) store->putFile(digest, source);
    return digest;
}

// Runs f on a thread of its own while the caller goes on; joined, and what
// it threw rethrown, when the caller calls the result. In line where no
// thread can be had.
class Beside {
public:
    explicit Beside(std::function<void()> f) : f_(std::move(f)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();
        }
    }
    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }
    void operator()() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void run() {
        try {
            f_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    std::function<void()> f_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// A chunked file, window by window: each window's chunks digested and stored
// on every core from the bytes read, beside the whole file's digest on a
// thread of its own. `progress` hears the file's bytes done so far.
ManifestFile storeChunked(const SourceFile& source, ServerObjects* store, const std::function<void(qint64)>& progress) {
    ManifestFile entry;
    entry.s = source.size();
    QList<Chunk> list;
    CDC::Sha256 whole;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<qint64>(window, source.size())));
    qint64 start = 0;        // where in the file the buffer begins
    std::size_t filled = 0;  // bytes in the buffer
    std::mutex reporting;
    qint64 chunksDone = 0;
    while (start < source.size()) {
        const auto more = static_cast<std::size_t>(std::min<qint64>(
            static_cast<qint64>(buffer.size() - filled), source.size() - start - static_cast<qint64>(filled)));
        source.readAt(start + static_cast<qint64>(filled), std::span(buffer).subspan(filled, more));
        filled += more;
        const bool last = start + static_cast<qint64>(filled) == source.size();
        const CDC::Bytes bytes = std::span<const std::uint8_t>(buffer).first(filled);
        const std::vector<CDC::Cut> cuts = CDC::settledChunks(bytes, last);
        const std::size_t settled = cuts.empty() ? 0 : static_cast<std::size_t>(cuts.back().offset + cuts.back().length);
        std::vector<QString> digests(cuts.size());
        {
            Beside digestWhole([&] { whole.update(bytes.first(settled)); });
            host::forEachOnCores(cuts.size(), [&](std::size_t i) {
                const auto piece = bytes.subspan(static_cast<std::size_t>(cuts[i].offset), static_cast<std::size_t>(cuts[i].length));
                digests[i] = CDC::sha256(piece);
                if (store) store->putBytes(digests[i], piece);
                if (progress) {
                    // One report at a time, never going back.
                    const std::lock_guard<std::mutex> hold(reporting);
                    chunksDone += cuts[i].length;
                    progress(chunksDone);
                }
            });
            digestWhole();
        }
        for (std::size_t i = 0; i < cuts.size(); ++i) list.append(Chunk{digests[i], cuts[i].length});
        std::memmove(buffer.data(), buffer.data() + settled, filled - settled);
        filled -= settled;
        start += static_cast<qint64>(settled);
    }
    // No object for the whole file: a launcher fetches a chunked file by its
    // chunks only.
    entry.h = whole.finishHex();
    entry.c = list;
    return entry;
}

// Walks the bundle once: the manifest, and (with a store) every object written.
Manifest build(const Options& o, ServerObjects* store, const ProgressFn& progress) {
    if (o.launcherPackage.isEmpty() != !o.launcherVersion) fail(PublishFault::options, "--launcher-package and --launcher-version go together");
    const std::vector<Found> found = listBundle(o);
    qint64 total = 0;
    for (const Found& f : found) total += translated([&] { return host::regularFileSize(f.path).value_or(0); });

    Manifest m;
    m.version = o.version;
    m.build = o.build;
    m.protocolVersion = o.protocol;
    m.app = appName(o);
    m.min_launcher = o.minLauncher;
    qint64 done = 0;
    for (const Found& f : found) {
        const SourceFile source(f.path);
        ManifestFile entry;
        if (source.size() >= o.chunkFrom) {
            entry = storeChunked(source, store, [&](qint64 n) {
                if (progress) progress(done + std::min(n, source.size()), total);
            });
        } else {
            entry.s = source.size();
            entry.h = storeWhole(source, store);
        }
        source.checkUnchanged();
        entry.p = f.relative;
        if (f.executable) entry.x = true;
        m.files.append(entry);
        done += entry.s;
        if (progress) progress(done, total);
    }
    if (!o.launcherPackage.isEmpty()) {
        const SourceFile source(o.launcherPackage);
        const QString digest = storeWhole(source, store);
        source.checkUnchanged();
        m.launcher = LauncherInfo{*o.launcherVersion, digest, source.size()};
    }
    return m;
}

// The build number OUT_DIR's manifest has, when it has one.
std::optional<qint64> publishedBuild(const QString& outDir, bool replacing, const QString& channel) {
    const QString current = joinPath(outDir, ServerLayout::manifest(channel));
    if (host::kindOf(current) == host::ItemKind::none) return std::nullopt;
    const std::optional<Manifest> published = decodeManifest(translated([&] { return host::readWholeFile(current); }));
    if (!published && !replacing)
        fail(PublishFault::outDir, current.toStdString() + " is not a manifest; repair it, or give --replace-build to write over it");
    if (!published) return std::nullopt;
    return published->build;
}

}  // namespace

bool folderInside(const QString& path, const QString& folder) { return inside(resolvedPath(path), resolvedPath(folder)); }

QString historyFolder(const QString& folder) { return joinPath(folder, ServerLayout::history()); }
QString historyPath(const QString& folder, qint64 build) { return joinPath(folder, ServerLayout::historyEntry(build)); }

void checkOptions(const Options& o) {
    // What a launcher would refuse is refused here, before anything is written.
    if (o.version.isEmpty()) fail(PublishFault::options, "--version is empty: give the build's version text, for instance --version 1.4.2");
    if (hasControlCharacter(o.version)) fail(PublishFault::options, "--version holds a control character: use plain text");
    if (o.build < 0) fail(PublishFault::options, "--build is negative: build numbers count up from 0");
    const QString app = appName(o);
    if (app.contains(QLatin1Char('/')) || refusedApp(app))
        fail(PublishFault::options, "the bundle's name \"" + visibleText(app).toStdString() +
             "\" cannot be a folder in the game folder: give --app a plain folder name such as Game.app "
             "(not empty, not . or .., no / and no control characters)");
}

Manifest manifestOf(const Options& options, const ProgressFn& progress) {
    checkOptions(options);
    return build(options, nullptr, progress);
}

void writeManifest(const QString& outDir, const Manifest& m, const std::optional<Ed25519::PrivateKey>& key, qint64 freshFor,
                   const std::optional<Ed25519::PrivateKey>& freshnessKey, const QString& channel) {
    const QByteArray json = encodeManifest(m);
    translated([&] {
        if (key) {
            // signatures/<digest of the manifest's exact bytes>, on disk before
            // the manifest: a client never sees a manifest without its signature.
            const QString folder = joinPath(outDir, ServerLayout::signatures());
            host::createFolder(folder);
            host::writeFileAtomically(joinPath(folder, CDC::sha256(CDC::asBytes(json))), key->sign(json));
        }
        // The history keeps every build's manifest, byte for byte, so that
        // what older builds still need stays known (prune, report, rollback).
        host::createFolder(historyFolder(outDir));
        host::writeFileAtomically(historyPath(outDir, m.build), json);
        // Another channel is named in the index (what prune keeps the builds of).
        if (!channel.isEmpty() && channel != defaultChannel) {
            QStringList channels = channelsAt(Remote(outDir));
            if (!channels.contains(channel)) channels.append(channel);
            host::createFolder(joinPath(outDir, QStringLiteral("channels")));
            host::createFolder(QFileInfo(joinPath(outDir, ServerLayout::manifest(channel))).path());
            host::writeFileAtomically(joinPath(outDir, ServerLayout::channelsIndex()), encodeChannels(channels));
        }
        // Last, once everything it names is on disk.
        host::writeFileAtomically(joinPath(outDir, ServerLayout::manifest(channel)), json, host::Durability::everythingBefore);
    });
    // A signed manifest is taken through the freshness document that names it.
    if (key)
        writeFreshness(outDir,
                       nextFreshness(freshnessIn(outDir, channel), json, m.build, QDateTime::currentSecsSinceEpoch(), freshFor, channel),
                       freshnessKey ? *freshnessKey : *key);
}

Summary publish(const Options& options, const ProgressFn& progress) {
    // Options, listing and the key first: a run that cannot publish leaves no trace.
    checkOptions(options);
    if (inside(resolvedPath(options.outDir), resolvedPath(options.bundleDir)))
        fail(PublishFault::options, "OUT_DIR " + options.outDir.toStdString() + " is inside BUNDLE_DIR " + options.bundleDir.toStdString() +
             ": the next publish would ship the server folder as game files; choose an OUT_DIR outside the bundle");
    Summary s;
    warnAboutStart(listBundle(options, &s.warnings), s.warnings);
    std::optional<Ed25519::PrivateKey> key;
    if (!options.signKey.isEmpty()) key.emplace(readPrivateKey(options.signKey));
    std::optional<Ed25519::PrivateKey> freshnessKey;
    if (!options.freshnessKey.isEmpty()) {
        if (!key) fail(PublishFault::options, "--freshness-key goes with --sign-key");
        freshnessKey.emplace(readPrivateKey(options.freshnessKey));
    }
    // Build numbers only go up: a signed launcher refuses an older one, and
    // one that installed this number refuses another manifest under it.
    if (const std::optional<qint64> was = publishedBuild(options.outDir, options.replaceBuild, options.channel);
        was && options.build <= *was) {
        const std::string current = joinPath(options.outDir, ServerLayout::manifest(options.channel)).toStdString();
        if (!options.replaceBuild)
            fail(PublishFault::outDir, "build " + std::to_string(options.build) + " is not above build " + std::to_string(*was) +
                 " already in " + current + ": give a higher --build (or --replace-build to publish under it anyway)");
        s.warnings.push_back("build " + std::to_string(options.build) + " replaces build " + std::to_string(*was) +
                             ": launchers that installed build " + std::to_string(*was) +
                             " will refuse a different manifest under the same number while signing is on");
    }
    // Build numbers are every channel's: one in the history is taken.
    if (!options.replaceBuild && host::kindOf(historyPath(options.outDir, options.build)) != host::ItemKind::none)
        fail(PublishFault::outDir, "build " + std::to_string(options.build) + " is already in " +
                                       historyPath(options.outDir, options.build).toStdString() +
                                       " (every channel numbers its builds from one count): give a higher --build");
    translated([&] { host::createFolder(options.outDir); });
    ServerObjects store(options.outDir + QStringLiteral("/files"));
    Manifest m = build(options, &store, progress);
    const FormsMade forms = addForms(m, options.outDir, store, options.forms, options.formsProgress);
    writeManifest(options.outDir, m, key, options.freshFor, freshnessKey, options.channel);
    s.files = m.files.size();
    for (const ManifestFile& f : m.files) s.bytes += f.s;
    s.freshBytes = updateCost(std::nullopt, m).fetched;
    s.formsMade = forms.made;
    s.formsReused = forms.reused;
    s.patchedFrom = forms.patchedFrom;
    s.newObjects = store.created;
    s.reusedObjects = store.reused;
    return s;
}

}  // namespace korvex::publish
