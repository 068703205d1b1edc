#pragma once

#include "ManagementRoutes.h"
#include "ServiceContext.h"
#include "UploadRoutes.h"

#include <httplib.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <optional>

class HttpServer;
class TrafficControl;

// A request's route: its name (as faults and the request log use it) and the path pieces the
// handler needs.
struct RouteMatch
{
    QString name;
    QStringList args;
};

std::optional<RouteMatch> matchRoute(const QString &method, const QString &path);

// Routes every request of the HTTP server to its handler, with what all routes share: the
// request log, injected faults and latency, X-Reqid on every answer, JSON error bodies, and
// the admin routes when enabled.
class DevBucketService
{
public:
    DevBucketService(const DevBucketConfig &config, ObjectStore &store, UploadSessions &sessions,
                     TrafficControl &traffic);

    void setBaseUrl(const QString &baseUrl) { m_context.baseUrl = baseUrl; }
    void install(HttpServer &server);

private:
    void serve(const httplib::Request &request, httplib::Response &response,
               const httplib::ContentReader *reader);
    void dispatch(Exchange &exchange, const RouteMatch &route);
    void admin(Exchange &exchange, const QString &name);
    void logAnswer(const httplib::Request &request, const httplib::Response &response);

    ServiceContext m_context;
    TrafficControl &m_traffic;
    UploadRoutes m_upload;
    ManagementRoutes m_management;
    DownloadRoute m_download;
    std::atomic<quint64> m_requestCount{0};
    QByteArray m_reqIdPrefix;
};
