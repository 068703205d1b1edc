#pragma once

#include "ServerSettings.h"
#include "ServiceOperations.h"
#include "protocol/RsaKey.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

// The service's HTTP side: the envelope operations under /api and the install manifests under
// /plist, on plain http and, when the settings give a certificate, on https. Requests are
// served in parallel by each listener's pool of worker threads.
class HttpFrontEnd
{
public:
    HttpFrontEnd(const ServerSettings &settings, const ServiceOperations &operations,
                 const RsaPrivateKey &serviceKey, const RsaPublicKey &replyKey);
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd &) = delete;
    HttpFrontEnd &operator=(const HttpFrontEnd &) = delete;

    // Binds every listener. On success gives their addresses ("http://127.0.0.1:9200") in
    // the order the settings name them; nothing is served before start().
    bool bind(QStringList *addresses, QString *error);
    // Serves; returns once every listener runs, so that stop() reaches it.
    void start();
    // Stops listening, finishes the requests under way and joins the threads.
    void stop();

private:
    using Operation = QJsonObject (ServiceOperations::*)(const QJsonObject &) const;

    std::unique_ptr<httplib::Server> makeServer(bool https, QString *error) const;
    void serveOperation(const httplib::Request &request, const httplib::ContentReader &reader,
                        httplib::Response &response, Operation operation) const;
    void serveManifest(const httplib::Request &request, httplib::Response &response) const;
    // The form body, read up to the size limit; none past it.
    std::optional<std::string> readBody(const httplib::Request &request,
                                        const httplib::ContentReader &reader) const;
    // The request object inside the envelope, or none for any fault at all.
    std::optional<QJsonObject> openRequest(const std::string &body) const;

    const ServerSettings &m_settings;
    const ServiceOperations &m_operations;
    const RsaPrivateKey &m_serviceKey;
    const RsaPublicKey &m_replyKey;
    std::vector<std::unique_ptr<httplib::Server>> m_servers;
    std::vector<std::thread> m_threads;
};
