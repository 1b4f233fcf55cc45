#include "publish/publisher.h"

#include "cdc/chunker.h"
#include "cdc/signature.h"
#include "host/error.h"

#include <QByteArray>
#include <QFile>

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

struct Mapping {
    const std::uint8_t* data = nullptr;
    size_t size = 0;
    int fd = -1;
    std::string path;
    Mapping(const std::string& p) : path(p) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) failErrno("cannot open", path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) failErrno("cannot read", path);
        size = static_cast<size_t>(st.st_size);
        if (size == 0) return;
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) failErrno("cannot map", path);
        ::madvise(m, size, MADV_SEQUENTIAL);
        data = static_cast<const std::uint8_t*>(m);
    }
    ~Mapping() {
        if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
        if (fd >= 0) ::close(fd);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    CDC::Bytes bytes() const { return {data, size}; }
};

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
// each object is written under a name of its own, copied by the kernel from
// the source file, handed to the disk at once, and renamed into place.
class ObjectStore {
public:
    explicit ObjectStore(std::string folder) : folder_(std::move(folder)) {
        if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) failErrno("cannot create", folder_);
    }
    // Stores [offset, offset + length) of the source under its digest, unless
    // an object of that name exists or is being stored.
    void put(const QString& digest, const Mapping& source, qint64 offset, qint64 length) {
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
        if (::stat(target.c_str(), &st) == 0) {
            ++reused;
            return;
        }
        const std::string temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++);
        {
            Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.fd < 0) failErrno("cannot create", temp);
            copyRange(source, offset, length, fd.fd, temp);
            // Writing to disk starts now; the flush before the manifest finds little left.
            ::sync_file_range(fd.fd, 0, length, SYNC_FILE_RANGE_WRITE);
            if (::close(fd.fd) != 0) {
                fd.fd = -1;
                failErrno("cannot write", temp);
            }
            fd.fd = -1;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) failErrno("cannot store", target);
        ++created;
    }
    std::atomic<qint64> created{0};
    std::atomic<qint64> reused{0};

private:
    static void copyRange(const Mapping& source, qint64 offset, qint64 length, int out, const std::string& path) {
        loff_t in = offset;
        qint64 left = length;
        while (left > 0) {
            const ssize_t n = ::copy_file_range(source.fd, &in, out, nullptr, static_cast<size_t>(left), 0);
            if (n > 0) {
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                failErrno("cannot write", path);
            // No kernel copy for this pair: the rest from the mapping.
            writeAll(out, source.data + in, static_cast<size_t>(left), path);
            return;
        }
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

std::vector<Found> listBundle(const Options& o) {
    const std::string root = QFile::encodeName(o.bundleDir).toStdString();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a folder: " + root);
    std::vector<Found> found;
    scan(root, "", found);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });
    return found;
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
    m.app = o.app.isEmpty() ? baseName(o.bundleDir) : o.app;
    m.min_launcher = o.minLauncher;
    qint64 done = 0;
    for (const Found& f : found) {
        const Mapping map(f.path);
        ManifestFile entry;
        entry.p = QString::fromStdString(f.rel);
        entry.s = static_cast<qint64>(map.size);
        if (f.executable) entry.x = true;
        if (entry.s >= o.chunkFrom) {
            // The whole file's digest and object on one thread, beside the
            // cutting here and the chunks' digests and objects on every core.
            std::exception_ptr wholeFailure;
            auto whole = [&] {
                try {
                    entry.h = CDC::sha256(map.bytes());
                    if (store) store->put(entry.h, map, 0, entry.s);
                } catch (...) {
                    wholeFailure = std::current_exception();
                }
            };
            std::thread wholeThread;
            try {
                wholeThread = std::thread(whole);
            } catch (const std::system_error&) {
                whole();
            }
            const std::vector<CDC::Cut> cuts = CDC::chunks(map.bytes());
            std::vector<QString> digests(cuts.size());
            std::exception_ptr chunkFailure;
            // A large file reports its progress chunk by chunk, one report at a time.
            std::mutex reporting;
            qint64 chunksDone = 0;
            try {
                forEachOnCores(cuts.size(), [&](std::size_t i) {
                    const CDC::Cut& cut = cuts[i];
                    digests[i] = CDC::sha256(
                        map.bytes().subspan(static_cast<size_t>(cut.offset), static_cast<size_t>(cut.length)));
                    if (store) store->put(digests[i], map, cut.offset, cut.length);
                    if (progress) {
                        const std::lock_guard<std::mutex> hold(reporting);
                        chunksDone += cut.length;
                        progress(done + chunksDone, total);
                    }
                });
            } catch (...) {
                chunkFailure = std::current_exception();
            }
            if (wholeThread.joinable()) wholeThread.join();
            if (wholeFailure) std::rethrow_exception(wholeFailure);
            if (chunkFailure) std::rethrow_exception(chunkFailure);
            QList<Chunk> list;
            list.reserve(static_cast<qsizetype>(cuts.size()));
            for (std::size_t i = 0; i < cuts.size(); ++i) list.append(Chunk{digests[i], cuts[i].length});
            entry.c = list;
        } else {
            entry.h = CDC::sha256(map.bytes());
            if (store) store->put(entry.h, map, 0, entry.s);
        }
        m.files.append(entry);
        done += entry.s;
        if (progress) progress(done, total);
    }
    if (!o.launcherPackage.isEmpty()) {
        const Mapping map(QFile::encodeName(o.launcherPackage).toStdString());
        LauncherInfo info{*o.launcherVersion, CDC::sha256(map.bytes()), static_cast<qint64>(map.size)};
        if (store) store->put(info.h, map, 0, info.s);
        m.launcher = info;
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

Manifest describe(const Options& options, const ProgressFn& progress) { return build(options, nullptr, progress); }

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
    // Listing and the key first: a bundle that cannot be published leaves no trace.
    listBundle(options);
    std::optional<Ed25519::PrivateKey> key;
    if (!options.signKey.isEmpty()) key.emplace(readPrivateKey(options.signKey));
    const std::string out = QFile::encodeName(options.outDir).toStdString();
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
    Summary s;
    s.files = m.files.size();
    for (const ManifestFile& f : m.files) s.bytes += f.s;
    s.newObjects = store.created;
    s.reusedObjects = store.reused;
    return s;
}

}  // namespace korvex::publish
