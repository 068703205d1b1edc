/*
 * Turns request parameters into sealed form data, and sealed replies back into JSON.
 * dictionaryToJson and sealEnvelope feed rsaEncryption, and openEnvelope feeds rsaDecrypt, which
 * then parses the recovered text. Every step returns none as soon as one stage fails, so no
 * partial result is passed on.
 */
#include "protocol/Envelope.h"

#include "protocol/Base64Codec.h"
#include "protocol/RsaCryptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray dictionaryToJson(const QVariantMap &parameters)
{
    return QJsonDocument(QJsonObject::fromVariantMap(parameters)).toJson(QJsonDocument::Indented);
}

std::optional<QString> sealEnvelope(const QByteArray &plain, const RsaPublicKey &key)
{
    const auto cipher = RsaCryptor::encryptData(plain, key, nullptr);
    if (!cipher)
        return std::nullopt;
    return Base64Codec::urlSafeStringFromData(*cipher, Base64Codec::Padding::Strip);
}

std::optional<QByteArray> openEnvelope(QStringView data, const RsaPrivateKey &key)
{
    const auto cipher = Base64Codec::dataFromUrlSafeString(data);
    // Text that is not valid URL-safe Base64 ends here, before any decryption is tried.
    if (!cipher)
        return std::nullopt;
    return RsaCryptor::decryptData(*cipher, key, nullptr);
}

std::optional<QVariantMap> rsaEncryption(const QVariantMap &parameters, const RsaPublicKey &key)
{
    const auto data = sealEnvelope(dictionaryToJson(parameters), key);
    if (!data)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("data"), *data}};
}

std::optional<QJsonValue> rsaDecrypt(const QJsonValue &replyBody, const RsaPrivateKey &key)
{
    const QJsonValue data = replyBody.toObject().value(QLatin1StringView("data"));
    // A reply that is not an object, or whose "data" is absent, not text or empty, reads as none
    // without decrypting anything.
    if (!data.isString() || data.toString().isEmpty())
        return std::nullopt;
    const auto plain = openEnvelope(data.toString(), key);
    if (!plain)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::nullopt;
    // A parse without error yields an object or an array, so anything that is not an object is
    // returned as the array.
    if (document.isObject())
        return QJsonValue(document.object());
    return QJsonValue(document.array());
}
