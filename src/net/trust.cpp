#include "net/trust.h"

#include <QDir>
#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvex::net {
namespace {

// Every certificate in a PEM file; an unreadable file adds none.
void readPem(const QString& path, std::vector<void*>& into) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.read(16 << 20);
    BIO* bio = BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size()));
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) into.push_back(cert);
    ERR_clear_error();  // the end of the file reads as an error
    BIO_free(bio);
}

}  // namespace

std::shared_ptr<const Trust> Trust::fromEnvironment() {
    auto trust = std::shared_ptr<Trust>(new Trust);
    // Debian and its children, Arch and Gentoo; Fedora and RHEL; openSUSE; Alpine.
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"})
        if (QFile::exists(QString::fromLatin1(bundle))) {
            trust->systemBundle_ = bundle;
            break;
        }
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty()) readPem(file, trust->certificates_);
    for (const QString& folder : qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Readable))
            readPem(folder + QLatin1Char('/') + name, trust->certificates_);
    return trust;
}

Trust::~Trust() {
    for (void* cert : certificates_) X509_free(static_cast<X509*>(cert));
}

void Trust::addTo(void* sslContext) const {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (void* cert : certificates_) X509_STORE_add_cert(store, static_cast<X509*>(cert));  // a duplicate is refused, harmlessly
    ERR_clear_error();
}

}  // namespace korvex::net
