#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <functional>
#include <optional>
#include <utility>

// Qiniu credentials: upload tokens (made by the Plumex service, checked by the local bucket)
// and the signatures of management requests. All signatures are HMAC-SHA1 under the secret key,
// written in URL-safe Base64 with padding.

// The put policy fields Plumex uses. Absent optional fields are left out of the JSON.
struct QiniuPutPolicy
{
    QString scope;     // "<bucket>", "<bucket>:<key>" or, with isPrefixalScope, "<bucket>:<prefix>"
    qint64 deadline{}; // Unix seconds
    bool isPrefixalScope = false;
    bool insertOnly = false;
    bool forceInsertOnly = false;
    std::optional<qint64> fsizeLimit;
    std::optional<QString> returnBody;

    // Compact JSON as Qiniu's SDKs write it: scope, isPrefixalScope, insertOnly,
    // forceInsertOnly, fsizeLimit, returnBody, deadline last; absent fields omitted.
    QByteArray toJson() const;
    // Needs a non-empty text "scope" and an integral "deadline"; other known fields are read
    // when present, unknown ones ignored.
    static std::optional<QiniuPutPolicy> fromJson(const QByteArray &json);
};

// AK ":" sign ":" encodedPolicy, signing the encoded policy text.
QString makeUploadToken(const QString &accessKey, const QByteArray &secretKey,
                        const QByteArray &policyJson);

// The outcome of checking an upload token as the upload host does.
struct UploadTokenCheck
{
    bool ok = false;
    int httpStatus = 401;
    QString error; // Qiniu's text: "token not specified", "bad token", "token out of date"
    QString accessKey;
    QiniuPutPolicy policy;
    QString bucket;                  // scope up to the first ":"
    std::optional<QString> scopeKey; // the rest: the one key, or the key prefix

    // Whether the scope admits this object key (any key when the scope is the bucket alone).
    bool allowsKey(QStringView key) const;
};

// Secret key for an access key, none when the access key is unknown.
using SecretKeyLookup = std::function<std::optional<QByteArray>(const QString &accessKey)>;

// Three segments, a known access key, a matching signature over the third segment as received,
// a policy with scope and deadline, and deadline >= now (Unix seconds).
UploadTokenCheck verifyUploadToken(QStringView token, const SecretKeyLookup &secretFor, qint64 now);

// "QBox <AK>:<sign>" over path[?query] "\n" and the body when the content type is
// application/x-www-form-urlencoded.
QByteArray signQBox(const QString &accessKey, const QByteArray &secretKey,
                    const QByteArray &pathWithQuery, const QByteArray &contentType,
                    const QByteArray &body);

// "Qiniu <AK>:<sign>" over "<METHOD> <path[?query]>\nHost: <host>\nContent-Type: <type>", the
// X-Qiniu-* headers (canonical names, sorted; other headers are ignored), "\n\n" and the body
// unless it is empty or the content type is application/octet-stream. An empty content type
// counts as application/x-www-form-urlencoded.
QByteArray signQiniuV2(const QString &accessKey, const QByteArray &secretKey,
                       const QByteArray &method, const QByteArray &pathWithQuery,
                       const QByteArray &host, const QByteArray &contentType,
                       const QList<std::pair<QByteArray, QByteArray>> &headers,
                       const QByteArray &body);
