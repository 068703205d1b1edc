/*
 * Opens a service client from the deployment settings that a file or the search path yields, and
 * words service failures for the command line: refusals carry the service's message, and transport
 * failures add the address that was tried.
 */
#include "cli/ServiceAccess.h"

#include "service/DeploymentSettings.h"

namespace ServiceAccess {

ServiceOpening openService(const QString &settingsFile)
{
    const DeploymentLoad load = DeploymentSettings::load(settingsFile);
    if (!load)
        return {nullptr, load.error};
    return {std::make_unique<ServiceClient>(*load.settings), QString()};
}

QString failureText(const ServiceClient &service, ServiceReason reason, const QString &message,
                    const QString &operationPath)
{
    if (reason != ServiceReason::Transport)
        return message.isEmpty() ? QStringLiteral("the service refused the request") : message;
    // The operation path is joined to the base URL as it stands, with no separator added between
    // them.
    return QStringLiteral("%1 (%2)").arg(message,
                                         service.deployment().serviceBaseUrl + operationPath);
}

QString notConfiguredText(const QString &machine)
{
    return QStringLiteral("the service keeps no storage settings for this machine (%1); store "
                          "them with: plumex-cli config set --access-key AK --secret-key-file FILE "
                          "--bucket BUCKET --base-url URL")
        .arg(machine);
}

} // namespace ServiceAccess
