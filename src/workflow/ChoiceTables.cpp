#include "workflow/ChoiceTables.h"

#include "service/DeploymentSettings.h"
#include "upload/Regions.h"

QList<HtmlModel> htmlSelectRows()
{
    return {
        {QStringLiteral("模板一"), QStringLiteral("Resource1.bundle")},
        {QStringLiteral("模板二"), QStringLiteral("Resource2.bundle")},
        {QStringLiteral("模板三"), QStringLiteral("Resource3.bundle")},
        {QStringLiteral("模板四"), QStringLiteral("Resource4.bundle")},
    };
}

QList<HostModel> hostSelectRows()
{
    const DeploymentLoad deployment = DeploymentSettings::current();
    if (!deployment || deployment.settings->uploadHost.isEmpty())
        return hostSelectArray();
    const DeploymentSettings &settings = *deployment.settings;
    // Without a backup host of its own the deployment's one host serves both roles.
    return hostSelectArrayWithHosts(settings.uploadHost, settings.uploadBackupHost.isEmpty()
                                                             ? settings.uploadHost
                                                             : settings.uploadBackupHost);
}

QString templateResourceFolder(const HtmlModel &model)
{
    return QStringLiteral(":/") + model.fileName;
}
