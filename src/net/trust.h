// The authorities a client trusts beyond the system's: those that
// SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (folders, ":"-separated, of
// certificates under their hashed names, as `openssl rehash` lays them out)
// name, as OpenSSL's tools and curl's own program read them (libcurl reads
// neither). The names are read when a client makes its first HTTPS request;
// the bundle is parsed once, on the network thread, at the first handshake,
// and a folder is looked up by hash as each handshake needs a certificate,
// never read whole. Only regular files are read, never waited on (a FIFO
// there holds nothing up), each within a size bound; one that is refused
// is remembered, so that a handshake it fails can say why.
#pragma once

#include "model/limits.h"
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvex::net {

// Why a file named as trust material was not read.
enum class TrustRefusal { notRegular = 1, tooLarge, unreadable, absent };
struct RefusedTrust {
    QString path;
    TrustRefusal why;
    qint64 most;  // the size bound it was read within
};

// The most a bundle named by SSL_CERT_FILE, and one hashed certificate
// file, may hold (model/limits.h).
inline constexpr qint64 trustBundleMaxBytes = Limits::trustBundleMaxBytes;
inline constexpr qint64 trustCertificateMaxBytes = Limits::trustCertificateMaxBytes;

class Trust {
public:
    // What the environment names now; nothing when it names nothing.
    static std::shared_ptr<const Trust> fromEnvironment();
    ~Trust();
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    // Adds them to an SSL_CTX's store (libcurl's context callback).
    void addTo(void* sslContext) const;
    bool empty() const { return file_.isEmpty() && folders_.isEmpty(); }
    // The system's own bundle of authorities where this system keeps it: the
    // bundle carries Debian's libcurl, which looks only where Debian does.
    // Empty when none of the usual places holds one.
    const QByteArray& systemBundle() const { return systemBundle_; }
    // The first file named here that could not be read, once a handshake
    // has looked for it.
    std::optional<RefusedTrust> refused() const;

    // Called by the folder lookup (network thread).
    void refuse(const QString& path, TrustRefusal why, qint64 most) const;
    const QStringList& folders() const { return folders_; }

private:
    Trust() = default;
    QString file_;
    QStringList folders_;
    QByteArray systemBundle_;
    mutable std::once_flag read_;
    mutable std::vector<void*> certificates_;  // X509*, held; the bundle's, once read
    mutable std::mutex mutex_;
    mutable std::optional<RefusedTrust> refused_;
};

// The bytes of a file named as trust material: a regular file (links to one
// are followed, as `openssl rehash` makes them), opened without waiting, of
// at most `most` bytes; nothing, and `why`, otherwise.
std::optional<QByteArray> readTrustFile(const QString& path, qint64 most, TrustRefusal* why);

}  // namespace korvex::net
