#pragma once

#include "ContentDigest.h"
#include "Credentials.h"
#include "ObjectStore.h"
#include "UploadSessions.h"

#include <QJsonObject>

#include <QMap>
#include <QString>
#include <QStringList>

class Exchange;
class StagingFile;
struct ServiceContext;

// The upload host: form upload, resumable v1 (mkblk, bput, mkfile) and v2 (multipart).
// Bodies stream into staging files as they arrive; objects appear only when complete, made of
// those files moved into place (a resumable upload's blocks or parts are never copied again).
class UploadRoutes
{
public:
    explicit UploadRoutes(ServiceContext &context);

    void form(Exchange &exchange);
    void mkblk(Exchange &exchange, const QStringList &args);      // blockSize
    void bput(Exchange &exchange, const QStringList &args);       // ctx, offset
    void mkfile(Exchange &exchange, const QStringList &args);     // fileSize, then name/value pairs
    void v2Init(Exchange &exchange, const QStringList &args);     // bucket, encoded key
    void v2Part(Exchange &exchange, const QStringList &args);     // ..., uploadId, partNumber
    void v2Complete(Exchange &exchange, const QStringList &args); // ..., uploadId
    void v2Abort(Exchange &exchange, const QStringList &args);    // ..., uploadId

private:
    // The token of a non-form upload call, answered with 401/631 when it does not pass.
    std::optional<UploadAuth> authorize(Exchange &exchange);
    // A v2 call whose path names the bucket of its token, else answered with 403.
    std::optional<UploadAuth> authorizeV2(Exchange &exchange, const QString &bucket);
    // Moves the finished files (the object's content, in order) into the store and answers;
    // true when the object is there.
    bool finish(Exchange &exchange, const UploadAuth &auth, UploadKind kind,
                const QList<PieceSource> &sources, ObjectMeta meta,
                const QMap<QString, QString> &customVars);
    QJsonObject blockReply(const Exchange &exchange, const IssuedContext &ctx, qint64 offset,
                           const BlockDigests &digests, quint32 crc32) const;

    ServiceContext &m_context;
};
