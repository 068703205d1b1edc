#pragma once

#include "protocol/RsaKey.h"

#include <QByteArray>
#include <QString>
#include <optional>

// RSA with PKCS#1 v1.5 padding over data of any length, one block at a time. Block sizes come
// from the key: a cipher block is the modulus length k, a plain piece at most k - 11 bytes
// (117 and 128 for a 1024-bit key). Empty input gives empty output in both directions.
class RsaCryptor
{
public:
    // On failure gives none and, when error is not null, a message there.
    static std::optional<QByteArray> encryptData(const QByteArray &plain, const RsaPublicKey &key,
                                                 QString *error);
    static std::optional<QByteArray> decryptData(const QByteArray &cipher, const RsaPrivateKey &key,
                                                 QString *error);

    static constexpr int kPaddingOverhead = 11;
};
