#pragma once

#include "ContentDigest.h"
#include "UploadSessions.h"

#include <QJsonObject>
#include <QStringList>

class Exchange;
struct ServiceContext;

// Resumable upload v1: a block is made with its first chunk (mkblk), grows chunk by chunk
// (bput, each answer a new ctx), and mkfile makes the object of the blocks its ctx list names.
class ResumableV1Routes
{
public:
    explicit ResumableV1Routes(ServiceContext &context);

    void mkblk(Exchange &exchange, const QStringList &args);  // blockSize
    void bput(Exchange &exchange, const QStringList &args);   // ctx, offset
    void mkfile(Exchange &exchange, const QStringList &args); // fileSize, then name/value pairs

private:
    QJsonObject blockReply(const Exchange &exchange, const IssuedContext &ctx, qint64 offset,
                           const BlockDigests &digests, quint32 crc32) const;

    ServiceContext &m_context;
};
