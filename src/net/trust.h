// The authorities a client trusts beyond the system's: those that
// SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (folders, ":"-separated) name, as
// OpenSSL's tools and curl's own program read them (libcurl reads neither).
// Read once, when a client makes its first HTTPS request, and added to each
// connection's store beside the system's.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace korvex::net {

class Trust {
public:
    // The certificates the environment names now; none when it names none.
    static std::shared_ptr<const Trust> fromEnvironment();
    ~Trust();
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    // Adds them to an SSL_CTX's store (libcurl's context callback).
    void addTo(void* sslContext) const;
    bool empty() const { return certificates_.empty(); }
    // The system's own bundle of authorities where this system keeps it: the
    // bundle carries Debian's libcurl, which looks only where Debian does.
    // Empty when none of the usual places holds one.
    const QByteArray& systemBundle() const { return systemBundle_; }

private:
    Trust() = default;
    std::vector<void*> certificates_;  // X509*, held
    QByteArray systemBundle_;
};

}  // namespace korvex::net
