#include "workflow/RunSettings.h"

#include <QStandardPaths>
#include <QUrl>

namespace {

// The bucket's public address as the client asks for an object there (base + "/" + key): the
// storage settings' base address, which page addresses continue with the key directly, less
// its closing "/". None when that is no http(s) address ending in "/".
QUrl downloadBaseOf(const QString &baseUrl)
{
    if (!baseUrl.endsWith(u'/'))
        return {};
    const QUrl base(baseUrl.chopped(1), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    if (!base.isValid() || base.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    return base;
}

} // namespace

void RunSettings::setStorage(const StorageSettings &settings)
{
    storage = settings;
    upload.downloadBase = downloadBaseOf(settings.baseUrl);
}

PreflightContext preflightContextOf(const RunSettings &run)
{
    PreflightContext context;
    context.addressesKnown = true;
    context.httpsDomain = run.storage.httpsUrl;
    context.installServiceBaseUrl = run.installServiceBaseUrl;
    context.iosMinimumOsFloor = run.iosMinimumOsFloor;
    context.androidMinSdkFloor = run.androidMinSdkFloor;
    return context;
}

QString uploadCheckpointFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/plumex/uploads");
}
