/*
 * Works out the base URL for follow-up requests, taking the request's Host header only when the
 * server listens on a wildcard address.
 */
#include "ServiceContext.h"

#include "Exchange.h"

QString ServiceContext::publicBaseUrl(const Exchange &exchange) const
{
    const QString &host = config.listenHost;
    const bool everyInterface =
        host == QLatin1StringView("0.0.0.0") || host == QLatin1StringView("::");
    const QByteArray requestHost = exchange.header("Host");
    if (everyInterface && !requestHost.isEmpty())
        return QStringLiteral("http://") + QString::fromLatin1(requestHost);
    return baseUrl;
}
