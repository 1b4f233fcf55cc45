// The publisher's signing keys: a private key read only from a file its owner
// alone can read, and new keys written to new files only.
#include "publish/publisher.h"

#include "host/descriptor.h"
#include "publish/failure.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::publish {

Ed25519::PrivateKey readPrivateKey(const QString& path) {
    const std::string p = QFile::encodeName(path).toStdString();
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, so the check for a
    // regular file gets to refuse it. All checks use this descriptor, not the path, so the file
    // checked is the file read.
    const host::FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) fail(PublishFault::key, "cannot open the private key " + p + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(PublishFault::key, "cannot read the private key " + p + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(PublishFault::key, "the private key is not a regular file: " + p);
    // Any permission for group or others refuses the key: 0640 leaves 040, 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail(PublishFault::key, "the private key " + p + " can be read by others (mode " + mode + "); make it private: chmod 600 " + p);
    }
    // Reads 64 KiB at most, however large the file is.
    QByteArray pem(static_cast<qsizetype>(std::min<off_t>(st.st_size, 1 << 16)), Qt::Uninitialized);
    const std::size_t got = translated([&] {
        return host::readUpTo(fd.get(), 0, std::span(reinterpret_cast<std::uint8_t*>(pem.data()), static_cast<std::size_t>(pem.size())), path);
    });
    pem.truncate(static_cast<qsizetype>(got));
    std::optional<Ed25519::PrivateKey> key = Ed25519::PrivateKey::fromPem(pem);
    // Overwritten before the result is looked at, so that the failure below does not skip it.
    pem.fill('\0');
    if (!key) fail(PublishFault::key, "not an Ed25519 private key in PEM form: " + p);
    return std::move(*key);
}

Ed25519::PublicKey generateKey(const QString& path) {
    const std::string p = QFile::encodeName(path).toStdString();
    Ed25519::PrivateKey key = Ed25519::PrivateKey::generate();
    QByteArray pem = key.toPem();
    // O_EXCL makes the check for an existing file and the creation one step, and the mode applies
    // from the start, so the key is at no time open to others.
    host::FileDescriptor fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.isOpen()) {
        if (errno == EEXIST) fail(PublishFault::key, "refusing to overwrite " + p);
        fail(PublishFault::key, "cannot create " + p + ": " + std::strerror(errno));
    }
    translated([&] {
        host::writeAll(fd.get(), CDC::asBytes(pem), path);
        // On disk before the public key is returned: a caller may publish that at once, and the
        // private half must not be lost after it.
        if (::fsync(fd.get()) != 0) throwPosix(errno, path);
        fd.close(path);
    });
    pem.fill('\0');
    return key.publicKey();
}

}  // namespace korvex::publish
