// The four operations through which the program talks to the Plumex service, and the common
// request members.
#include "service/MachineId.h"
#include "service/NetworkService.h"
#include "service/TSVQiniuManager.h"

#include <QDateTime>
#include <QJsonObject>

#include <cmath>

namespace {

const QString kNetworkFailure = QStringLiteral("网络请求失败，请稍后再试");
const QString kRequestSucceeded = QStringLiteral("数据请求成功");

// The reply's code, msg and data. A reply that could not be opened reads as code 0 without data.
struct ReplyReading
{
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
    return {code == 0, readMsg(object.value(QLatin1StringView("msg"))),
            object.value(QLatin1StringView("data"))};
}

template <typename Record>
std::optional<Record> readRecord(const QJsonValue &data)
{
    if (!data.isObject())
        return std::nullopt;
    return Record::fromJson(data.toObject());
}

// The common members, then the operation's own, which replace common ones of the same name.
QVariantMap requestWith(const QVariantMap &members)
{
    QVariantMap request = TSVQiniuManager::publicArgs();
    request.insert(members);
    return request;
}

void requestStatus(const QString &path, const QVariantMap &request,
                   TSVQiniuManager::StatusComplete complete)
{
    NetworkService::shareInstance().appRSAPost(
        path, request, [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(false, std::nullopt, kNetworkFailure);
            const ReplyReading reply = readReply(value);
            if (!reply.accepted)
                return complete(false, std::nullopt, reply.msg);
            const auto record = readRecord<StatusModel>(reply.data);
            complete(true, record, record ? record->message : QString());
        });
}

} // namespace

void TSVQiniuManager::getConfigData(const QString &machineText, StatusComplete complete)
{
    requestStatus(QStringLiteral("/getConfig.php"),
                  requestWith({{QStringLiteral("machineText"), machineText}}), std::move(complete));
}

void TSVQiniuManager::saveConfigData(const QVariantMap &parameters, StatusComplete complete)
{
    requestStatus(QStringLiteral("/setConfig.php"), requestWith(parameters), std::move(complete));
}

void TSVQiniuManager::checkUpdateDataComplete(SoftComplete complete)
{
    NetworkService::shareInstance().appRSAPost(
        QStringLiteral("/plumexInit.php"), publicArgs(),
        [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(false, std::nullopt, kNetworkFailure);
            const ReplyReading reply = readReply(value);
            if (!reply.accepted)
                return complete(false, std::nullopt, reply.msg);
            complete(true, readRecord<SoftModel>(reply.data), kRequestSucceeded);
        });
}

void TSVQiniuManager::deleteOneDay(const QVariantMap &parameters, DeleteComplete complete)
{
    NetworkService::shareInstance().appRSAPost(
        QStringLiteral("/deleteOneDay.php"), requestWith(parameters),
        [complete = std::move(complete)](bool delivered, const QJsonValue &value) {
            if (!complete)
                return;
            if (!delivered)
                return complete(false, kNetworkFailure);
            const ReplyReading reply = readReply(value);
            complete(reply.accepted, reply.msg);
        });
}

QVariantMap TSVQiniuManager::publicArgs()
{
#ifdef PLUMEX_VERSION
    const QString version = QStringLiteral(PLUMEX_VERSION);
#else
    const QString version;
#endif
    return {{QStringLiteral("timestamp"), getTimestampFromSystem()},
            {QStringLiteral("soft_version"), version}};
}

qint64 TSVQiniuManager::getTimestampFromSystem()
{
    // Whole seconds, cut toward zero (the clock is past 1970, so this is the floor).
    return QDateTime::currentSecsSinceEpoch();
}

QString TSVQiniuManager::getHardwareUUID()
{
    return machineIdentifier();
}
