#include "workflow/ChoiceTables.h"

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

QList<HostModel> hostSelectRows(const QString &uploadHost, const QString &uploadBackupHost)
{
    if (uploadHost.isEmpty())
        return hostSelectArray();
    return hostSelectArrayWithHosts(uploadHost,
                                    uploadBackupHost.isEmpty() ? uploadHost : uploadBackupHost);
}

QString templateResourceFolder(const HtmlModel &model)
{
    return QStringLiteral(":/") + model.fileName;
}
