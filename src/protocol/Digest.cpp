#include "protocol/Digest.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <array>
#include <openssl/crypto.h>

namespace {

constexpr std::array<quint32, 256> makeCrcTable()
{
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<quint32, 256> kCrcTable = makeCrcTable();

} // namespace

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
    for (const char byte : data)
        m_state = kCrcTable[(m_state ^ static_cast<quint8>(byte)) & 0xFFu] ^ (m_state >> 8);
}

quint32 Crc32::of(QByteArrayView data)
{
    Crc32 crc;
    crc.addData(data);
    return crc.value();
}
