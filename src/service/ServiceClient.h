#pragma once

#include "service/DeploymentSettings.h"
#include "service/ReplyRecords.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class NetworkService;

// How a service operation ended. Front ends tell outcomes apart by this, never by message text.
enum class ServiceReason
{
    Accepted,        // code 0 and a readable reply
    Transport,       // no reply: no network, a time-out, an HTTP error, unusable keys
    Refused,         // the service answered with a code other than 0; message is its msg
    UnreadableReply, // a reply came but could not be opened or does not fit the record
};

template <typename Record>
struct ServiceOutcome
{
    // True for Accepted, and for an unreadable reply (which reads as code 0 without data): the
    // record is then absent. For the clean-up (NoRecord) the record is present when Accepted.
    bool success = false;
    ServiceReason reason = ServiceReason::Transport;
    QString message; // "网络请求失败，请稍后再试", the service's msg, or the record's message
    std::optional<Record> record;
};

// The storage settings the service keeps for a machine, as a value copied into what needs them.
struct StorageSettings
{
    QString accessKey;
    QString secretKey;
    QString bucketName;
    QString baseUrl;  // the bucket's public http domain exactly as entered
    QString httpsUrl; // may be empty
    QString isCloseDelete;
    QString uploadToken; // taken only when a publish run starts

    // Every member copied as it is; a missing one is empty.
    static StorageSettings fromConfig(const ConfigModel &config);
    // The same settings without the upload token, as the start-up flow keeps them (the token is
    // for the publish run that fetched it).
    StorageSettings withoutUploadToken() const;
    // An access key of more than four characters counts as settings entered. The one place of
    // this rule: the app's start-up and the CLI ask here.
    bool isConfigured() const;
    // Exactly "1" switches the clean-up of old uploads off.
    bool cleanUpSwitchedOff() const;
};

// The Plumex service's four operations, over the envelope client, for one deployment. Created by
// a front end at start and handed to what needs it. Main thread only; each completion is called
// exactly once, on the main thread, never before the call returns (an empty completion is
// skipped). A call still out when the client is destroyed is dropped without a completion.
class ServiceClient : public QObject
{
    Q_OBJECT

public:
    explicit ServiceClient(DeploymentSettings deployment, QObject *parent = nullptr);
    ~ServiceClient() override;

    const DeploymentSettings &deployment() const { return m_deployment; }

    template <typename Record>
    using Completion = std::function<void(const ServiceOutcome<Record> &)>;
    struct NoRecord
    {
    };

    // Settings kept for the machine, with a fresh upload token (/getConfig.php).
    void getConfig(const QString &machineText, Completion<StatusModel> complete);
    // Stores every member of parameters (/setConfig.php).
    void saveConfig(const QVariantMap &parameters, Completion<StatusModel> complete);
    // Contact text and newer version (/plumexInit.php); message "数据请求成功" on success.
    void checkUpdate(Completion<SoftModel> complete);
    // Clean-up of old uploads (/deleteOneDay.php) with the settings' ak, sk and bucket. Success
    // when the code reads 0, with the reply's msg; a reply that cannot be opened succeeds with
    // no message (reason UnreadableReply).
    void deleteOneDay(const StorageSettings &settings, Completion<NoRecord> complete);

    NetworkService &envelope() { return *m_network; }

    // The members every request carries: "timestamp" and "soft_version".
    static QVariantMap publicArgs();

private:
    void requestStatus(const QString &path, const QVariantMap &request,
                       Completion<StatusModel> complete);

    DeploymentSettings m_deployment;
    std::unique_ptr<NetworkService> m_network;
};
