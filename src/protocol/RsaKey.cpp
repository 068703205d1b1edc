#include "protocol/RsaKey.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

QString memoryBioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QString::fromLatin1(data, length);
}

} // namespace

void EvpPkeyDeleter::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

RsaPublicKey::RsaPublicKey(EvpPkeyPtr key)
    : m_key(std::move(key))
{
}

int RsaPublicKey::modulusBytes() const
{
    return EVP_PKEY_get_size(m_key.get());
}

QString RsaPublicKey::toSpkiPem() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), m_key.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return memoryBioText(bio.get());
}

RsaPrivateKey::RsaPrivateKey(EvpPkeyPtr key)
    : m_key(std::move(key))
{
}

std::optional<RsaPrivateKey> RsaPrivateKey::generate(int bits)
{
    if (bits <= 0)
        return std::nullopt;
    EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    return RsaPrivateKey(std::move(key));
}

int RsaPrivateKey::modulusBytes() const
{
    return EVP_PKEY_get_size(m_key.get());
}

QString RsaPrivateKey::toPkcs1Pem() const
{
    // "type-specific" is the PKCS#1 RSAPrivateKey structure, PEM label "RSA PRIVATE KEY".
    OSSL_ENCODER_CTX *context = OSSL_ENCODER_CTX_new_for_pkey(
        m_key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    BioPtr bio(BIO_new(BIO_s_mem()));
    const bool written = context && bio && OSSL_ENCODER_to_bio(context, bio.get()) == 1;
    OSSL_ENCODER_CTX_free(context);
    if (!written) {
        ERR_clear_error();
        return {};
    }
    return memoryBioText(bio.get());
}

RsaPublicKey RsaPrivateKey::publicKey() const
{
    // A DER round trip through SubjectPublicKeyInfo leaves only the public half.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(m_key.get(), &der);
    const unsigned char *cursor = der;
    EvpPkeyPtr copy(length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr);
    OPENSSL_free(der);
    Q_ASSERT(copy); // encoding a key we hold only fails when memory runs out
    return RsaPublicKey(std::move(copy));
}
