#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// A bucket, or one object in it, as Qiniu names it in paths: "<bucket>:<key>" or "<bucket>",
// written in URL-safe Base64 with padding (EncodedEntryURI).
struct QiniuEntry
{
    QString bucket;
    std::optional<QString> key;

    QString encoded() const;
    // Splits at the first ":" (keys may hold ":"); none when the text is not URL-safe Base64.
    static std::optional<QiniuEntry> decode(QStringView encoded);
};
