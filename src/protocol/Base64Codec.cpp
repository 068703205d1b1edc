/*
 * Converts bytes to and from standard and URL-safe Base64 text with strict decoding.
 * dataFromBase64String checks length, padding and alphabet itself before Qt's decoder sees the
 * text. dataFromUrlSafeString maps the URL-safe alphabet back, adds padding and goes through that
 * same strict path.
 */
#include "protocol/Base64Codec.h"

namespace {

// Only ASCII letters, digits, "+" and "/" pass; "=" is handled by the caller.
bool isAlphabetCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
           u == u'+' || u == u'/';
}

} // namespace

QString Base64Codec::base64StringFromData(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

std::optional<QByteArray> Base64Codec::dataFromBase64String(QStringView text)
{
    // A length that is not a multiple of 4 is refused before padding is looked at.
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype body = text.size();
    while (body > 0 && text[body - 1] == u'=')
        --body;
    // Three or more trailing "=" are refused; e.g. "A===" leaves a body of 1.
    if (text.size() - body > 2)
        return std::nullopt;
    // An "=" before the trailing run lies inside body and fails this check.
    for (qsizetype i = 0; i < body; ++i) {
        if (!isAlphabetCharacter(text[i]))
            return std::nullopt;
    }
    // Only alphabet characters and trailing padding remain, so Latin-1 is lossless here.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

QString Base64Codec::urlSafeStringFromData(const QByteArray &data, Padding padding)
{
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
    if (padding == Padding::Strip)
        options |= QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(data.toBase64(options));
}

std::optional<QByteArray> Base64Codec::dataFromUrlSafeString(QStringView text)
{
    QString standard = text.toString();
    // Input that already uses "+" or "/" passes through the replacement unchanged and is accepted
    // like "-" and "_".
    standard.replace(u'-', u'+').replace(u'_', u'/');
    static constexpr const char16_t *paddingForRemainder[] = {u"", u"===", u"==", u"="};
    // Indexed by the length modulo 4; already padded input has remainder 0 and gets nothing added.
    standard.append(QStringView(paddingForRemainder[standard.size() % 4]));
    return dataFromBase64String(standard);
}
