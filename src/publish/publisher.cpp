#include "publish/publisher.h"

#include "cdc/chunker.h"
#include "cdc/signature.h"
#include "host/error.h"
#include "model/layout.h"
#include "model/visible_text.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex::publish {
namespace {

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }
[[noreturn]] void failErrno(const std::string& what, const std::string& path) {
    fail(what + " " + path + ": " + std::strerror(errno));
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void writeAll(int fd, const void* data, size_t size, const std::string& path) {
    const auto* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
}

// One file of the bundle, read with pread and never mapped: a mapped file that
// shrinks under the reader ends the process with SIGBUS. What is read is
// checked to be what was listed: a file that ends sooner, or whose size or
// modification time differ once it is read, has changed during the run.
class Source {
public:
    explicit Source(std::string path) : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_.fd < 0) failErrno("cannot open", path_);
        if (::fstat(fd_.fd, &before_) != 0) failErrno("cannot read", path_);
        if (!S_ISREG(before_.st_mode)) fail("not a regular file: " + path_);
    }
    qint64 size() const { return static_cast<qint64>(before_.st_size); }
    const std::string& path() const { return path_; }
    // Exactly `into.size()` bytes from `at`; any thread.
    void readAt(qint64 at, std::span<std::uint8_t> into) const {
        for (std::size_t done = 0; done < into.size();) {
            const ssize_t n = ::pread(fd_.fd, into.data() + done, into.size() - done, at + static_cast<qint64>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failErrno("cannot read", path_);
            if (n == 0) changed();
            done += static_cast<std::size_t>(n);
        }
    }
    void checkUnchanged() const {
        struct stat now {};
        if (::fstat(fd_.fd, &now) != 0) failErrno("cannot read", path_);
        if (now.st_size != before_.st_size || now.st_mtim.tv_sec != before_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != before_.st_mtim.tv_nsec)
            changed();
    }
    [[noreturn]] void changed() const { fail("file changed while publishing: " + path_); }

private:
    std::string path_;
    Fd fd_;
    struct stat before_ {};
};

// Files read in blocks of this much; one that fits is read once, into memory.
constexpr std::size_t block = 16 << 20;
// A chunked file is cut in windows of this much, each next window starting
// where the chunks settled in the one before end.
constexpr std::size_t window = 64 << 20;

struct Found {
    std::string rel;  // "/"-separated, relative to the bundle
    std::string path;
    qint64 size;
    bool executable;
};

// Every regular file below `dir`; anything else but folders stops the run.
void scan(const std::string& root, const std::string& rel, std::vector<Found>& out) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) failErrno("cannot read folder", dir);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + childRel;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) failErrno("cannot read", path);
        if (S_ISDIR(st.st_mode)) {
            scan(root, childRel, out);
        } else if (S_ISREG(st.st_mode)) {
            const QByteArray raw(childRel.data(), static_cast<qsizetype>(childRel.size()));
            if (QString::fromUtf8(raw).toUtf8() != raw) fail("file name is not UTF-8: " + path);
            out.push_back(Found{childRel, path, static_cast<qint64>(st.st_size), (st.st_mode & S_IXUSR) != 0});
        } else if (S_ISLNK(st.st_mode)) {
            fail("symbolic links cannot be published: " + path);
        } else {
            fail("special files cannot be published: " + path);
        }
    }
}

// The server's content-addressed folder. Safe to fill from several threads;
// each object is written under a name of its own, from the very bytes its
// digest was taken of (or read again and checked against it), handed to the
// disk at once, and renamed into place. An object already there with the
// right size is kept; one with another size (or not a regular file) is
// replaced. A failed write leaves no temporary file behind.
class ObjectStore {
public:
    explicit ObjectStore(std::string folder) : folder_(std::move(folder)) {
        if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) failErrno("cannot create", folder_);
    }
    // Stores bytes under their digest.
    void putBytes(const QString& digest, CDC::Bytes bytes) {
        write(digest, static_cast<qint64>(bytes.size()), [&](int fd, const std::string& temp) {
            writeAll(fd, bytes.data(), bytes.size(), temp);
        });
    }
    // Stores a file read again in blocks, each digested on the way: what is
    // written must have the digest the file had when it was first read.
    void putFile(const QString& digest, const Source& source) {
        write(digest, source.size(), [&](int fd, const std::string& temp) {
            std::vector<std::uint8_t> buffer(std::min<std::size_t>(block, static_cast<std::size_t>(source.size())));
            CDC::Sha256 check;
            for (qint64 at = 0; at < source.size();) {
                const auto step = std::span(buffer).first(static_cast<std::size_t>(std::min<qint64>(source.size() - at, block)));
                source.readAt(at, step);
                check.update(step);
                writeAll(fd, step.data(), step.size(), temp);
                at += static_cast<qint64>(step.size());
            }
            if (check.finishHex() != digest) source.changed();
        });
    }
    std::atomic<qint64> created{0};
    std::atomic<qint64> reused{0};

