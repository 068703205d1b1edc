// The four operations through which the program talks to the Plumex service, the common request
// members, and the storage settings read from the service's configuration record.
#include "service/ServiceClient.h"

#include "service/NetworkService.h"

#include <QDateTime>
#include <QJsonObject>

#include <cmath>

namespace {

const QString kNetworkFailure = QStringLiteral("网络请求失败，请稍后再试");
const QString kRequestSucceeded = QStringLiteral("数据请求成功");

// The reply's code, msg and data. A reply that could not be opened reads as code 0 without data.
struct ReplyReading
{
    bool opened = false;  // the envelope gave a JSON object
    bool accepted = true; // the code reads as 0
    QString msg;
    QJsonValue data;
};

// A JSON number or a text holding an integer; a missing code reads as 0. A code that cannot be
// read as an integer is none, and counts as a refusal rather than a success.
std::optional<qint64> readCode(const QJsonValue &code)
{
    constexpr double kLargestExact = 9007199254740992.0; // 2^53
    switch (code.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return 0;
    case QJsonValue::Double: {
        const double number = code.toDouble();
        if (std::trunc(number) != number || std::fabs(number) > kLargestExact)
            return std::nullopt;
        return static_cast<qint64>(number);
    }
    case QJsonValue::String: {
        bool ok = false;
        const qint64 number = code.toString().trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

QString readMsg(const QJsonValue &msg)
{
    if (msg.isDouble())
        return QString::number(msg.toDouble(), 'g', 17);
    return msg.toString();
}

ReplyReading readReply(const QJsonValue &reply)
{
    if (!reply.isObject())
        return {};
    const QJsonObject object = reply.toObject();
    const auto code = readCode(object.value(QLatin1StringView("code")));
    return {true, code == 0, readMsg(object.value(QLatin1StringView("msg"))),
            object.value(QLatin1StringView("data"))};
}

template <typename Record>
std::optional<Record> readRecord(const QJsonValue &data)
{
    if (!data.isObject())
        return std::nullopt;
    return Record::fromJson(data.toObject());
}

template <typename Record>
ServiceOutcome<Record> transportFailure()
{
    return {false, ServiceReason::Transport, kNetworkFailure, std::nullopt};
}

template <typename Record>
ServiceOutcome<Record> refusal(const QString &msg)
{
    return {false, ServiceReason::Refused, msg, std::nullopt};
}

// Code 0: the record read from data, or none (an unreadable reply, which still succeeds).
// `message` gives the completion's text for the record read.
template <typename Record, typename MessageOf>
ServiceOutcome<Record> recordOutcome(const ReplyReading &reply, MessageOf message)
{
    std::optional<Record> record = readRecord<Record>(reply.data);
    const ServiceReason reason = record ? ServiceReason::Accepted : ServiceReason::UnreadableReply;
    QString text = message(record);
    return {true, reason, std::move(text), std::move(record)};
}

// The common members, then the operation's own, which replace common ones of the same name.
QVariantMap requestWith(const QVariantMap &members)
{
    QVariantMap request = ServiceClient::publicArgs();
    request.insert(members);
    return request;
}

QString statusMessage(const std::optional<StatusModel> &record)
{
    return record ? record->message : QString();
}

} // namespace

StorageSettings StorageSettings::fromConfig(const ConfigModel &config)
{
    StorageSettings settings;
    settings.accessKey = config.qiniu_access_key;
    settings.secretKey = config.qiniu_secret_key;
    settings.bucketName = config.qiniu_bucket_name;
    settings.baseUrl = config.qiniu_base_url;
    settings.httpsUrl = config.qiniu_https_url;
    settings.isCloseDelete = config.is_close_delete;
    settings.uploadToken = config.qiniuUpToken;
    return settings;
}

StorageSettings StorageSettings::withoutUploadToken() const
{
    StorageSettings settings = *this;
    settings.uploadToken.clear();
    return settings;
}

bool StorageSettings::isConfigured() const
{
    return accessKey.size() > 4;
}

bool StorageSettings::cleanUpSwitchedOff() const
{
    return isCloseDelete == QLatin1String("1");
}

ServiceClient::ServiceClient(DeploymentSettings deployment, QObject *parent)
    : QObject(parent)
    , m_deployment(std::move(deployment))
    , m_network(std::make_unique<NetworkService>(m_deployment))
{
}

ServiceClient::~ServiceClient() = default;

void ServiceClient::getConfig(const QString &machineText, Completion<StatusModel> complete)
{
    requestStatus(QStringLiteral("/getConfig.php"),
                  requestWith({{QStringLiteral("machineText"), machineText}}), std::move(complete));
}

void ServiceClient::saveConfig(const QVariantMap &parameters, Completion<StatusModel> complete)
{
    requestStatus(QStringLiteral("/setConfig.php"), requestWith(parameters), std::move(complete));
}

void ServiceClient::requestStatus(const QString &path, const QVariantMap &request,
                                  Completion<StatusModel> complete)
{
    m_network->appRSAPost(
        path, request, [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(transportFailure<StatusModel>());
            const ReplyReading reply = readReply(value);
            if (!reply.accepted)
                return complete(refusal<StatusModel>(reply.msg));
            complete(recordOutcome<StatusModel>(reply, statusMessage));
        });
}

void ServiceClient::checkUpdate(Completion<SoftModel> complete)
{
    m_network->appRSAPost(
        QStringLiteral("/plumexInit.php"), publicArgs(),
        [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(transportFailure<SoftModel>());
            const ReplyReading reply = readReply(value);
            if (!reply.accepted)
                return complete(refusal<SoftModel>(reply.msg));
            complete(recordOutcome<SoftModel>(
                reply, [](const std::optional<SoftModel> &) { return kRequestSucceeded; }));
        });
}

void ServiceClient::deleteOneDay(const StorageSettings &settings, Completion<NoRecord> complete)
{
    const QVariantMap members{{QStringLiteral("ak"), settings.accessKey},
                              {QStringLiteral("sk"), settings.secretKey},
                              {QStringLiteral("bucket"), settings.bucketName}};
    m_network->appRSAPost(
        QStringLiteral("/deleteOneDay.php"), requestWith(members),
        [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(transportFailure<NoRecord>());
            const ReplyReading reply = readReply(value);
            if (!reply.accepted)
                return complete(refusal<NoRecord>(reply.msg));
            // No record to read: a reply that opened is accepted whatever its data holds.
            if (!reply.opened)
                return complete({true, ServiceReason::UnreadableReply, reply.msg, std::nullopt});
            complete({true, ServiceReason::Accepted, reply.msg, NoRecord{}});
        });
}

QVariantMap ServiceClient::publicArgs()
{
#ifdef PLUMEX_VERSION
    const QString version = QStringLiteral(PLUMEX_VERSION);
#else
    const QString version;
#endif
    // Whole seconds since 1970-01-01 00:00 UTC, cut toward zero (the clock is past 1970, so
    // this is the floor).
    return {{QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("soft_version"), version}};
}
