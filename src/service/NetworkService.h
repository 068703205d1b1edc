#pragma once

#include "protocol/RsaKey.h"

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
// carries a JSON object sealed under the program's reply key. Address and keys come from the
// deployment settings in force (DeploymentSettings::current()).
//
// Main thread only: calls start there and handlers run there.
class NetworkService : public QObject
{
    Q_OBJECT

public:
    // Delivered (status 200 to 299): true and the reply object, or an undefined value when the
    // reply could not be opened. Otherwise (no reply, another status, time-out, no usable
    // settings or keys): false and the error as a JSON text.
    using Handler = std::function<void(bool success, const QJsonValue &value)>;

    // The single instance, created on first use.
    static NetworkService &shareInstance();

    // Sends the parameters to the service address followed by `path`, in one exchange with no
    // retry. The handler is called exactly once, never before this returns.
    void appRSAPost(const QString &path, const QVariantMap &parameters, Handler handler);

    // The parameters as indented JSON text in UTF-8.
    static QByteArray dictionaryToJson(const QVariantMap &parameters);
    // The form parameters of a request (the single member "data"); none, and a message in `error`
    // when given, if the service key cannot be loaded or the encryption fails.
    std::optional<QVariantMap> rsaEncryption(const QVariantMap &parameters,
                                             QString *error = nullptr);
    // A parsed reply body to the reply object; none when any step fails.
    std::optional<QJsonValue> rsaDecrypt(const QJsonValue &replyBody);

    // Longest wait for the next bytes of a reply before the exchange counts as failed.
    static constexpr int kTransferTimeoutMs = 30000;

private:
    NetworkService();

    // The keys of the settings in force, parsed once per key text. Null, with a message, when
    // the settings or the key cannot be loaded.
    const RsaPublicKey *serviceKey(QString *error);
    const RsaPrivateKey *replyKey(QString *error);

    void deliver(QNetworkReply *reply, const Handler &handler);
    void failLater(const QString &error, Handler handler);

    QNetworkAccessManager *m_network;
    QString m_servicePem;
    std::optional<RsaPublicKey> m_serviceKey;
    QString m_replyPem;
    std::optional<RsaPrivateKey> m_replyKey;
};
