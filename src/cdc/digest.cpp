/*
 * Computes SHA-256 through OpenSSL, either in one call over a buffer or piece by piece through a
 * context, and writes the result as lower-case hex. Both ways share one algorithm object, and an
 * OpenSSL failure becomes an exception, never an empty digest.
 */
#include "cdc/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvex::CDC {
namespace {

// Fetched once: implicit fetching on every EVP_Digest call costs a lookup.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

QString hex(Bytes bytes) {
    static const char digits[] = "0123456789abcdef";
    // May start uninitialized because the loop writes exactly two characters for each byte: 0x0a
    // gives "0a".
    QString out(static_cast<qsizetype>(bytes.size() * 2), Qt::Uninitialized);
    QChar* p = out.data();
    for (const std::uint8_t b : bytes) {
        *p++ = QLatin1Char(digits[b >> 4]);
        *p++ = QLatin1Char(digits[b & 15]);
    }
    return out;
}

bool isDigestText(QStringView text) {
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return false;
    }
    return true;
}

Digest sha256Raw(Bytes bytes) {
    Digest d{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, sha256Algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return d;
}

QString sha256(Bytes bytes) {
    const Digest d = sha256Raw(bytes);
    return hex(d);
}

struct Sha256::State {
    EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so both allocations are released
        // here. Freeing a null context does nothing.
        EVP_MD_CTX_free(state_->ctx);
        delete state_;
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(Bytes bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

// Ends the stream: after this call the context takes no more updates.
QString Sha256::finishHex() {
    Digest d{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, d.data(), &length) != 1) throw std::runtime_error("SHA-256 failed");
    return hex(d);
}

}  // namespace korvex::CDC
