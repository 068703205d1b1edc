#pragma once

#include "DevBucketConfig.h"
#include "ObjectStore.h"
#include "protocol/QiniuAuth.h"

#include <QByteArray>
#include <QString>

class Exchange;

// The kinds of upload differ in when a token lets them replace an existing object.
enum class UploadKind
{
    Form,
    ResumableV1,
    ResumableV2
};

// An upload token checked as the up host does: signature, deadline, and a bucket of the
// token's own account.
struct UploadAuth
{
    bool ok = false;
    int status = 401;
    QString error;
    UploadTokenCheck token;

    // Insert-only unless the scope names the key: bucket scope (except for v1 without
    // insertOnly), prefix scope and insertOnly; forceInsertOnly refuses even equal content.
    ObjectStore::Overwrite overwriteRule(UploadKind kind) const;
    // The key for an upload that named none: the scope's key, else the content hash.
    QString defaultKey(const QString &hash) const;
};

UploadAuth checkUploadToken(const QString &token, const DevBucketConfig &config,
                            const ObjectStore &store);
// The token of "Authorization: UpToken <token>", empty when there is none.
QString upTokenOf(const Exchange &exchange);

// A management request signed with "QBox" or "Qiniu" (v2) authorization.
struct ManagementAuth
{
    bool ok = false;
    int status = 401;
    QString error;
    QString accessKey;
};

// Checks the signature over the request as sent (body included). For v2 the Host line may
// carry the port twice, as the Node SDK signs it. A X-Qiniu-Date more than 15 minutes off
// is refused when the configuration asks for the check.
ManagementAuth checkManagementRequest(const Exchange &exchange, const QByteArray &body,
                                      const DevBucketConfig &config);
