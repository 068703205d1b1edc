/*
 * Checks the credentials of requests to the development bucket. An upload token is verified
 * against the configured secret keys and the current time, and then its bucket must belong to the
 * token's account and exist in the store. A management request is checked by signing it again with
 * QBox or Qiniu v2 and comparing the result to its Authorization header in constant time. After
 * that an optional X-Qiniu-Date skew check runs. Each result carries an HTTP status and an error
 * text for the caller to answer with.
 */
#include "Credentials.h"

#include "Exchange.h"
#include "protocol/Digest.h"

#include <QDateTime>
#include <QList>
#include <utility>

namespace {

// Fifteen minutes, in seconds. Because the check takes an absolute value, the date may be this far
// off in either direction.
constexpr qint64 kAllowedSkewSeconds = 15 * 60;

ManagementAuth refuse(int status, const QString &error)
{
    ManagementAuth auth;
    auth.status = status;
    auth.error = error;
    return auth;
}

} // namespace

ObjectStore::Overwrite UploadAuth::overwriteRule(UploadKind kind) const
{
    // forceInsertOnly takes precedence over every other rule.
    if (token.policy.forceInsertOnly)
        return ObjectStore::Overwrite::ForceInsertOnly;
    // A token without a scope key covers the whole bucket.
    const bool bucketScope = !token.scopeKey;
    // For example, a bucket-scoped token gives InsertOnly to Form and ResumableV2 uploads, while a
    // ResumableV1 upload gets Allow unless insertOnly is set.
    if (token.policy.insertOnly || (token.scopeKey && token.policy.isPrefixalScope) ||
        (bucketScope && kind != UploadKind::ResumableV1))
        return ObjectStore::Overwrite::InsertOnly;
    return ObjectStore::Overwrite::Allow;
}

QString UploadAuth::defaultKey(const QString &hash) const
{
    // Only an exact-key scope supplies the key; a prefix scope falls back to the content hash.
    if (token.scopeKey && !token.policy.isPrefixalScope)
        return *token.scopeKey;
    return hash;
}

UploadAuth checkUploadToken(const QString &token, const DevBucketConfig &config,
                            const ObjectStore &store)
{
    UploadAuth auth;
    auth.token = verifyUploadToken(
        token, [&config](const QString &accessKey) { return config.secretKeyOf(accessKey); },
        QDateTime::currentSecsSinceEpoch());
    if (!auth.token.ok) {
        auth.status = auth.token.httpStatus;
        auth.error = auth.token.error;
        return auth;
    }
    // An unknown bucket has no owner, and an empty optional never equals the access key, so it
    // also ends with status 631.
    if (config.ownerOf(auth.token.bucket) != auth.token.accessKey ||
        !store.hasBucket(auth.token.bucket)) {
        auth.status = 631;
        auth.error = QStringLiteral("no such bucket");
        return auth;
    }
    auth.ok = true;
    auth.status = 200;
    return auth;
}

QString upTokenOf(const Exchange &exchange)
{
    const QByteArray authorization = exchange.header("Authorization").trimmed();
    // The match is case-sensitive and includes the single space after the word.
    static const QByteArray scheme = QByteArrayLiteral("UpToken ");
    if (!authorization.startsWith(scheme))
        return {};
    return QString::fromUtf8(authorization.mid(scheme.size()).trimmed());
}

ManagementAuth checkManagementRequest(const Exchange &exchange, const QByteArray &body,
                                      const DevBucketConfig &config)
{
    const QByteArray authorization = exchange.header("Authorization").trimmed();
    const qsizetype space = authorization.indexOf(' ');
    const QByteArray scheme = authorization.left(space);
    const QByteArray credential = authorization.mid(space + 1).trimmed();
    const qsizetype colon = credential.indexOf(':');
    // A header with no space is refused here, so scheme and credential built from a missing space
    // are never used. A colon at position 0, which leaves an empty access key, is refused as well.
    if (space < 0 || colon <= 0 || (scheme != "QBox" && scheme != "Qiniu"))
        return refuse(401, QStringLiteral("bad token"));

    const QString accessKey = QString::fromUtf8(credential.left(colon));
    const auto secretKey = config.secretKeyOf(accessKey);
    // An unknown access key gets the same 401 and text as a bad signature.
    if (!secretKey)
        return refuse(401, QStringLiteral("bad token"));

    const http::Request &request = exchange.request();
    const QByteArray target = QByteArray::fromStdString(request.target);
    const QByteArray contentType = exchange.header("Content-Type");
    bool signatureOk = false;
    if (scheme == "QBox") {
        // The QBox signature covers the target, content type and body, and it is compared to the
        // whole header value.
        signatureOk = constantTimeEquals(signQBox(accessKey, *secretKey, target, contentType, body),
                                         authorization);
    } else {
        QList<std::pair<QByteArray, QByteArray>> headers;
        for (const http::Header &header : request.headers)
            headers.append(
                {QByteArray::fromStdString(header.name), QByteArray::fromStdString(header.value)});
        const QByteArray host = exchange.header("Host");
        QList<QByteArray> hosts{host};
        // Node signs "Host: <host:port>:<port>" when the address carries a port.
        if (const qsizetype portColon = host.lastIndexOf(':'); portColon > 0)
            hosts.append(host + host.mid(portColon));
        for (const QByteArray &signedHost : hosts) {
            // Because of the short-circuit, the second signature is not computed once the first
            // one matched.
            signatureOk =
                signatureOk ||
                constantTimeEquals(signQiniuV2(accessKey, *secretKey, exchange.method().toLatin1(),
                                               target, signedHost, contentType, headers, body),
                                   authorization);
        }
    }
    if (!signatureOk)
        return refuse(401, QStringLiteral("bad token"));

    const QByteArray date = exchange.header("X-Qiniu-Date");
    // A request without X-Qiniu-Date passes, and so does any request when checkRequestDate is off.
    if (config.checkRequestDate && !date.isEmpty()) {
        QDateTime signedAt = QDateTime::fromString(QString::fromLatin1(date),
                                                   QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        // The date is read as UTC. A string that does not parse makes signedAt invalid and is
        // refused with 403, like a skewed date.
        signedAt.setTimeSpec(Qt::UTC);
        if (!signedAt.isValid() ||
            qAbs(signedAt.secsTo(QDateTime::currentDateTimeUtc())) > kAllowedSkewSeconds)
            return refuse(403, QStringLiteral("request time too skewed"));
    }
    ManagementAuth auth;
    auth.ok = true;
    auth.status = 200;
    auth.accessKey = accessKey;
    return auth;
}