private:
    template <typename Fill>
    void write(const QString& digest, qint64 size, const Fill& fill) {
        const std::string name = digest.toStdString();
        {
            std::lock_guard lock(mutex_);
            if (!claimed_.insert(name).second) {
                ++reused;
                return;
            }
        }
        const std::string target = folder_ + "/" + name;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) {
            ++reused;
            return;
        }
        const std::string temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++);
        struct Removed {
            const std::string& path;
            bool keep = false;
            ~Removed() {
                if (!keep) ::unlink(path.c_str());
            }
        } guard{temp};
        {
            Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.fd < 0) failErrno("cannot create", temp);
            fill(fd.fd, temp);
            // Writing to disk starts now; the flush before the manifest finds little left.
            ::sync_file_range(fd.fd, 0, size, SYNC_FILE_RANGE_WRITE);
            const int closing = fd.fd;
            fd.fd = -1;
            if (::close(closing) != 0) failErrno("cannot write", temp);
        }
        if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail("a folder stands where an object goes: " + target);
        if (::rename(temp.c_str(), target.c_str()) != 0) failErrno("cannot store", target);
        guard.keep = true;
        ++created;
    }
    std::string folder_;
    std::mutex mutex_;
    std::set<std::string> claimed_;
    std::atomic<int> serial_{0};
};

// Runs work(i) for every i below n on the cores; the first failure is
// rethrown once all have stopped. Without threads it all runs in line.
void forEachOnCores(std::size_t n, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto loop = [&] {
        for (std::size_t i; (i = next++) < n;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                next = n;
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 1; t < cores && t < n; ++t) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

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

std::vector<Found> listBundle(const Options& o) {
    const std::string root = QFile::encodeName(o.bundleDir).toStdString();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a folder: " + root);
    std::vector<Found> found;
    scan(root, "", found);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });
    return found;
}

// A file that is not chunked: its digest, and (with a store) its object. One
// that fits in a block is read once; a larger one is digested in blocks and,
// when its object is new, read again as it is written.
QString storeWhole(const Source& source, ObjectStore* store) {
    if (source.size() <= static_cast<qint64>(block)) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
        source.readAt(0, bytes);
        QString digest = CDC::sha256(bytes);
        if (store) store->putBytes(digest, bytes);
        return digest;
    }
    std::vector<std::uint8_t> buffer(block);
    CDC::Sha256 sha;
    for (qint64 at = 0; at < source.size();) {
        const auto step = std::span(buffer).first(static_cast<std::size_t>(std::min<qint64>(source.size() - at, block)));
        source.readAt(at, step);
        sha.update(step);
        at += static_cast<qint64>(step.size());
    }
    QString digest = sha.finishHex();
    if (store) store->putFile(digest, source);
    return digest;
}

