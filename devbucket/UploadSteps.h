#pragma once

#include "Credentials.h"
#include "UploadSessions.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

class Exchange;
struct ServiceContext;

// What the upload routes (form upload, resumable v1, multipart v2) have in common. Bodies
// stream into staging files as they arrive; objects appear only when complete, made of those
// files moved into place (a resumable upload's blocks or parts are never copied again).

inline constexpr qsizetype kControlBodyLimit = 4 * 1024 * 1024; // ctx lists, complete requests

inline const QString kKeyMismatch = QStringLiteral("key doesn't match scope");
inline const QString kTooLarge = QStringLiteral("request entity too large");
inline const QString kStoreFailed = QStringLiteral("cannot store the object");

// The token of a non-form upload call, answered with 401/631 when it does not pass.
std::optional<UploadAuth> authorizeUpload(Exchange &exchange, const ServiceContext &context);
// True when the token's fsizeLimit refuses an object of that size.
bool exceedsLimit(const UploadAuth &auth, qint64 size);
// A value of a path as URL-safe Base64 of its UTF-8 text; none when it is not Base64.
std::optional<QString> decodedText(const QString &encoded);

// What an upload says of its object besides the bytes.
struct ObjectFields
{
    std::optional<QString> key; // none: the token's default key for the content hash
    QString fname;
    QString mimeType; // as the uploader gave it (storedMimeType decides what is kept)
    QMap<QString, QString> metadata;   // "x-qn-meta-*"
    QMap<QString, QString> customVars; // "x:*", for the reply
    // The form's crc32 field disagrees with the bytes: refused (406) once the key passes.
    bool crc32Mismatch = false;
};

// The last steps of every upload, once its bytes are in finished files (the object's content,
// in order): the content hash, the key (the uploader's or the token's default) and whether the
// token allows it, the object's metadata, then the files moved into the store and the answer.
// A key the token does not allow is answered 401 for v1 (mkfile), else 403. True when the
// object is there; the pieces are then the object's and must not be used again.
bool storeObject(Exchange &exchange, ServiceContext &context, const UploadAuth &auth,
                 UploadKind kind, const QList<UploadPiece> &pieces, ObjectFields fields);
