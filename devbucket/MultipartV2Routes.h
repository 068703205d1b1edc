#pragma once

#include "Credentials.h"

#include <QString>
#include <QStringList>
#include <optional>

class Exchange;
struct ServiceContext;

// Resumable upload v2 (multipart): /buckets/<bucket>/objects/<encoded key>/uploads starts an
// upload, takes its numbered parts in any order, completes it from a list of parts and their
// etags, or aborts it.
class MultipartV2Routes
{
public:
    explicit MultipartV2Routes(ServiceContext &context);

    void init(Exchange &exchange, const QStringList &args);     // bucket, encoded key
    void putPart(Exchange &exchange, const QStringList &args);  // ..., uploadId, partNumber
    void complete(Exchange &exchange, const QStringList &args); // ..., uploadId
    void abort(Exchange &exchange, const QStringList &args);    // ..., uploadId

private:
    // The token of a call whose path names the bucket of its token, else answered with 403.
    std::optional<UploadAuth> authorize(Exchange &exchange, const QString &bucket);

    ServiceContext &m_context;
};
