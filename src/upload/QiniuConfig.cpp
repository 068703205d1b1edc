/*
 * Builds a zone's two upload addresses from a region's host record, optionally replacing its hosts
 * with deployment-wide ones.
 */
#include "upload/QiniuConfig.h"

namespace {

QiniuUploadAddress addressOf(const QString &host, const QStringList &ips)
{
    // An empty host gives an empty, invalid URL, which isUsable() rejects.
    if (host.isEmpty())
        return {QUrl(), ips};
    return {QUrl(QStringLiteral("http://") + host, QUrl::StrictMode), ips};
}

} // namespace

QiniuZone QiniuZone::fromHostModel(const HostModel &model)
{
    QStringList ips;
    // Stops at the first empty entry, so when ip1 is empty, ip2 is dropped even if set.
    for (const QString &ip : {model.ip1, model.ip2}) {
        if (ip.isEmpty())
            break;
        ips.append(ip);
    }
    return {addressOf(model.host, ips), addressOf(model.backupHost, ips)};
}

QiniuZone zoneFor(const HostModel &model, const QString &uploadHost,
                  const QString &uploadBackupHost)
{
    if (uploadHost.isEmpty())
        return QiniuZone::fromHostModel(model);
    HostModel overridden = model;
    overridden.host = uploadHost;
    overridden.backupHost = uploadBackupHost.isEmpty() ? uploadHost : uploadBackupHost;
    overridden.ip1.clear();
    overridden.ip2.clear();
    return QiniuZone::fromHostModel(overridden);
}
