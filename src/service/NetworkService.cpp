/*
 * Seals requests for the service and hands replies back through a handler. appRSAPost checks the
 * reply key, turns the parameters into form members with the service key, builds the address from
 * the deployment's base URL plus the path, and posts the form body. When the reply finishes,
 * deliver turns it into an error text or an opened reply. Each failure found before sending goes
 * through failLater, so the handler still runs from the event loop. Both keys are loaded once in
 * the constructor and stay none when loading fails.
 */
#include "service/NetworkService.h"

#include "protocol/Envelope.h"
#include "protocol/RsaKeyLoader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>

namespace {

Q_LOGGING_CATEGORY(lcService, "plumex.service")

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// application/x-www-form-urlencoded. The envelope needs no escapes, but the form stays correct
// whatever it holds.
QByteArray formBody(const QVariantMap &form)
{
    // Pairs come in the map's sorted key order, joined by '&'; for example {"data": "a b"} gives
    // data=a%20b. An empty map gives an empty body.
    QByteArray body;
    for (auto it = form.cbegin(); it != form.cend(); ++it) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(it.key()) + '=' +
                QUrl::toPercentEncoding(it.value().toString());
    }
    return body;
}

} // namespace

NetworkService::NetworkService(DeploymentSettings deployment, QObject *parent)
    : QObject(parent)
    , m_deployment(std::move(deployment))
    , m_network(new QNetworkAccessManager(this))
    , m_serviceKey(RsaKeyLoader().loadX509PEMPublicKey(m_deployment.servicePublicKey))
    , m_replyKey(RsaKeyLoader().loadRSAPEMPrivateKey(m_deployment.replyPrivateKey))
{
}

NetworkService::~NetworkService() = default;

QByteArray NetworkService::dictionaryToJson(const QVariantMap &parameters)
{
    return ::dictionaryToJson(parameters);
}

std::optional<QVariantMap> NetworkService::rsaEncryption(const QVariantMap &parameters,
                                                         QString *error) const
{
    if (!m_serviceKey) {
        setError(error, QStringLiteral("deployment settings %1: the service key cannot be loaded")
                            .arg(m_deployment.filePath));
        return std::nullopt;
    }
    auto form = ::rsaEncryption(parameters, *m_serviceKey);
    if (!form)
        setError(error, QStringLiteral("the request could not be encrypted"));
    return form;
}

std::optional<QJsonValue> NetworkService::rsaDecrypt(const QJsonValue &replyBody) const
{
    if (!m_replyKey)
        return std::nullopt;
    return ::rsaDecrypt(replyBody, *m_replyKey);
}

void NetworkService::appRSAPost(const QString &path, const QVariantMap &parameters, Handler handler)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // A reply that could not be opened would read as an empty success: do not send at all.
    if (!m_replyKey)
        return failLater(QStringLiteral("deployment settings %1: the reply key cannot be loaded")
                             .arg(m_deployment.filePath),
                         std::move(handler));
    QString error;
    const auto form = rsaEncryption(parameters, &error);
    if (!form)
        return failLater(error, std::move(handler));
    const QString addressText = m_deployment.serviceBaseUrl + path;
    // StrictMode marks a malformed address invalid instead of repairing it. A base URL without a
    // scheme reads as relative and is refused too.
    const QUrl address(addressText, QUrl::StrictMode);
    if (!address.isValid() || address.isRelative())
        return failLater(QStringLiteral("not a valid service address: %1").arg(addressText),
                         std::move(handler));

    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(kTransferTimeoutMs);
    // One exchange: a redirect is an answer outside 200 to 299, not a second request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_network->post(request, formBody(*form));
    // Because this is the connection's context, the lambda and its handler are dropped if the
    // service is destroyed first; that is why an outstanding call then never completes.
    connect(reply, &QNetworkReply::finished, this, [this, reply, handler = std::move(handler)] {
        reply->deleteLater();
        deliver(reply, handler);
    });
}

void NetworkService::deliver(QNetworkReply *reply, const Handler &handler)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Status 0 means no HTTP status arrived, as with a failed connection, so the transport error
    // decides.
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    const bool statusInRange = status >= 200 && status <= 299;
    QString error;
    // The order matters. A status outside 200 to 299 wins over any transport error, and the
    // transfer time-out shows up as OperationCanceledError. Any other error, or status 0 with no
    // error, takes the reply's own error text.
    if (!statusInRange && status != 0)
        error = QStringLiteral("HTTP status %1 from %2")
                    .arg(status)
                    .arg(reply->url().toDisplayString());
    else if (reply->error() == QNetworkReply::OperationCanceledError)
        error = QStringLiteral("no reply from %1 in time").arg(reply->url().toDisplayString());
    else if (reply->error() != QNetworkReply::NoError || !statusInRange)
        error = reply->errorString();
    if (!error.isEmpty()) {
        qCInfo(lcService).noquote() << "service request failed:" << error;
        if (handler)
            handler(false, QJsonValue(error));
        return;
    }

    const QJsonDocument body = QJsonDocument::fromJson(reply->readAll());
    // Bad JSON or a non-object body goes to rsaDecrypt as an undefined value. If nothing opens,
    // the handler still gets true, with an undefined value.
    const auto opened = rsaDecrypt(body.isObject() ? QJsonValue(body.object()) : QJsonValue());
    if (handler)
        handler(true, opened.value_or(QJsonValue(QJsonValue::Undefined)));
}

void NetworkService::failLater(const QString &error, Handler handler)
{
    qCWarning(lcService).noquote() << "service request not sent:" << error;
    // Queued, so that every handler runs after appRSAPost has returned, as a reply would.
    QMetaObject::invokeMethod(
        this,
        [handler = std::move(handler), error] {
            if (handler)
                handler(false, QJsonValue(error));
        },
        Qt::QueuedConnection);
}
