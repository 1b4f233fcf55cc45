#include "net/trust.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::net {
namespace {

// Every certificate in PEM bytes.
void readPem(const QByteArray& bytes, std::vector<X509*>& into) {
    BIO* bio = BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size()));
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) into.push_back(cert);
    ERR_clear_error();  // the end of the bytes reads as an error
    BIO_free(bio);
}

// A lookup of hashed folders as OpenSSL's own "hashed directory" lookup does
// it (<hash>.0, <hash>.1, … until one is missing), but reading each file as
// trust material is read here.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* out) {
    if (type != X509_LU_X509) return 0;
    const auto* trust = static_cast<const Trust*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
    bool added = false;
    for (const QString& folder : trust->folders()) {
        // A folder holding thousands of one hash is no authority folder.
        for (int i = 0; i < 64; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "/%08lx.%d", hash, i);
            const QString path = folder + QLatin1String(file);
            TrustRefusal why{};
            const std::optional<QByteArray> bytes = readTrustFile(path, trustCertificateMaxBytes, &why);
            if (!bytes) {
                if (why != TrustRefusal::absent) trust->refuse(path, why, trustCertificateMaxBytes);
                break;
            }
            std::vector<X509*> certs;
            readPem(*bytes, certs);
            for (X509* cert : certs) {
                added |= X509_STORE_add_cert(store, cert) == 1;
                X509_free(cert);
            }
        }
    }
    ERR_clear_error();  // a certificate the store held already is refused, harmlessly
    if (!added) return 0;
    // Found as the store now holds it.
    if (!X509_STORE_lock(store)) return 0;
    X509_OBJECT* match = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = match ? X509_OBJECT_get0_X509(match) : nullptr;
    const int ok = cert ? X509_OBJECT_set1_X509(out, cert) : 0;
    // As OpenSSL's own lookups do, the object is handed over without a
    // reference of its own: the store keeps it, and the caller takes one.
    if (ok) X509_free(cert);
    X509_STORE_unlock(store);
    return ok;
}

X509_LOOKUP_METHOD* hashedFolders() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("korvex hashed folders");
        X509_LOOKUP_meth_set_get_by_subject(m, &bySubject);
        return m;
    }();
    return method;
}

}  // namespace

std::optional<QByteArray> readTrustFile(const QString& path, qint64 most, TrustRefusal* why) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = errno == ENOENT ? TrustRefusal::absent : TrustRefusal::unreadable;
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = TrustRefusal::unreadable;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = TrustRefusal::notRegular;
        return std::nullopt;
    }
    if (st.st_size > most) {
        *why = TrustRefusal::tooLarge;
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + have, static_cast<size_t>(bytes.size() - have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = TrustRefusal::unreadable;
            return std::nullopt;
        }
        if (n == 0) break;  // cut meanwhile: what is there
        have += n;
    }
    bytes.truncate(have);
    return bytes;
}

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

void Trust::refuse(const QString& path, TrustRefusal why, qint64 most) const {
    const std::lock_guard lock(mutex_);
    if (!refused_) refused_ = RefusedTrust{path, why, most};
}

std::optional<RefusedTrust> Trust::refused() const {
    const std::lock_guard lock(mutex_);
    return refused_;
}

void Trust::addTo(void* sslContext) const {
    std::call_once(read_, [this] {
        if (file_.isEmpty()) return;
        TrustRefusal why{};
        const std::optional<QByteArray> bytes = readTrustFile(file_, trustBundleMaxBytes, &why);
        if (!bytes) {
            refuse(file_, why, trustBundleMaxBytes);
            return;
        }
        std::vector<X509*> certs;
        readPem(*bytes, certs);
        certificates_.assign(certs.begin(), certs.end());
    });
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (void* cert : certificates_) X509_STORE_add_cert(store, static_cast<X509*>(cert));  // a duplicate is refused, harmlessly
    if (!folders_.isEmpty())
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, hashedFolders()))
            X509_LOOKUP_set_method_data(lookup, const_cast<Trust*>(this));
    ERR_clear_error();
}

}  // namespace korvex::net
