/*
 * Supplies the fixed rows of the template and region pop-ups, and maps a template row to its
 * folder among the embedded resources.
 */
#include "workflow/ChoiceTables.h"

#include "upload/Regions.h"

QList<HtmlModel> htmlSelectRows()
{
    return {
        {QStringLiteral("模板一"), QStringLiteral("light-card")},
        {QStringLiteral("模板二"), QStringLiteral("dark")},
        {QStringLiteral("模板三"), QStringLiteral("brand-hero")},
        {QStringLiteral("模板四"), QStringLiteral("minimal")},
    };
}

QList<HostModel> hostSelectRows(const QString &uploadHost, const QString &uploadBackupHost)
{
    if (uploadHost.isEmpty())
        return hostSelectArray();
    // A deployment host with no backup is passed twice, so the backup slot is never empty.
    return hostSelectArrayWithHosts(uploadHost,
                                    uploadBackupHost.isEmpty() ? uploadHost : uploadBackupHost);
}

QString templateResourceFolder(const HtmlModel &model)
{
    return QStringLiteral(":/templates/") + model.fileName;
}
