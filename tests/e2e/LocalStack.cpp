/*
 * Brings up a loopback test environment and offers helpers that drive it and inspect what it did.
 * start() must run first: it creates the RSA keys, the devbucket and the database, then launches
 * the server pointed at the bucket, and finally builds deployment settings and a ServiceClient
 * from the server's address. The other methods rely on these members: seed() uses the client,
 * setCloseDelete() edits the server's SQLite file, and listKeys() and requestCount() query the
 * devbucket. Network waits go through finish(), which runs a local event loop under a shared
 * timeout.
 */
#include "LocalStack.h"

#include "protocol/QiniuAuth.h"
#include "service/DeploymentSettings.h"
#include "service/MachineId.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>

namespace {

// Sanitizer builds answer slowly on a busy machine.
constexpr int kRequestTimeoutMs = 120000;

// Waits for a reply in a local event loop; none when it times out.
std::optional<std::pair<int, QByteArray>> finish(QNetworkReply *reply)
{
    // Either the timer or the finished signal quits the loop, whichever comes first.
    QEventLoop loop;
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished would never emit finished again, so the loop is skipped
    // and cannot hang until the timeout.
    if (!reply->isFinished())
        loop.exec();
    reply->deleteLater();
    // The reply is still unfinished after the loop only when the timer ended it, so a timeout
    // yields nullopt.
    if (!reply->isFinished())
        return std::nullopt;
    return std::pair{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                     reply->readAll()};
}

} // namespace

LocalStack::LocalStack() = default;

LocalStack::~LocalStack() = default;

bool LocalStack::start()
{
    // The steps are ordered: the server is built from the keys and the database, and its settings
    // need the bucket's address.
    m_keys = DeploymentKeys::generate(2048);
    if (!m_keys) {
        m_error = QStringLiteral("cannot make RSA keys");
        return false;
    }
    if (!m_bucket.start()) {
        m_error = QStringLiteral("devbucket: ") + m_bucket.errorString();
        return false;
    }
    m_database = std::make_unique<TestDatabase>();
    if (!m_database->prepare(&m_error))
        return false;
    m_server = std::make_unique<ServerProcess>(*m_keys, *m_database);
    m_server->setSettings(
        {{QStringLiteral("installSignSuffix"), signSuffix()},
         {QStringLiteral("qiniu"), QJsonObject{{QStringLiteral("rsHost"), m_bucket.baseUrl()},
                                               {QStringLiteral("rsfHost"), m_bucket.baseUrl()}}}});
    if (!m_server->start()) {
        m_error = QStringLiteral("plumex-server: ") + m_server->errorString();
        return false;
    }

    DeploymentSettings settings;
    settings.filePath = QStringLiteral("(local stack of the test)");
    settings.serviceBaseUrl = m_server->httpUrl() + QStringLiteral("/api");
    settings.servicePublicKey = m_keys->service.publicKey().toSpkiPem();
    settings.replyPrivateKey = m_keys->reply.toPkcs1Pem();
    settings.installServiceBaseUrl = m_server->httpUrl();
    settings.installSignSuffix = signSuffix();
    const QString port = QString::number(m_bucket.port());
    // The primary and backup upload hosts reach the same bucket port under two different host
    // names.
    settings.uploadHost = QStringLiteral("127.0.0.1:") + port;
    settings.uploadBackupHost = QStringLiteral("localhost:") + port;
    m_deployment = settings;
    m_service = std::make_unique<ServiceClient>(settings);
    return true;
}

bool LocalStack::seed(const QString &httpsDomain, const QString &secretKey)
{
    const QVariantMap parameters{
        {QStringLiteral("machineText"), machineIdentifier()},
        {QStringLiteral("qiniu_access_key"), m_bucket.accessKey()},
        {QStringLiteral("qiniu_secret_key"),
         secretKey.isEmpty() ? QString::fromLatin1(m_bucket.secretKey()) : secretKey},
        {QStringLiteral("qiniu_bucket_name"), m_bucket.bucket()},
        {QStringLiteral("qiniu_base_url"), m_bucket.downloadBase()},
        {QStringLiteral("qiniu_https_url"), httpsDomain}};
    QEventLoop loop;
    std::optional<bool> saved;
    // The callback may run before exec(), so the loop only starts while saved is still unset.
    m_service->saveConfig(parameters, [&](const ServiceOutcome<StatusModel> &outcome) {
        saved = outcome.success;
        loop.quit();
    });
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    if (!saved)
        loop.exec();
    // After a timeout saved stays empty, and the result is false.
    return saved.value_or(false);
}

bool LocalStack::setCloseDelete(const QString &value)
{
    bool done = false;
    QString name;
    {
        QSqlDatabase db = m_database->inspect(m_server->sqlitePath());
        name = db.connectionName();
        QSqlQuery query(db);
        query.prepare(
            QStringLiteral("UPDATE machine_config SET is_close_delete = ? WHERE machine = ?"));
        query.addBindValue(value);
        query.addBindValue(machineIdentifier());
        // Succeeds only when exactly one row matched, so a machine that was never seeded returns
        // false.
        done = query.exec() && query.numRowsAffected() == 1;
    }
    QSqlDatabase::removeDatabase(name);
    return done;
}

std::optional<QByteArray> LocalStack::download(const QString &url)
{
    QNetworkAccessManager network;
    const auto answer = finish(network.get(QNetworkRequest(QUrl(url))));
    // A timeout and a non-200 status both give nullopt.
    if (!answer || answer->first != 200)
        return std::nullopt;
    return answer->second;
}

QStringList LocalStack::listKeys(const QString &prefix)
{
    // The same path bytes form the URL and are signed, so the signature covers the exact query.
    // Only the first 1000 keys are requested.
    const QByteArray path = "/list?bucket=" + QUrl::toPercentEncoding(m_bucket.bucket()) +
                            "&prefix=" + QUrl::toPercentEncoding(prefix) + "&limit=1000";
    const QByteArray type = "application/x-www-form-urlencoded";
    QNetworkRequest request(QUrl(m_bucket.baseUrl() + QString::fromLatin1(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    request.setRawHeader("Authorization",
                         signQBox(m_bucket.accessKey(), m_bucket.secretKey(), path, type, {}));
    QNetworkAccessManager network;
    const auto answer = finish(network.post(request, QByteArray()));
    QStringList keys;
    // A failed request returns an empty list, which looks the same as a prefix that matches no
    // keys.
    if (!answer || answer->first != 200)
        return keys;
    const QJsonArray items = QJsonDocument::fromJson(answer->second)
                                 .object()
                                 .value(QLatin1StringView("items"))
                                 .toArray();
    for (const QJsonValue item : items)
        keys.append(item[QLatin1StringView("key")].toString());
    keys.sort();
    return keys;
}

int LocalStack::requestCount(const QString &route)
{
    int count = 0;
    const QJsonArray log = m_bucket.requestLog();
    for (const QJsonValue entry : log)
        count += entry[QLatin1StringView("route")].toString() == route ? 1 : 0;
    return count;
}
