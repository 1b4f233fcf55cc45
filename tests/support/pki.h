// A private certificate authority made with openssl in a test's folder, and
// the server certificates it signs: what a test needs to serve HTTPS that is
// trusted through SSL_CERT_FILE or SSL_CERT_DIR, or refused for a reason.
#pragma once

#include "support/nginx.h"

#include <QString>

namespace korvex::test {

class Authority {
public:
    explicit Authority(const QString& folder);
    // The authority's certificate, alone in its folder with its hashed name
    // (for SSL_CERT_DIR).
    QString certificate() const { return folder_ + QStringLiteral("/trusted/ca.pem"); }
    QString trustedFolder() const { return folder_ + QStringLiteral("/trusted"); }
    // A server certificate for `name`, signed by the authority (or by itself),
    // valid for `days` (negative: expired).
    Nginx::Tls issue(const QString& stem, const QString& name, int days, bool selfSigned = false) const;

private:
    QString folder_;
};

}  // namespace korvex::test