// A chunked file, window by window: each window's chunks digested and stored
// on every core from the bytes read, beside the whole file's digest on a
// thread of its own. `progress` hears the file's bytes done so far.
ManifestFile storeChunked(const Source& source, ObjectStore* store, const std::function<void(qint64)>& progress) {
    ManifestFile entry;
    entry.s = source.size();
    QList<Chunk> list;
    CDC::Sha256 whole;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<qint64>(window, source.size())));
    qint64 start = 0;       // where in the file the buffer begins
    std::size_t filled = 0;  // bytes in the buffer
    std::mutex reporting;
    qint64 chunksDone = 0;
    while (start < source.size()) {
        const auto more = static_cast<std::size_t>(
            std::min<qint64>(static_cast<qint64>(buffer.size() - filled), source.size() - start - static_cast<qint64>(filled)));
        source.readAt(start + static_cast<qint64>(filled), std::span(buffer).subspan(filled, more));
        filled += more;
        const bool last = start + static_cast<qint64>(filled) == source.size();
        const CDC::Bytes bytes = std::span<const std::uint8_t>(buffer).first(filled);
        const std::vector<CDC::Cut> cuts = CDC::settledChunks(bytes, last);
        const std::size_t settled = cuts.empty() ? 0 : static_cast<std::size_t>(cuts.back().offset + cuts.back().length);
        std::exception_ptr wholeFailure;
        auto digestWhole = [&] {
            try {
                whole.update(bytes.first(settled));
            } catch (...) {
                wholeFailure = std::current_exception();
            }
        };
        std::thread wholeThread;
        try {
            wholeThread = std::thread(digestWhole);
        } catch (const std::system_error&) {
            digestWhole();
        }
        std::vector<QString> digests(cuts.size());
        std::exception_ptr chunkFailure;
        try {
            forEachOnCores(cuts.size(), [&](std::size_t i) {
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
        } catch (...) {
            chunkFailure = std::current_exception();
        }
        if (wholeThread.joinable()) wholeThread.join();
        if (wholeFailure) std::rethrow_exception(wholeFailure);
        if (chunkFailure) std::rethrow_exception(chunkFailure);
        for (std::size_t i = 0; i < cuts.size(); ++i) list.append(Chunk{digests[i], cuts[i].length});
        std::memmove(buffer.data(), buffer.data() + settled, filled - settled);
        filled -= settled;
        start += static_cast<qint64>(settled);
    }
    entry.h = whole.finishHex();
    if (store) store->putFile(entry.h, source);
    entry.c = list;
    return entry;
}

// Walks the bundle once: the manifest, and (with a store) every object written.
Manifest build(const Options& o, ObjectStore* store, const ProgressFn& progress) {
    if (o.launcherPackage.isEmpty() != !o.launcherVersion)
        fail("--launcher-package and --launcher-version go together");
    const std::vector<Found> found = listBundle(o);
    qint64 total = 0;
    for (const Found& f : found) total += f.size;

    Manifest m;
    m.version = o.version;
    m.build = o.build;
    m.protocolVersion = o.protocol;
    m.app = appName(o);
    m.min_launcher = o.minLauncher;
    qint64 done = 0;
    for (const Found& f : found) {
        const Source source(f.path);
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
        entry.p = QString::fromStdString(f.rel);
        if (f.executable) entry.x = true;
        m.files.append(entry);
        done += entry.s;
        if (progress) progress(done, total);
    }
    if (!o.launcherPackage.isEmpty()) {
        const Source source(QFile::encodeName(o.launcherPackage).toStdString());
        const QString digest = storeWhole(source, store);
        source.checkUnchanged();
        m.launcher = LauncherInfo{*o.launcherVersion, digest, source.size()};
    }
    return m;
}

// How far a small file's write is flushed before it is renamed into place:
// the file alone, or the whole file system, so that everything written before
// it (the objects a manifest names) is on disk first.
enum class Flush { file, fileSystem };

// A small file written whole, flushed, and renamed into place.
void writeDurably(const std::string& target, const QByteArray& bytes, Flush flush = Flush::file) {
    const std::string temp = target + ".tmp-" + std::to_string(::getpid());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.fd < 0) failErrno("cannot create", temp);
    writeAll(fd.fd, bytes.constData(), static_cast<size_t>(bytes.size()), temp);
    if (flush == Flush::file && ::fsync(fd.fd) != 0) failErrno("cannot flush", temp);
    if (flush == Flush::fileSystem && ::syncfs(fd.fd) != 0) failErrno("cannot flush", target.substr(0, target.rfind('/')));
    if (::close(fd.fd) != 0) {
        fd.fd = -1;
        failErrno("cannot write", temp);
    }
    fd.fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) failErrno("cannot write", target);
}

}  // namespace

Manifest describe(const Options& options, const ProgressFn& progress) {
    checkOptions(options);
    return build(options, nullptr, progress);
}

void checkOptions(const Options& o) {
    // What a launcher would refuse is refused here, before anything is written.
    if (o.version.isEmpty()) fail("--version is empty: give the build's version text, for instance --version 1.4.2");
    if (hasControlCharacter(o.version)) fail("--version holds a control character: use plain text");
    if (o.build < 0) fail("--build is negative: build numbers count up from 0");
    const QString app = appName(o);
    if (app.contains(QLatin1Char('/')) || !isContainedPath(app) || hasControlCharacter(app))
        fail("the bundle's name \"" + visibleText(app).toStdString() +
             "\" cannot be a folder in the game folder: give --app a plain folder name such as Game.app "
             "(not empty, not . or .., no / and no control characters)");
}

