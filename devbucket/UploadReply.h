#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The facts of a finished upload that its reply can name as $(variable).
struct UploadFacts
{
    QString bucket;
    QString key;
    QString hash;
    qint64 fsize = 0;
    QString fname;
    QString mimeType;
    QMap<QString, QString> customVars; // "x:name" -> value
};

// The success reply: {"hash","key"}, or the put policy's returnBody with $(key), $(etag),
// $(hash), $(fsize), $(fname), $(mimeType), $(bucket), $(ext), $(fprefix) and $(x:name)
// filled in. Inside a JSON string a value goes in escaped; elsewhere as a JSON value (strings
// quoted, numbers bare, unknown names null).
QByteArray uploadReply(const UploadFacts &facts, const QString *returnBody);

// The content type to store: the uploader's, unless it gave none or only
// application/octet-stream; then the one the key's extension implies.
QString storedMimeType(const QString &key, const QString &given);
