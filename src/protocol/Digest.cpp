#include "protocol/Digest.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <openssl/crypto.h>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PLUMEX_CRC32_CLMUL 1
#endif

namespace {

#ifdef PLUMEX_CRC32_CLMUL

// CRC-32 by carry-less multiplication: 64-byte stretches are folded into four 128-bit lanes, the
// lanes into one, and that is reduced to 32 bits (Barrett). The constants are powers of x modulo
// the bit-reflected IEEE polynomial, one for each distance folded over.
alignas(16) constexpr quint64 kAcross512Bits[2] = {0x154442bd4, 0x1c6e41596};
alignas(16) constexpr quint64 kAcross128Bits[2] = {0x1751997d0, 0x0ccaa009e};
alignas(16) constexpr quint64 kAcross64Bits[2] = {0x163cd6124, 0};
alignas(16) constexpr quint64 kPolynomialAndMu[2] = {0x1db710641, 0x1f7011641};

#define PLUMEX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

PLUMEX_CLMUL_TARGET inline __m128i loadLane(const uchar *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

PLUMEX_CLMUL_TARGET inline __m128i loadConstants(const quint64 *pair)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(pair));
}

// The lane multiplied forward by the distance of k, added to the data that far ahead.
PLUMEX_CLMUL_TARGET inline __m128i foldInto(__m128i lane, __m128i k, __m128i ahead)
{
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
        ahead);
}

// The CRC register (not inverted) after length bytes: a multiple of 16, at least 64.
PLUMEX_CLMUL_TARGET quint32 foldedCrc(const uchar *data, size_t length, quint32 crc)
{
    __m128i a = _mm_xor_si128(loadLane(data), _mm_cvtsi32_si128(int(crc)));
    __m128i b = loadLane(data + 16);
    __m128i c = loadLane(data + 32);
    __m128i d = loadLane(data + 48);
    data += 64;
    length -= 64;
    const __m128i across512 = loadConstants(kAcross512Bits);
    for (; length >= 64; data += 64, length -= 64) {
        a = foldInto(a, across512, loadLane(data));
        b = foldInto(b, across512, loadLane(data + 16));
        c = foldInto(c, across512, loadLane(data + 32));
        d = foldInto(d, across512, loadLane(data + 48));
    }
    const __m128i across128 = loadConstants(kAcross128Bits);
    a = foldInto(a, across128, b);
    a = foldInto(a, across128, c);
    a = foldInto(a, across128, d);
    for (; length >= 16; data += 16, length -= 16)
        a = foldInto(a, across128, loadLane(data));
    // 128 bits to 64, then to 32 by Barrett reduction.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, across128, 0x10));
    a = _mm_xor_si128(
        _mm_srli_si128(a, 4),
        _mm_clmulepi64_si128(_mm_and_si128(a, low32), loadConstants(kAcross64Bits), 0x00));
    const __m128i polynomialAndMu = loadConstants(kPolynomialAndMu);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), polynomialAndMu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), polynomialAndMu, 0x00);
    return quint32(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

bool hasCarrylessMultiply()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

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
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    auto length = static_cast<size_t>(data.size());
#ifdef PLUMEX_CRC32_CLMUL
    // A few times faster than zlib's tables where the processor multiplies without carry; zlib
    // takes the last few bytes, and everything elsewhere.
    if (length >= 64 && hasCarrylessMultiply()) {
        const size_t folded = length & ~size_t(15);
        m_value = ~foldedCrc(bytes, folded, ~m_value);
        bytes += folded;
        length -= folded;
    }
#endif
    m_value = static_cast<quint32>(crc32_z(m_value, bytes, static_cast<z_size_t>(length)));
}

quint32 Crc32::of(QByteArrayView data)
{
    Crc32 crc;
    crc.addData(data);
    return crc.value();
}
