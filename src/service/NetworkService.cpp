#include "service/NetworkService.h"

#include "protocol/Envelope.h"
#include "protocol/RsaKeyLoader.h"
#include "service/DeploymentSettings.h"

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

NetworkService &NetworkService::shareInstance()
{
    // Lives until exit, like the event loop it works on.
    static NetworkService *instance = new NetworkService;
    return *instance;
}

NetworkService::NetworkService()
    : m_network(new QNetworkAccessManager(this))
{
}

QByteArray NetworkService::dictionaryToJson(const QVariantMap &parameters)
{
    return ::dictionaryToJson(parameters);
}

std::optional<QVariantMap> NetworkService::rsaEncryption(const QVariantMap &parameters,
                                                         QString *error)
{
    const RsaPublicKey *key = serviceKey(error);
    if (!key)
        return std::nullopt;
    auto form = ::rsaEncryption(parameters, *key);
    if (!form)
        setError(error, QStringLiteral("the request could not be encrypted"));
    return form;
}

std::optional<QJsonValue> NetworkService::rsaDecrypt(const QJsonValue &replyBody)
{
    const RsaPrivateKey *key = replyKey(nullptr);
    if (!key)
        return std::nullopt;
    return ::rsaDecrypt(replyBody, *key);
}

void NetworkService::appRSAPost(const QString &path, const QVariantMap &parameters, Handler handler)
{
    Q_ASSERT(QThread::currentThread() == thread());
    const DeploymentLoad settings = DeploymentSettings::current();
    if (!settings)
        return failLater(settings.error, std::move(handler));
    // A reply that could not be opened would read as an empty success: do not send at all.
    QString error;
    if (!replyKey(&error))
        return failLater(error, std::move(handler));
    const auto form = rsaEncryption(parameters, &error);
    if (!form)
        return failLater(error, std::move(handler));
    const QString addressText = settings.settings->serviceBaseUrl + path;
    const QUrl address(addressText, QUrl::StrictMode);
    if (!address.isValid())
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
    connect(reply, &QNetworkReply::finished, this, [this, reply, handler = std::move(handler)] {
        reply->deleteLater();
        deliver(reply, handler);
    });
}

void NetworkService::deliver(QNetworkReply *reply, const Handler &handler)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    const bool statusInRange = status >= 200 && status <= 299;
    QString error;
    if (!statusInRange && status != 0)
        error = QStringLiteral("HTTP status %1 from %2")
                    .arg(status)
                    .arg(reply->url().toDisplayString());
    else if (reply->error() == QNetworkReply::OperationCanceledError)
        error = QStringLiteral("no reply from %1 in time").arg(reply->url().toDisplayString());
    else if (reply->error() != QNetworkReply::NoError || !statusInRange)
        error = reply->errorString();
    if (error.isEmpty())
        replyKey(&error); // the settings may have changed while the request was out
    if (!error.isEmpty()) {
        qCInfo(lcService).noquote() << "service request failed:" << error;
        if (handler)
            handler(false, QJsonValue(error));
        return;
    }

    const QJsonDocument body = QJsonDocument::fromJson(reply->readAll());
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

const RsaPublicKey *NetworkService::serviceKey(QString *error)
{
    const DeploymentLoad settings = DeploymentSettings::current();
    if (!settings) {
        setError(error, settings.error);
        return nullptr;
    }
    const QString &pem = settings.settings->servicePublicKey;
    if (!m_serviceKey || pem != m_servicePem) {
        m_serviceKey = RsaKeyLoader().loadX509PEMPublicKey(pem);
        m_servicePem = pem;
    }
    if (!m_serviceKey) {
        setError(error, QStringLiteral("deployment settings %1: the service key cannot be loaded")
                            .arg(settings.settings->filePath));
        return nullptr;
    }
    return &*m_serviceKey;
}

const RsaPrivateKey *NetworkService::replyKey(QString *error)
{
    const DeploymentLoad settings = DeploymentSettings::current();
    if (!settings) {
        setError(error, settings.error);
        return nullptr;
    }
    const QString &pem = settings.settings->replyPrivateKey;
    if (!m_replyKey || pem != m_replyPem) {
        m_replyKey = RsaKeyLoader().loadRSAPEMPrivateKey(pem);
        m_replyPem = pem;
    }
    if (!m_replyKey) {
        setError(error, QStringLiteral("deployment settings %1: the reply key cannot be loaded")
                            .arg(settings.settings->filePath));
        return nullptr;
    }
    return &*m_replyKey;
}
