#include "ServiceOperations.h"

#include "ServerLog.h"
#include "VersionOrder.h"
#include "protocol/QiniuAuth.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <optional>
#include <utility>

namespace {

// Refusal codes: 1 the request lacks what the operation needs, 2 the service failed.
constexpr int kMissingInput = 1;
constexpr int kServiceFailure = 2;

QJsonObject success(const QJsonObject &data)
{
    return {{QStringLiteral("code"), 0},
            {QStringLiteral("msg"), QString()},
            {QStringLiteral("data"), data}};
}

QJsonObject refusal(int code, const QString &message)
{
    return {{QStringLiteral("code"), code},
            {QStringLiteral("msg"), message},
            {QStringLiteral("data"), QJsonObject()}};
}

// Refusal messages for requests without what the operation needs.
const QString kNoMachine = QStringLiteral("缺少机器标识");
const QString kBadSettings = QStringLiteral("配置项缺失或格式有误，请检查后再保存");
const QString kNoCleanupAccount = QStringLiteral("缺少存储空间或密钥，无法清理");
const QString kBadRequest = QStringLiteral("请求参数格式有误");

enum class Presence
{
    Required, // absent: the request is refused
    Optional, // absent: the empty text
};

// A text member. Texts as they are and numbers in decimal (the client's records read numbers
// the same way); an object, array, true/false, null, or a text holding U+0000 (which no
// database column keeps) is the wrong type. None when the member is of the wrong type, or
// required and absent.
std::optional<QString> textMember(const QJsonObject &request, QLatin1StringView member,
                                  Presence presence)
{
    const QJsonValue value = request.value(member);
    if (value.isUndefined()) {
        if (presence == Presence::Required)
            return std::nullopt;
        return QStringLiteral("");
    }
    if (value.isString()) {
        const QString text = value.toString();
        if (text.contains(QChar(u'\0')))
            return std::nullopt;
        return text.isNull() ? QStringLiteral("") : text;
    }
    if (value.isDouble()) {
        const qint64 whole = value.toInteger();
        return static_cast<double>(whole) == value.toDouble()
                   ? QString::number(whole)
                   : QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    return std::nullopt;
}

// The members every request may carry: "timestamp", an integer (a whole JSON number, or a text
// holding one), and "soft_version", a text. Both optional. Empty when they are well formed, else
// the name of the first one at fault.
QString faultyCommonMember(const QJsonObject &request)
{
    const QJsonValue timestamp = request.value(QLatin1StringView("timestamp"));
    bool whole = true;
    if (timestamp.isDouble())
        whole = static_cast<double>(timestamp.toInteger()) == timestamp.toDouble();
    else if (timestamp.isString())
        timestamp.toString().trimmed().toLongLong(&whole);
    else
        whole = timestamp.isUndefined();
    if (!whole)
        return QStringLiteral("timestamp");
    if (!textMember(request, QLatin1StringView("soft_version"), Presence::Optional))
        return QStringLiteral("soft_version");
    return {};
}

// Scoped to the bucket and insert-only for every kind of upload (a resumable upload with a
// bucket scope would otherwise replace an object): a page set never overwrites an object with
// other content, while an upload of identical content (a retry) is still accepted.
QString uploadToken(const MachineConfig &config, qint64 deadline)
{
    if (config.accessKey.isEmpty() || config.secretKey.isEmpty() || config.bucket.isEmpty())
        return {};
    QiniuPutPolicy policy;
    policy.scope = config.bucket;
    policy.insertOnly = true;
    policy.deadline = deadline;
    return makeUploadToken(config.accessKey, config.secretKey.toUtf8(), policy.toJson());
}

} // namespace

ServiceOperations::ServiceOperations(const ServerSettings &settings, const ConfigStore &store,
                                     const BucketCleaner &cleaner)
    : m_settings(settings)
    , m_store(store)
    , m_cleaner(cleaner)
{
}

QJsonObject ServiceOperations::getConfig(const QJsonObject &request) const
{
    const auto machine = textMember(request, QLatin1StringView("machineText"), Presence::Required);
    if (!machine || machine->isEmpty())
        return refusal(kMissingInput, kNoMachine);
    if (const QString fault = faultyCommonMember(request); !fault.isEmpty()) {
        qCInfo(lcServer).noquote()
            << "getConfig" << shortMachine(*machine) << "refused:" << fault << "is not of its type";
        return refusal(kMissingInput, kBadRequest);
    }

    const StoreLookup lookup = m_store.find(*machine);
    switch (lookup.status) {
    case StoreLookup::Status::Failed:
        qCWarning(lcServer).noquote()
            << "getConfig" << shortMachine(*machine) << "failed:" << lookup.error;
        return refusal(kServiceFailure, QStringLiteral("配置读取失败，请稍后再试"));
    case StoreLookup::Status::NotFound:
        return success({{QStringLiteral("message"), QStringLiteral("尚未配置，请先填写七牛云配置")},
                        {QStringLiteral("config"), QJsonObject()}});
    case StoreLookup::Status::Found:
        break;
    }

    const MachineConfig &config = lookup.config;
    const qint64 deadline = QDateTime::currentSecsSinceEpoch() + m_settings.tokenLifetimeSeconds;
    const QJsonObject stored{
        {QStringLiteral("machine"), config.machine},
        {QStringLiteral("qiniu_access_key"), config.accessKey},
        {QStringLiteral("qiniu_secret_key"), config.secretKey},
        {QStringLiteral("qiniu_bucket_name"), config.bucket},
        {QStringLiteral("qiniu_base_url"), config.baseUrl},
        {QStringLiteral("qiniu_https_url"), config.httpsUrl},
        {QStringLiteral("is_close_delete"), config.closeDelete},
        {QStringLiteral("qiniuUpToken"), uploadToken(config, deadline)},
    };
    return success({{QStringLiteral("message"), QStringLiteral("获取配置成功")},
                    {QStringLiteral("config"), stored}});
}

QJsonObject ServiceOperations::setConfig(const QJsonObject &request) const
{
    const auto machine = textMember(request, QLatin1StringView("machineText"), Presence::Required);
    if (!machine || machine->isEmpty())
        return refusal(kMissingInput, kNoMachine);

    // The configuration window always sends the first four, empty or not; the https address
    // may be left out.
    const std::pair<QLatin1StringView, Presence> members[] = {
        {QLatin1StringView("qiniu_access_key"), Presence::Required},
        {QLatin1StringView("qiniu_secret_key"), Presence::Required},
        {QLatin1StringView("qiniu_bucket_name"), Presence::Required},
        {QLatin1StringView("qiniu_base_url"), Presence::Required},
        {QLatin1StringView("qiniu_https_url"), Presence::Optional},
    };
    QStringList values;
    for (const auto &[member, presence] : members) {
        const auto value = textMember(request, member, presence);
        if (!value) {
            qCInfo(lcServer).noquote() << "setConfig" << shortMachine(*machine)
                                       << "refused:" << member << "is missing or not a text";
            return refusal(kMissingInput, kBadSettings);
        }
        values.append(*value);
    }
    if (const QString fault = faultyCommonMember(request); !fault.isEmpty()) {
        qCInfo(lcServer).noquote()
            << "setConfig" << shortMachine(*machine) << "refused:" << fault << "is not of its type";
        return refusal(kMissingInput, kBadRequest);
    }

    MachineConfig config;
    config.machine = *machine;
    config.accessKey = values.at(0);
    config.secretKey = values.at(1);
    config.bucket = values.at(2);
    config.baseUrl = values.at(3);
    config.httpsUrl = values.at(4);
    const StoreResult saved = m_store.save(config);
    if (!saved.ok) {
        qCWarning(lcServer).noquote()
            << "setConfig" << shortMachine(config.machine) << "failed:" << saved.error;
        return refusal(kServiceFailure, QStringLiteral("配置保存失败，请稍后再试"));
    }
    qCInfo(lcServer).noquote() << "settings saved for" << shortMachine(config.machine);
    return success({{QStringLiteral("message"), QStringLiteral("配置保存成功")}});
}

QJsonObject ServiceOperations::plumexInit(const QJsonObject &request) const
{
    if (const QString fault = faultyCommonMember(request); !fault.isEmpty()) {
        qCInfo(lcServer).noquote() << "plumexInit refused:" << fault << "is not of its type";
        return refusal(kMissingInput, kBadRequest);
    }
    const UpdateNotice &update = m_settings.update;
    QJsonObject data{{QStringLiteral("contactMessage"), update.contact}};
    // Absent: the empty text, which counts as older than any release.
    const QString version =
        *textMember(request, QLatin1StringView("soft_version"), Presence::Optional);
    if (isOlderVersion(version, update.latestVersion)) {
        data.insert(QStringLiteral("status"), QStringLiteral("0"));
        data.insert(QStringLiteral("newVersion"), update.latestVersion);
        data.insert(QStringLiteral("newVersionMsg"), update.notes);
        data.insert(QStringLiteral("newVersionUrl"), update.downloadUrl);
    } else {
        data.insert(QStringLiteral("status"), QStringLiteral("1"));
    }
    return success(data);
}

QJsonObject ServiceOperations::deleteOneDay(const QJsonObject &request) const
{
    const auto accessKey = textMember(request, QLatin1StringView("ak"), Presence::Required);
    const auto secretKey = textMember(request, QLatin1StringView("sk"), Presence::Required);
    const auto bucket = textMember(request, QLatin1StringView("bucket"), Presence::Required);
    if (!accessKey || !secretKey || !bucket || accessKey->isEmpty() || secretKey->isEmpty() ||
        bucket->isEmpty())
        return refusal(kMissingInput, kNoCleanupAccount);
    if (const QString fault = faultyCommonMember(request); !fault.isEmpty()) {
        qCInfo(lcServer).noquote() << "deleteOneDay refused:" << fault << "is not of its type";
        return refusal(kMissingInput, kBadRequest);
    }

    const CleanupAccount account{*accessKey, secretKey->toUtf8(), *bucket};
    const CleanupOutcome outcome = m_cleaner.run(account, QDateTime::currentSecsSinceEpoch());
    qCInfo(lcServer).noquote() << "clean-up of bucket" << account.bucket << "deleted"
                               << outcome.deleted << (outcome.ok ? "objects" : "objects, then:")
                               << (outcome.ok ? QString() : outcome.message);
    if (!outcome.ok)
        return refusal(kServiceFailure, outcome.message);
    return {{QStringLiteral("code"), 0},
            {QStringLiteral("msg"), outcome.message},
            {QStringLiteral("data"), QJsonObject()}};
}
