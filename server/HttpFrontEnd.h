#pragma once

#include "ConfigStore.h"
#include "ServerSettings.h"
#include "ServiceMetrics.h"
#include "ServiceOperations.h"
#include "protocol/RsaKey.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>

namespace http {
class Server;
struct Request;
struct Response;
enum class Refusal;
} // namespace http

// The service's HTTP side: the envelope operations under /api, the install manifests under
// /plist, and /healthz and /metrics for the operator, on plain http and, when the settings give a
// certificate, on https. Connections are kept by a few I/O threads; a request reaches a worker
// only once it is complete, within the request deadline. Keeps nothing that matters between
// requests: the only state is the per-process metrics.
class HttpFrontEnd
{
public:
    HttpFrontEnd(const ServerSettings &settings, const ConfigStore &store,
                 const ServiceOperations &operations, const RsaPrivateKey &serviceKey,
                 const RsaPublicKey &replyKey);
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd &) = delete;
    HttpFrontEnd &operator=(const HttpFrontEnd &) = delete;

    // Binds every listener. On success gives their addresses ("http://127.0.0.1:9200") in
    // the order the settings name them; nothing is served before start().
    bool bind(QStringList *addresses, QString *error);
    // Serves; returns at once.
    void start();
    // Stops listening, finishes the requests under way and joins the threads.
    void stop();

private:
    class Routes;
    using Operation = QJsonObject (ServiceOperations::*)(const QJsonObject &) const;

    // On a worker, with the whole request in.
    void serve(const http::Request &request, http::Response &response);
    // On an I/O thread: the answer to a request the HTTP layer turns down on its own.
    void refuse(const http::Request *request, http::Refusal refusal, http::Response &response);

    ServiceMetrics::Outcome serveOperation(const http::Request &request, http::Response &response,
                                           Operation operation) const;
    ServiceMetrics::Outcome serveManifest(const http::Request &request,
                                          http::Response &response) const;
    void serveHealth(http::Response &response) const;
    void serveMetrics(http::Response &response) const;
    // The request object inside the envelope, or none for any fault at all.
    std::optional<QJsonObject> openRequest(const std::string &body) const;

    const ServerSettings &m_settings;
    const ConfigStore &m_store;
    const ServiceOperations &m_operations;
    const RsaPrivateKey &m_serviceKey;
    const RsaPublicKey &m_replyKey;
    ServiceMetrics m_metrics;
    std::unique_ptr<Routes> m_routes;
    std::unique_ptr<http::Server> m_server; // after m_routes: it goes first
};
