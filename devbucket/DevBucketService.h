#pragma once

#include "FormUploadRoute.h"
#include "ManagementRoutes.h"
#include "MultipartV2Routes.h"
#include "ResumableV1Routes.h"
#include "ServiceContext.h"

#include "http/HttpServer.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <optional>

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
// request log, injected faults and latency, X-Reqid on every answer, Qiniu's reason phrases,
// JSON error bodies (those the HTTP layer answers on its own too), and the admin routes when
// enabled. Every body is streamed: uploads go to disk as they arrive.
class DevBucketService final : public http::Handler
{
public:
    DevBucketService(const DevBucketConfig &config, ObjectStore &store, UploadSessions &sessions,
                     TrafficControl &traffic);

    // Set before the server starts.
    void setBaseUrl(const QString &baseUrl) { m_context.baseUrl = baseUrl; }

    http::BodyMode bodyMode(const http::Request &request) const override;
    void serve(const http::Request &request, http::BodySource *body,
               http::Response &response) override;
    void refuse(const http::Request *request, http::Refusal refusal,
                http::Response &response) const override;

private:
    void dispatch(Exchange &exchange, const RouteMatch &route);
    void admin(Exchange &exchange, const QString &name);
    // X-Reqid, the reason phrase and the log line of an answer about to go out (status 0 for a
    // dropped connection).
    void finishAnswer(const std::string &method, const std::string &path,
                      http::Response &response) const;

    ServiceContext m_context;
    TrafficControl &m_traffic;
    FormUploadRoute m_form;
    ResumableV1Routes m_v1;
    MultipartV2Routes m_v2;
    ManagementRoutes m_management;
    DownloadRoute m_download;
    mutable std::atomic<quint64> m_requestCount{0};
    QByteArray m_reqIdPrefix;
};
