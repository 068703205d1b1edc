#include "protocol/Digest.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <openssl/crypto.h>
#include <zlib.h>

QByteArray hmacSha1(QByteArrayView key, QByteArrayView message)
{
    return QMessageAuthenticationCode::hash(message.toByteArray(), key.toByteArray(),
                                            QCryptographicHash::Sha1);
}

QString md5Hex(QByteArrayView data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    return a.isEmpty() || CRYPTO_memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0;
}

void Crc32::addData(QByteArrayView data)
{
    // zlib's slicing code keeps up with loopback transfer speeds.
    m_value = static_cast<quint32>(crc32_z(m_value, reinterpret_cast<const Bytef *>(data.data()),
                                           static_cast<z_size_t>(data.size())));
}

quint32 Crc32::of(QByteArrayView data)
{
    Crc32 crc;
    crc.addData(data);
    return crc.value();
}
