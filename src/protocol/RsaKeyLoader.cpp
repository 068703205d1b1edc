#include "protocol/RsaKeyLoader.h"

#include "protocol/Base64Codec.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

const unsigned char *derBytes(const QByteArray &der)
{
    return reinterpret_cast<const unsigned char *>(der.constData());
}

EvpPkeyPtr keptIfWholeRsaKey(EVP_PKEY *key, const unsigned char *cursor, const QByteArray &der)
{
    EvpPkeyPtr result(key);
    if (!result || cursor != derBytes(der) + der.size() || !EVP_PKEY_is_a(result.get(), "RSA")) {
        ERR_clear_error();
        return nullptr;
    }
    return result;
}

EvpPkeyPtr importSubjectPublicKeyInfo(const QByteArray &der)
{
    const unsigned char *cursor = derBytes(der);
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
    return keptIfWholeRsaKey(key, cursor, der);
}

// PKCS#1 RSAPrivateKey is a SEQUENCE that opens with nine INTEGERs (version, n, e, d, p, q,
// dP, dQ, qInv). OpenSSL's reader would also take PKCS#8, whose second member is a SEQUENCE.
bool hasRsaPrivateKeyShape(const QByteArray &der)
{
    const unsigned char *cursor = derBytes(der);
    ASN1_SEQUENCE_ANY *members =
        d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size()));
    bool shaped = members && sk_ASN1_TYPE_num(members) >= 9;
    for (int i = 0; shaped && i < 9; ++i)
        shaped = ASN1_TYPE_get(sk_ASN1_TYPE_value(members, i)) == V_ASN1_INTEGER;
    sk_ASN1_TYPE_pop_free(members, ASN1_TYPE_free);
    ERR_clear_error();
    return shaped;
}

EvpPkeyPtr importRsaPrivateKey(const QByteArray &der)
{
    if (!hasRsaPrivateKeyShape(der))
        return nullptr;
    const unsigned char *cursor = derBytes(der);
    EVP_PKEY *key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    return keptIfWholeRsaKey(key, cursor, der);
}

} // namespace

RsaKeyLoader::RsaKeyLoader()
    : m_openingLine(QStringLiteral("-----BEGIN (RSA )?(PUBLIC|PRIVATE) KEY-----"))
    , m_closingLine(QStringLiteral("-----END (RSA )?(PUBLIC|PRIVATE) KEY-----"))
{
}

std::optional<RsaPublicKey> RsaKeyLoader::loadX509PEMPublicKey(const QString &pem) const
{
    const auto der = derBody(pem, u"-----BEGIN PUBLIC KEY-----", u"-----END PUBLIC KEY-----");
    if (!der)
        return std::nullopt;
    EvpPkeyPtr key = importSubjectPublicKeyInfo(*der);
    if (!key)
        return std::nullopt;
    return RsaPublicKey(std::move(key));
}

std::optional<RsaPrivateKey> RsaKeyLoader::loadRSAPEMPrivateKey(const QString &pem) const
{
    const auto der =
        derBody(pem, u"-----BEGIN RSA PRIVATE KEY-----", u"-----END RSA PRIVATE KEY-----");
    if (!der)
        return std::nullopt;
    EvpPkeyPtr key = importRsaPrivateKey(*der);
    if (!key)
        return std::nullopt;
    return RsaPrivateKey(std::move(key));
}

std::optional<QByteArray> RsaKeyLoader::derBody(const QString &pem, QStringView expectedOpening,
                                                QStringView expectedClosing) const
{
    const QRegularExpressionMatch opening = m_openingLine.match(pem);
    const QRegularExpressionMatch closing = m_closingLine.match(pem);
    if (opening.hasMatch() != closing.hasMatch())
        return std::nullopt;
    if (opening.hasMatch() &&
        (opening.capturedView() != expectedOpening || closing.capturedView() != expectedClosing))
        return std::nullopt;

    QString body = pem;
    body.remove(m_openingLine).remove(m_closingLine).remove(u'\n');
    return Base64Codec::dataFromBase64String(body);
}
