#include "ServiceOperations.h"

#include "ServerLog.h"
#include "VersionOrder.h"
#include "protocol/QiniuAuth.h"

#include <QDateTime>
#include <QLocale>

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

// A member as text: texts as they are, numbers in decimal, anything else empty.
QString text(const QJsonObject &request, QLatin1StringView member)
{
    const QJsonValue value = request.value(member);
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const qint64 whole = value.toInteger();
        return static_cast<double>(whole) == value.toDouble()
                   ? QString::number(whole)
                   : QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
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
    const QString machine = text(request, QLatin1StringView("machineText"));
    if (machine.isEmpty())
        return refusal(kMissingInput, QStringLiteral("缺少机器标识"));

    const StoreLookup lookup = m_store.find(machine);
    switch (lookup.status) {
    case StoreLookup::Status::Failed:
        qCWarning(lcServer) << "getConfig" << shortMachine(machine) << "failed:" << lookup.error;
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
    MachineConfig config;
    config.machine = text(request, QLatin1StringView("machineText"));
    if (config.machine.isEmpty())
        return refusal(kMissingInput, QStringLiteral("缺少机器标识"));
    config.accessKey = text(request, QLatin1StringView("qiniu_access_key"));
    config.secretKey = text(request, QLatin1StringView("qiniu_secret_key"));
    config.bucket = text(request, QLatin1StringView("qiniu_bucket_name"));
    config.baseUrl = text(request, QLatin1StringView("qiniu_base_url"));
    config.httpsUrl = text(request, QLatin1StringView("qiniu_https_url"));

    const StoreResult saved = m_store.save(config);
    if (!saved.ok) {
        qCWarning(lcServer) << "setConfig" << shortMachine(config.machine)
                            << "failed:" << saved.error;
        return refusal(kServiceFailure, QStringLiteral("配置保存失败，请稍后再试"));
    }
    qCInfo(lcServer) << "settings saved for" << shortMachine(config.machine);
    return success({{QStringLiteral("message"), QStringLiteral("配置保存成功")}});
}

QJsonObject ServiceOperations::plumexInit(const QJsonObject &request) const
{
    const UpdateNotice &update = m_settings.update;
    QJsonObject data{{QStringLiteral("contactMessage"), update.contact}};
    const QString version = text(request, QLatin1StringView("soft_version"));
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
    const CleanupAccount account{text(request, QLatin1StringView("ak")),
                                 text(request, QLatin1StringView("sk")).toUtf8(),
                                 text(request, QLatin1StringView("bucket"))};
    if (account.accessKey.isEmpty() || account.secretKey.isEmpty() || account.bucket.isEmpty())
        return refusal(kMissingInput, QStringLiteral("缺少存储空间或密钥，无法清理"));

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
