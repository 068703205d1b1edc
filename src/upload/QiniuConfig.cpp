#include "upload/QiniuConfig.h"

#include "service/TSVQiniuManager.h"

namespace {

QiniuUploadAddress addressOf(const QString &host, const QStringList &ips)
{
    if (host.isEmpty())
        return {QUrl(), ips};
    return {QUrl(QStringLiteral("http://") + host, QUrl::StrictMode), ips};
}

} // namespace

QiniuZone QiniuZone::fromHostModel(const HostModel &model)
{
    QStringList ips;
    for (const QString &ip : {model.ip1, model.ip2}) {
        if (ip.isEmpty())
            break;
        ips.append(ip);
    }
    return {addressOf(model.host, ips), addressOf(model.backupHost, ips)};
}

QiniuZone QiniuZone::newZone0()
{
    const std::optional<HostModel> &model = TSVQiniuManager::shareManager().hostModel();
    return model ? fromHostModel(*model) : QiniuZone{};
}

QiniuConfig QiniuConfig::defaultConfig()
{
    QiniuConfig config;
    config.zone = QiniuZone::newZone0();
    return config;
}
