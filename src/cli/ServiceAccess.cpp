#include "cli/ServiceAccess.h"

#include "service/DeploymentSettings.h"

namespace ServiceAccess {

namespace {

const QString kTransportFailure = QStringLiteral("网络请求失败，请稍后再试");

} // namespace

QString useDeployment(const QString &settingsFile)
{
    const DeploymentLoad load = DeploymentSettings::load(settingsFile);
    if (!load)
        return load.error;
    DeploymentSettings::setCurrent(load);
    return {};
}

QString failureText(const QString &message, const QString &operationPath)
{
    if (message != kTransportFailure)
        return message.isEmpty() ? QStringLiteral("the service refused the request") : message;
    const DeploymentLoad deployment = DeploymentSettings::current();
    const QString address =
        deployment ? deployment.settings->serviceBaseUrl + operationPath : operationPath;
    return QStringLiteral("%1 (%2)").arg(message, address);
}

bool hasStorageSettings(const ConfigModel &config)
{
    return config.qiniu_access_key.size() > 4;
}

QString notConfiguredText(const QString &machine)
{
    return QStringLiteral("the service keeps no storage settings for this machine (%1); store "
                          "them with: plumex-cli config set --access-key AK --secret-key-file FILE "
                          "--bucket BUCKET --base-url URL")
        .arg(machine);
}

} // namespace ServiceAccess
