#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include <openssl/types.h>

struct EvpPkeyDeleter
{
    void operator()(EVP_PKEY *key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The public half of an RSA key pair. Owns its OpenSSL key handle and frees it when destroyed.
class RsaPublicKey
{
public:
    // Takes ownership of an RSA key handle (not null).
    explicit RsaPublicKey(EvpPkeyPtr key);

    RsaPublicKey(RsaPublicKey &&) noexcept = default;
    RsaPublicKey &operator=(RsaPublicKey &&) noexcept = default;

    // Size of the modulus in bytes: the length of one cipher block.
    int modulusBytes() const;
    // PEM text labelled "PUBLIC KEY" (X.509 SubjectPublicKeyInfo), with line breaks.
    QString toSpkiPem() const;

    EVP_PKEY *handle() const { return m_key.get(); }

private:
    EvpPkeyPtr m_key;
};

// An RSA key pair, private half included. Owns its OpenSSL key handle.
class RsaPrivateKey
{
public:
    // Takes ownership of an RSA key handle (not null) holding the private half.
    explicit RsaPrivateKey(EvpPkeyPtr key);

    RsaPrivateKey(RsaPrivateKey &&) noexcept = default;
    RsaPrivateKey &operator=(RsaPrivateKey &&) noexcept = default;

    // A fresh key pair with public exponent 65537; none when OpenSSL refuses the size.
    static std::optional<RsaPrivateKey> generate(int bits);

    int modulusBytes() const;
    // PEM text labelled "RSA PRIVATE KEY" (PKCS#1 RSAPrivateKey), with line breaks.
    QString toPkcs1Pem() const;
    // A copy of the public half on its own.
    RsaPublicKey publicKey() const;

    EVP_PKEY *handle() const { return m_key.get(); }

private:
    EvpPkeyPtr m_key;
};
