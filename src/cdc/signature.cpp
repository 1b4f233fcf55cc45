/*
 * Wraps OpenSSL's Ed25519 calls so that each OpenSSL object has one owner that frees it on every
 * way out. Input from outside, such as a key text, a PEM or a signature, is answered with nothing
 * or false when it does not fit, while failures to make, write or use a private key throw.
 */
#include "cdc/signature.h"

#include "cdc/digest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace korvex::Ed25519 {
namespace {

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// Frees the context on every return and throw. The context may be null, so users check ctx first.
struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<PublicKey> parsePublicKey(const QString& hex) {
    if (hex.size() != 64) return std::nullopt;
    PublicKey key{};
    for (int i = 0; i < 32; ++i) {
        bool ok = false;
        const QStringView pair = QStringView(hex).mid(i * 2, 2);
        // Checked by character because toUInt alone is more lenient: it would take a pair such as
        // "+5" as a number.
        for (const QChar c : pair)
            if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) return std::nullopt;
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pair.toUInt(&ok, 16));
        if (!ok) return std::nullopt;
    }
    return key;
}

bool verify(const PublicKey& key, QByteArrayView message, QByteArrayView signature) {
    if (signature.size() != signatureSize) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pub) return false;
    Ctx c;
    // No digest is named, since Ed25519 does its own hashing and takes the whole message in one
    // call.
    if (!c.ctx || EVP_DigestVerifyInit(c.ctx, nullptr, nullptr, nullptr, pub.get()) != 1) return false;
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors; only 1 counts as valid.
    return EVP_DigestVerify(c.ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            static_cast<size_t>(message.size())) == 1;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(pkey(key_)); }
// The moved-from object is left with null, which its destructor frees harmlessly, so the key is
// freed once.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

PrivateKey PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw std::runtime_error("cannot generate an Ed25519 key");
    return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::fromPem(QByteArrayView pem) {
    // The BIO reads the caller's bytes in place, so they must stay alive until the key has been
    // parsed.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return std::nullopt;
    // A PEM can hold another kind of key, such as RSA. No PrivateKey owns it yet, so it is freed
    // by hand.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return PrivateKey(key);
}

QByteArray PrivateKey::toPem() const {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher means the PEM is written unencrypted; whoever stores it has to protect it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // Copies the text out, because data points into memory that goes away with the BIO.
    return QByteArray(data, static_cast<qsizetype>(n));
}

PublicKey PrivateKey::publicKey() const {
    PublicKey key{};
    // Passed in as the room available and set by OpenSSL to the bytes written, which must again be
    // 32.
    size_t length = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey(key_), key.data(), &length) != 1 || length != key.size())
        throw std::runtime_error("cannot read the public key");
    return key;
}

QByteArray PrivateKey::sign(QByteArrayView message) const {
    Ctx c;
    QByteArray signature(signatureSize, Qt::Uninitialized);
    // Works the same way: 64 going in, and any other length coming back is treated as a failure.
    size_t length = static_cast<size_t>(signature.size());
    if (!c.ctx || EVP_DigestSignInit(c.ctx, nullptr, nullptr, nullptr, pkey(key_)) != 1 ||
        EVP_DigestSign(c.ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), static_cast<size_t>(message.size())) != 1 ||
        length != static_cast<size_t>(signatureSize))
        throw std::runtime_error("cannot sign");
    return signature;
}

QString hex(const PublicKey& key) { return CDC::hex(CDC::Bytes(key.data(), key.size())); }

}  // namespace korvex::Ed25519
