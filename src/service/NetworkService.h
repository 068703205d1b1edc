#pragma once

#include "protocol/RsaKey.h"
#include "service/DeploymentSettings.h"

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The envelope client of the Plumex service: each call is one form-encoded POST whose single
// parameter "data" carries the parameters as JSON sealed under the service key, and whose reply
// carries a JSON object sealed under the program's reply key. Address and keys are those of the
// deployment settings it was made with; the keys are read once, when it is made.
//
// Main thread only: calls start there and handlers run there. A call still out when the client
// is destroyed is dropped: its handler is never called.
class NetworkService : public QObject
{
    Q_OBJECT

public:
    // Delivered (status 200 to 299): true and the reply object, or an undefined value when the
    // reply could not be opened. Otherwise (no reply, another status, time-out, no usable
    // address or keys): false and the error as a JSON text.
    using Handler = std::function<void(bool success, const QJsonValue &value)>;

    explicit NetworkService(DeploymentSettings deployment, QObject *parent = nullptr);
    ~NetworkService() override;

    const DeploymentSettings &deployment() const { return m_deployment; }

    // Sends the parameters to the service address followed by `path`, in one exchange with no
    // retry. The handler is called exactly once, never before this returns.
    void appRSAPost(const QString &path, const QVariantMap &parameters, Handler handler);

    // The parameters as indented JSON text in UTF-8.
    static QByteArray dictionaryToJson(const QVariantMap &parameters);
    // The form parameters of a request (the single member "data"); none, and a message in `error`
    // when given, if the service key cannot be loaded or the encryption fails.
    std::optional<QVariantMap> rsaEncryption(const QVariantMap &parameters,
                                             QString *error = nullptr) const;
    // A parsed reply body to the reply object; none when any step fails.
    std::optional<QJsonValue> rsaDecrypt(const QJsonValue &replyBody) const;

    // Longest wait for the next bytes of a reply before the exchange counts as failed.
    static constexpr int kTransferTimeoutMs = 30000;

private:
    void deliver(QNetworkReply *reply, const Handler &handler);
    void failLater(const QString &error, Handler handler);

    DeploymentSettings m_deployment;
    QNetworkAccessManager *m_network;
    std::optional<RsaPublicKey> m_serviceKey; // none: the service key cannot be loaded
    std::optional<RsaPrivateKey> m_replyKey;  // none: the reply key cannot be loaded
};
