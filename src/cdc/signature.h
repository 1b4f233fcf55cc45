// Ed25519 signatures over exact bytes (OpenSSL's EVP), for signed updates:
// public keys travel as 64 hex characters, private keys as PEM files as
// `openssl genpkey -algorithm ed25519` writes them, signatures as 64 raw bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace korvex::Ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
inline constexpr qsizetype signatureSize = 64;

// The 32 bytes of a key written as 64 hexadecimal characters; nothing else.
std::optional<PublicKey> parsePublicKey(const QString& hex);

// True when `signature` is a valid signature of exactly `message` by `key`.
bool verify(const PublicKey& key, QByteArrayView message, QByteArrayView signature);

// A private key held in memory only for as long as it is needed.
class PrivateKey {
public:
    ~PrivateKey();
    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    // A new key.
    static PrivateKey generate();
    // Reads a PEM private key; nothing when the text is not an Ed25519 key.
    static std::optional<PrivateKey> fromPem(QByteArrayView pem);
    QByteArray toPem() const;
    PublicKey publicKey() const;
    QByteArray sign(QByteArrayView message) const;

private:
    explicit PrivateKey(void* key) : key_(key) {}
    void* key_;  // EVP_PKEY
};

QString hex(const PublicKey& key);

}  // namespace korvex::Ed25519
