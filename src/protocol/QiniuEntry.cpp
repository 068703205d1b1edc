/*
 * Converts a bucket, or a bucket and key, to and from padded URL-safe Base64, joining with ":" to
 * encode and splitting at the first ":" to decode.
 */
#include "protocol/QiniuEntry.h"

#include "protocol/Base64Codec.h"

QString QiniuEntry::encoded() const
{
    const QString entry = key ? bucket + u':' + *key : bucket;
    return Base64Codec::urlSafeStringFromData(entry.toUtf8(), Base64Codec::Padding::Keep);
}

std::optional<QiniuEntry> QiniuEntry::decode(QStringView encoded)
{
    const auto bytes = Base64Codec::dataFromUrlSafeString(encoded);
    if (!bytes)
        return std::nullopt;
    const QString entry = QString::fromUtf8(*bytes);
    const qsizetype colon = entry.indexOf(u':');
    if (colon < 0)
        return QiniuEntry{entry, std::nullopt};
    // A trailing ":" yields an empty key rather than none.
    return QiniuEntry{entry.left(colon), entry.mid(colon + 1)};
}
