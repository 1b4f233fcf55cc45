// The authorities a client trusts beyond the system's: those that
// SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (folders, ":"-separated, of
// certificates under their hashed names, as `openssl rehash` lays them out)
// name, as OpenSSL's tools and curl's own program read them (libcurl reads
// neither). The names are read when a client makes its first HTTPS request;
// the bundle is parsed once, on the network thread, at the first handshake,
// and a folder is looked up by hash as each handshake needs a certificate,
// never read whole.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace korvex::net {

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

private:
    Trust() = default;
    QString file_;
    QStringList folders_;
    QByteArray systemBundle_;
    mutable std::once_flag read_;
    mutable std::vector<void*> certificates_;  // X509*, held; the bundle's, once read
};

}  // namespace korvex::net
