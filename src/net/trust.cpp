#include "net/trust.h"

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
    trust->file_ = qEnvironmentVariable("SSL_CERT_FILE");
    trust->folders_ = qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return trust;
}

Trust::~Trust() {
    for (void* cert : certificates_) X509_free(static_cast<X509*>(cert));
}

void Trust::addTo(void* sslContext) const {
    std::call_once(read_, [this] {
        if (!file_.isEmpty()) readPem(file_, certificates_);
    });
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (void* cert : certificates_) X509_STORE_add_cert(store, static_cast<X509*>(cert));  // a duplicate is refused, harmlessly
    for (const QString& folder : folders_) X509_STORE_load_path(store, QFile::encodeName(folder).constData());
    ERR_clear_error();
}

}  // namespace korvex::net
