#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Small digests used across the wire formats.

// 20-byte HMAC-SHA1 of message under key.
QByteArray hmacSha1(QByteArrayView key, QByteArrayView message);
// MD5 as 32 lower-case hexadecimal digits.
QString md5Hex(QByteArrayView data);
// Equality whose running time does not depend on where the inputs differ (signature checks).
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// IEEE CRC-32 (the zlib polynomial), fed in any chunks; Qiniu sends it as a decimal number.
class Crc32
{
public:
    void addData(QByteArrayView data);
    quint32 value() const { return m_value; }

    static quint32 of(QByteArrayView data);

private:
    quint32 m_value = 0;
};