Ed25519::PrivateKey readPrivateKey(const QString& path) {
    const std::string p = QFile::encodeName(path).toStdString();
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) failErrno("cannot open the private key", p);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) failErrno("cannot read the private key", p);
    if (!S_ISREG(st.st_mode)) fail("the private key is not a regular file: " + p);
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail("the private key " + p + " can be read by others (mode " + mode + "); make it private: chmod 600 " + p);
    }
    QByteArray pem(static_cast<qsizetype>(std::min<off_t>(st.st_size, 1 << 16)), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < pem.size()) {
        const ssize_t n = ::read(fd.fd, pem.data() + got, static_cast<size_t>(pem.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("cannot read the private key", p);
        if (n == 0) break;
        got += n;
    }
    pem.truncate(got);
    std::optional<Ed25519::PrivateKey> key = Ed25519::PrivateKey::fromPem(pem);
    pem.fill('\0');
    if (!key) fail("not an Ed25519 private key in PEM form: " + p);
    return std::move(*key);
}

Ed25519::PublicKey generateKey(const QString& path) {
    const std::string p = QFile::encodeName(path).toStdString();
    Ed25519::PrivateKey key = Ed25519::PrivateKey::generate();
    QByteArray pem = key.toPem();
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        if (errno == EEXIST) fail("refusing to overwrite " + p);
        failErrno("cannot create", p);
    }
    writeAll(fd.fd, pem.constData(), static_cast<size_t>(pem.size()), p);
    pem.fill('\0');
    if (::fsync(fd.fd) != 0) failErrno("cannot flush", p);
    return key.publicKey();
}

Summary publish(const Options& options, const ProgressFn& progress) {
    // Options, listing and the key first: a run that cannot publish leaves no trace.
    checkOptions(options);
    const std::string bundleReal = resolvedPath(options.bundleDir);
    if (inside(resolvedPath(options.outDir), bundleReal))
        fail("OUT_DIR " + options.outDir.toStdString() + " is inside BUNDLE_DIR " + options.bundleDir.toStdString() +
             ": the next publish would ship the server folder as game files; choose an OUT_DIR outside the bundle");
    listBundle(options);
    std::optional<Ed25519::PrivateKey> key;
    if (!options.signKey.isEmpty()) key.emplace(readPrivateKey(options.signKey));
    const std::string out = QFile::encodeName(options.outDir).toStdString();
    Summary s;
    // Build numbers only go up: a signed launcher refuses an older one, and
    // one that installed this number refuses another manifest under it.
    const QString current = options.outDir + QStringLiteral("/manifest.json");
    if (QFileInfo::exists(current)) {
        const Source source(QFile::encodeName(current).toStdString());
        QByteArray text(static_cast<qsizetype>(std::min<qint64>(source.size(), 256 << 20)), Qt::Uninitialized);
        source.readAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), static_cast<std::size_t>(text.size())));
        const std::optional<Manifest> published = decodeManifest(text);
        if (!published && !options.replaceBuild)
            fail(current.toStdString() + " is not a manifest; repair it, or give --replace-build to write over it");
        if (published && options.build <= published->build) {
            const std::string was = std::to_string(published->build);
            if (!options.replaceBuild)
                fail("build " + std::to_string(options.build) + " is not above build " + was + " already in " +
                     current.toStdString() + ": give a higher --build (or --replace-build to publish under it anyway)");
            s.warnings.push_back("build " + std::to_string(options.build) + " replaces build " + was +
                                 ": launchers that installed build " + was +
                                 " will refuse a different manifest under the same number while signing is on");
        }
    }
    if (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) failErrno("cannot create", out);
    ObjectStore store(out + "/files");
    const Manifest m = build(options, &store, progress);
    const QByteArray json = encodeManifest(m);
    if (key) {
        // signatures/<digest of the manifest's exact bytes>, on disk before
        // the manifest: a client never sees a manifest without its signature.
        const std::string folder = out + "/signatures";
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) failErrno("cannot create", folder);
        writeDurably(folder + "/" + CDC::sha256(CDC::asBytes(json)).toStdString(), key->sign(json));
    }
    writeDurably(out + "/manifest.json", json, Flush::fileSystem);
    s.files = m.files.size();
    for (const ManifestFile& f : m.files) s.bytes += f.s;
    s.newObjects = store.created;
    s.reusedObjects = store.reused;
    return s;
}

}  // namespace korvex::publish
