/*
 * Deletes expired page-set objects from a bucket through the management API. run first lists the
 * whole bucket with listExpired, following the marker page by page and keeping the keys
 * isExpiredPageSetObject accepts, and only then deletes them in batches of kBatchLimit with
 * deleteBatch, stopping at the first failed batch. Each request is a form POST signed over the
 * path, Host header, X-Qiniu-Date header and body, sent on one kept-alive connection per host for
 * the listing or the deletion. Failures come back as text for the user with the HTTP status and
 * the service's error field.
 */
#include "BucketCleaner.h"

#include "protocol/PageSetContract.h"
#include "protocol/QiniuAuth.h"
#include "protocol/QiniuEntry.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <httplib.h>
#include <memory>

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kTransferTimeoutSeconds = 60;
// How much earlier than its key's stamp an object may have been stored and still count as a
// page-set object.
constexpr qint64 kClockDriftSeconds = 3600;
constexpr qint64 kPutTimeUnitsPerSecond = 10000000; // putTime counts 100-ns units
// A listing this long is a loop in the markers, not a bucket.
constexpr int kMaxListPages = 1000000;

const QByteArray kFormType = QByteArrayLiteral("application/x-www-form-urlencoded");

// One management host: how to reach it and the Host header that the signature covers.
struct Endpoint
{
    std::string schemeHostPort;
    QByteArray hostHeader;
};

Endpoint endpointOf(const QString &address)
{
    const QUrl url(address);
    const bool https = url.scheme() == u"https";
    const int defaultPort = https ? 443 : 80;
    const int port = url.port(defaultPort);
    QString host = url.host(QUrl::FullyEncoded);
    // QUrl returns an IPv6 host without brackets, which both the URL and the Host header need.
    if (host.contains(u':'))
        host = u'[' + host + u']';
    const QString hostAndPort = host + u':' + QString::number(port);
    return {(url.scheme() + QStringLiteral("://") + hostAndPort).toStdString(),
            (port == defaultPort ? host : hostAndPort).toUtf8()};
}

struct Exchange
{
    // False means no HTTP response at all; status and body are then empty and transportError says
    // why.
    bool delivered = false;
    int status = 0;
    QByteArray body;
    QString transportError;
};

// One connection per host and clean-up, kept alive across its listing pages and batches.
std::unique_ptr<httplib::Client> clientFor(const Endpoint &endpoint)
{
    auto client = std::make_unique<httplib::Client>(endpoint.schemeHostPort);
    client->set_connection_timeout(kConnectTimeoutSeconds, 0);
    client->set_read_timeout(kTransferTimeoutSeconds, 0);
    client->set_write_timeout(kTransferTimeoutSeconds, 0);
    client->set_keep_alive(true);
    return client;
}

// A signed form POST to a management host.
Exchange signedPost(httplib::Client &client, const Endpoint &endpoint,
                    const CleanupAccount &account, const QByteArray &pathWithQuery,
                    const QByteArray &body)
{
    // One timestamp feeds both the signature and the X-Qiniu-Date header, so the two always agree.
    const QByteArray date =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray authorization =
        signQiniuV2(account.accessKey, account.secretKey, "POST", pathWithQuery,
                    endpoint.hostHeader, kFormType, {{"X-Qiniu-Date", date}}, body);
    // The Host header is set to exactly the signed value, so a default port left out of the
    // signature is left out here too.
    const httplib::Headers headers{{"Host", endpoint.hostHeader.toStdString()},
                                   {"X-Qiniu-Date", date.toStdString()},
                                   {"Authorization", authorization.toStdString()}};
    const httplib::Result result = client.Post(pathWithQuery.toStdString(), headers,
                                               body.toStdString(), kFormType.toStdString());
    Exchange exchange;
    if (!result) {
        exchange.transportError = QString::fromStdString(httplib::to_string(result.error()));
        return exchange;
    }
    exchange.delivered = true;
    exchange.status = result->status;
    exchange.body = QByteArray::fromStdString(result->body);
    return exchange;
}

// What went wrong with an exchange, for the user: the status and Qiniu's own error text.
QString failureText(const QString &what, const Exchange &exchange)
{
    if (!exchange.delivered)
        return QStringLiteral("%1：无法连接存储服务（%2）").arg(what, exchange.transportError);
    // A body that is not a JSON object, or has no "error" string, gives an empty text and the
    // reply falls back to the status alone.
    const QString error = QJsonDocument::fromJson(exchange.body)
                              .object()
                              .value(QLatin1StringView("error"))
                              .toString();
    return error.isEmpty()
               ? QStringLiteral("%1：HTTP %2").arg(what).arg(exchange.status)
               : QStringLiteral("%1：HTTP %2 %3").arg(what).arg(exchange.status).arg(error);
}

QByteArray queryValue(const QString &text)
{
    // Everything but unreserved characters is escaped, so "&" or "=" in a bucket name or marker
    // cannot split the query.
    return QUrl::toPercentEncoding(text);
}

} // namespace

struct BucketCleaner::Listing
{
    std::optional<QString> error;
    QStringList expired;
};

BucketCleaner::BucketCleaner(QString rsHost, QString rsfHost, qint64 retentionSeconds)
    : m_rsHost(std::move(rsHost))
    , m_rsfHost(std::move(rsfHost))
    , m_retentionSeconds(retentionSeconds)
{
}

