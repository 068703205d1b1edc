#include "protocol/RsaCryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

struct PkeyContextDeleter
{
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

enum class Direction
{
    Encrypt,
    Decrypt
};

std::optional<QByteArray> fail(QString *error, const QString &message)
{
    ERR_clear_error();
    if (error)
        *error = message;
    return std::nullopt;
}

PkeyContextPtr pkcs1Context(EVP_PKEY *key, Direction direction)
{
    PkeyContextPtr context(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
    if (!context)
        return nullptr;
    const int started = direction == Direction::Encrypt ? EVP_PKEY_encrypt_init(context.get())
                                                        : EVP_PKEY_decrypt_init(context.get());
    if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return nullptr;
    return context;
}

} // namespace

std::optional<QByteArray> RsaCryptor::encryptData(const QByteArray &plain, const RsaPublicKey &key,
                                                  QString *error)
{
    const int blockSize = key.modulusBytes();
    const int pieceSize = blockSize - kPaddingOverhead;
    PkeyContextPtr context = pkcs1Context(key.handle(), Direction::Encrypt);
    if (!context || pieceSize <= 0)
        return fail(error, QStringLiteral("cannot use this public key for RSA encryption"));

    const qsizetype pieces = (plain.size() + pieceSize - 1) / pieceSize;
    QByteArray cipher(pieces * blockSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < pieces; ++i) {
        const QByteArray piece = plain.mid(i * pieceSize, pieceSize);
        auto *out = reinterpret_cast<unsigned char *>(cipher.data() + i * blockSize);
        size_t outLength = static_cast<size_t>(blockSize);
        if (EVP_PKEY_encrypt(context.get(), out, &outLength,
                             reinterpret_cast<const unsigned char *>(piece.constData()),
                             static_cast<size_t>(piece.size())) != 1 ||
            outLength != static_cast<size_t>(blockSize))
            return fail(
                error,
                QStringLiteral("RSA encryption of piece %1 of %2 failed").arg(i + 1).arg(pieces));
    }
    return cipher;
}

std::optional<QByteArray> RsaCryptor::decryptData(const QByteArray &cipher,
                                                  const RsaPrivateKey &key, QString *error)
{
    const int blockSize = key.modulusBytes();
    PkeyContextPtr context = pkcs1Context(key.handle(), Direction::Decrypt);
    if (!context || blockSize <= 0)
        return fail(error, QStringLiteral("cannot use this private key for RSA decryption"));
    if (cipher.size() % blockSize != 0)
        return fail(error, QStringLiteral("cipher length %1 is not a multiple of the block size %2")
                               .arg(cipher.size())
                               .arg(blockSize));

    const qsizetype blocks = cipher.size() / blockSize;
    QByteArray plain;
    plain.reserve(blocks * (blockSize - kPaddingOverhead));
    QByteArray piece(blockSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < blocks; ++i) {
        const auto *in =
            reinterpret_cast<const unsigned char *>(cipher.constData() + i * blockSize);
        size_t pieceLength = static_cast<size_t>(piece.size());
        if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char *>(piece.data()),
                             &pieceLength, in, static_cast<size_t>(blockSize)) != 1)
            return fail(
                error,
                QStringLiteral("RSA decryption of block %1 of %2 failed").arg(i + 1).arg(blocks));
        plain.append(piece.constData(), static_cast<qsizetype>(pieceLength));
    }
    return plain;
}
