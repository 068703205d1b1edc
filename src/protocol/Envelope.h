#pragma once

#include "protocol/RsaKey.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringView>
#include <QVariantMap>
#include <optional>

// The encrypted envelope the app and the Plumex service exchange: JSON text, RSA-encrypted
// block by block (PKCS#1 v1.5), written as URL-safe Base64 without padding. The client seals
// requests and opens replies; the service does the opposite with the other halves of the keys.

// Parameters as one JSON object in UTF-8, indented layout (one member per line).
QByteArray dictionaryToJson(const QVariantMap &parameters);

// Encrypts and encodes: only letters, digits, "-" and "_" remain.
std::optional<QString> sealEnvelope(const QByteArray &plain, const RsaPublicKey &key);
// Decodes strictly (restoring the padding) and decrypts; none on any failure.
std::optional<QByteArray> openEnvelope(QStringView data, const RsaPrivateKey &key);

// The form parameters of a request: a map with the single member "data".
std::optional<QVariantMap> rsaEncryption(const QVariantMap &parameters, const RsaPublicKey &key);
// A parsed reply body (an object with a non-empty text member "data") to the reply object;
// none when any step fails.
std::optional<QJsonValue> rsaDecrypt(const QJsonValue &replyBody, const RsaPrivateKey &key);