bool BucketCleaner::isExpiredPageSetObject(QStringView key, qint64 putTimeSeconds, qint64 now,
                                           qint64 retentionSeconds)
{
    // E.g. stamp 10,000, retention 3,600, now 20,000: 10,000 < 16,400, so it is old enough;
    // putTime 7,000 ≥ 6,400 deletes it, while putTime 6,000 keeps it. A stamp exactly at now minus
    // retention is kept, and a key without a stamp never expires.
    const std::optional<qint64> stamp = PageSetContract::stampOfKey(key);
    return stamp && *stamp < now - retentionSeconds &&
           putTimeSeconds >= *stamp - kClockDriftSeconds;
}

BucketCleaner::Listing BucketCleaner::listExpired(const CleanupAccount &account, qint64 now) const
{
    const Endpoint endpoint = endpointOf(m_rsfHost);
    const auto client = clientFor(endpoint);
    Listing listing;
    QString marker;
    for (int page = 0; page < kMaxListPages; ++page) {
        // The page size is the same kBatchLimit that later sizes the delete batches.
        QByteArray path = "/list?bucket=" + queryValue(account.bucket) +
                          "&limit=" + QByteArray::number(kBatchLimit);
        if (!marker.isEmpty())
            path += "&marker=" + queryValue(marker);
        // Listing sends an empty body; every parameter is in the signed query.
        const Exchange exchange = signedPost(*client, endpoint, account, path, {});
        const QJsonDocument reply = QJsonDocument::fromJson(exchange.body);
        if (!exchange.delivered || exchange.status != 200 || !reply.isObject()) {
            listing.error = failureText(QStringLiteral("列举文件失败"), exchange);
            return listing;
        }
        const QJsonObject object = reply.object();
        for (const QJsonValue item : object.value(QLatin1StringView("items")).toArray()) {
            const QString key = item[QLatin1StringView("key")].toString();
            // A missing putTime reads as 0; integer division truncates 100-ns units to whole
            // seconds, e.g. 17,000,000,000,000,000 gives 1,700,000,000.
            const qint64 putTime =
                static_cast<qint64>(item[QLatin1StringView("putTime")].toDouble()) /
                kPutTimeUnitsPerSecond;
            if (isExpiredPageSetObject(key, putTime, now, m_retentionSeconds))
                listing.expired.append(key);
        }
        const QString next = object.value(QLatin1StringView("marker")).toString();
        if (next.isEmpty())
            return listing;
        // The first request has no marker and an empty marker already returned above, so this only
        // catches the service repeating a marker it gave before.
        if (next == marker) {
            listing.error = QStringLiteral("列举文件失败：存储服务重复返回同一位置");
            return listing;
        }
        marker = next;
    }
    // Reached after kMaxListPages pages without an empty marker; nothing is deleted then.
    listing.error = QStringLiteral("列举文件失败：文件过多");
    return listing;
}

std::optional<QString> BucketCleaner::deleteBatch(httplib::Client &client,
                                                  const CleanupAccount &account,
                                                  const QStringList &keys) const
{
    QByteArrayList operations;
    for (const QString &key : keys)
        operations.append("op=" +
                          QUrl::toPercentEncoding(QStringLiteral("/delete/") +
                                                  QiniuEntry{account.bucket, key}.encoded()));
    // The client passed in must be connected to m_rsHost, because the signed Host header is
    // derived from m_rsHost here.
    const Exchange exchange =
        signedPost(client, endpointOf(m_rsHost), account, "/batch", operations.join('&'));
    const QJsonDocument reply = QJsonDocument::fromJson(exchange.body);
    // 200: every operation done; 298: some failed, each item tells.
    if (!exchange.delivered || (exchange.status != 200 && exchange.status != 298) ||
        !reply.isArray())
        return failureText(QStringLiteral("删除文件失败"), exchange);

    qsizetype done = 0;
    for (const QJsonValue item : reply.array()) {
        const int code = item[QLatin1StringView("code")].toInt();
        // Counting happens before the length check, but either mismatch fails the whole batch.
        done += code == 200 || code == 612 ? 1 : 0; // 612: deleted meanwhile
    }
    if (reply.array().size() != keys.size())
        return QStringLiteral("删除文件失败：存储服务的回复不完整");
    // E.g. 100 keys with 97 done report 3 not deleted; run then adds nothing from this batch to
    // its count.
    if (done != keys.size())
        return QStringLiteral("删除文件失败：%1 个文件未能删除").arg(keys.size() - done);
    return std::nullopt;
}

CleanupOutcome BucketCleaner::run(const CleanupAccount &account, qint64 now) const
{
    // The whole listing finishes before any deletion, so a listing error deletes nothing.
    const Listing listing = listExpired(account, now);
    if (listing.error)
        return {false, 0, *listing.error};

    const auto client = clientFor(endpointOf(m_rsHost));
    int deleted = 0;
    // mid shortens the last batch: were kBatchLimit 1,000, 2,500 keys would go as 1,000, 1,000 and
    // 500 on one connection.
    for (qsizetype start = 0; start < listing.expired.size(); start += kBatchLimit) {
        const QStringList batch = listing.expired.mid(start, kBatchLimit);
        if (const auto error = deleteBatch(*client, account, batch))
            return {false, deleted, *error};
        deleted += static_cast<int>(batch.size());
    }
    return {true, deleted, QStringLiteral("清理完成，已删除 %1 个过期文件").arg(deleted)};
}
