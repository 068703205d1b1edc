#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

// Bytes <-> Base64 text. Decoding is strict: the envelope and the key loader must refuse
// anything that is not exactly padded standard Base64.
class Base64Codec
{
public:
    // The envelope drops the trailing "=", Qiniu keeps it.
    enum class Padding
    {
        Keep,
        Strip
    };

    // Standard alphabet, padded, no line breaks.
    static QString base64StringFromData(const QByteArray &data);
    // Length a multiple of 4, only alphabet characters, at most two "=" and only at the end.
    static std::optional<QByteArray> dataFromBase64String(QStringView text);

    // Standard Base64 with "+" -> "-" and "/" -> "_".
    static QString urlSafeStringFromData(const QByteArray &data, Padding padding);
    // Undoes the replacements, restores missing padding (remainder 2 -> "==", 3 -> "=",
    // 1 -> "===", which then fails) and decodes strictly. Padded input is accepted as is.
    static std::optional<QByteArray> dataFromUrlSafeString(QStringView text);
};
