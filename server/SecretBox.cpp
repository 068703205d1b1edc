/*
 * Wraps OpenSSL's AES-256-GCM around a 32-byte key: seal() encrypts under a fresh random nonce and
 * returns Base64 text, and open() reverses it. Both feed the context bytes in as additional
 * authenticated data, so open() succeeds only with the same key and the same context. Each OpenSSL
 * step is chained in one && expression, so the first failing step ends the chain. The thread's
 * OpenSSL error queue is then cleared before none is returned. Each call makes its own cipher
 * context, which CipherContextPtr frees on every path.
 */
#include "SecretBox.h"

#include "protocol/Base64Codec.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char *bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

unsigned char *bytes(QByteArray &array)
{
    return reinterpret_cast<unsigned char *>(array.data());
}

int length(QByteArrayView view)
{
    return static_cast<int>(view.size());
}

} // namespace

std::optional<SecretBox> SecretBox::fromKey(const QByteArray &key)
{
    if (key.size() != kKeyBytes)
        return std::nullopt;
    return SecretBox(key);
}

std::optional<QString> SecretBox::seal(QByteArrayView plain, QByteArrayView context) const
{
    // The buffer is laid out as nonce, tag, cipher text. GCM needs no padding, so the cipher text
    // is as long as the plain text: a 5-byte plain text gives 12 + 16 + 5 = 33 bytes, or 44 Base64
    // characters.
    QByteArray sealed(kNonceBytes + kTagBytes + plain.size(), Qt::Uninitialized);
    unsigned char *nonce = bytes(sealed);
    unsigned char *tag = nonce + kNonceBytes;
    unsigned char *cipher = tag + kTagBytes;

    CipherContextPtr cipherContext(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The cipher is chosen first so the nonce length can be set before the key and nonce go in.
    // The update with a null output feeds the context as authenticated data only. The tag is read
    // after the final step, once all text has passed through.
    const bool ok =
        cipherContext && RAND_bytes(nonce, kNonceBytes) == 1 &&
        EVP_EncryptInit_ex(cipherContext.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(cipherContext.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) ==
            1 &&
        EVP_EncryptInit_ex(cipherContext.get(), nullptr, nullptr, bytes(m_key), nonce) == 1 &&
        EVP_EncryptUpdate(cipherContext.get(), nullptr, &written, bytes(context),
                          length(context)) == 1 &&
        EVP_EncryptUpdate(cipherContext.get(), cipher, &written, bytes(plain), length(plain)) ==
            1 &&
        EVP_EncryptFinal_ex(cipherContext.get(), cipher + written, &finalWritten) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipherContext.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Base64Codec::base64StringFromData(sealed);
}

std::optional<QByteArray> SecretBox::open(QStringView sealedText, QByteArrayView context) const
{
    const auto sealed = Base64Codec::dataFromBase64String(sealedText);
    // Anything shorter than 28 bytes cannot hold a nonce and a tag. Exactly 28 bytes means an
    // empty plain text.
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const auto *nonce = bytes(*sealed);
    const auto *tag = nonce + kNonceBytes;
    const auto *cipher = tag + kTagBytes;
    const int cipherLength = static_cast<int>(sealed->size()) - kNonceBytes - kTagBytes;

    // GCM output is as long as its input, so this buffer holds the whole plain text. The final
    // step writes nothing past it and only checks the tag.
    QByteArray plain(cipherLength, Qt::Uninitialized);
    CipherContextPtr cipherContext(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The tag is handed over before the final step, which then checks it.
    const bool ok =
        cipherContext &&
        EVP_DecryptInit_ex(cipherContext.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(cipherContext.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) ==
            1 &&
        EVP_DecryptInit_ex(cipherContext.get(), nullptr, nullptr, bytes(m_key), nonce) == 1 &&
        EVP_DecryptUpdate(cipherContext.get(), nullptr, &written, bytes(context),
                          length(context)) == 1 &&
        EVP_DecryptUpdate(cipherContext.get(), bytes(plain), &written, cipher, cipherLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipherContext.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                            const_cast<unsigned char *>(tag)) == 1 &&
        EVP_DecryptFinal_ex(cipherContext.get(), bytes(plain) + written, &finalWritten) == 1;
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    return plain;
}
