#include "HttpFrontEnd.h"

#include "FormFields.h"
#include "InstallManifest.h"
#include "ServerLog.h"
#include "protocol/Envelope.h"

#include <QJsonDocument>
#include <atomic>
#include <chrono>
#include <exception>
#include <httplib.h>

namespace {

// Every envelope fault gets this one answer, so a prober learns nothing about which step failed.
constexpr int kRefusalStatus = 400;
constexpr char kRefusalBody[] = "{\"error\":\"invalid request\"}";
constexpr char kFailureBody[] = "{\"error\":\"internal error\"}";
constexpr char kJsonType[] = "application/json";

constexpr int kKeepAliveSeconds = 5;
constexpr int kKeepAliveRequests = 1000;
constexpr int kTransferTimeoutSeconds = 10;

void refuse(httplib::Response &response)
{
    response.status = kRefusalStatus;
    response.set_content(kRefusalBody, kJsonType);
}

bool isOperationPath(const std::string &path)
{
    return path.rfind("/api/", 0) == 0;
}

QString fromUtf8(const std::optional<QByteArray> &bytes)
{
    return bytes ? QString::fromUtf8(*bytes) : QString();
}

// Runs a handler; anything it throws becomes a 500, never a dead worker thread.
template <typename Handler>
void guarded(httplib::Response &response, const char *route, Handler &&handler)
{
    try {
        handler();
    } catch (const std::exception &failure) {
        qCCritical(lcServer) << route << "failed:" << failure.what();
        response.status = 500;
        response.set_content(kFailureBody, kJsonType);
    } catch (...) {
        qCCritical(lcServer) << route << "failed with an unknown exception";
        response.status = 500;
        response.set_content(kFailureBody, kJsonType);
    }
}

} // namespace

HttpFrontEnd::HttpFrontEnd(const ServerSettings &settings, const ServiceOperations &operations,
                           const RsaPrivateKey &serviceKey, const RsaPublicKey &replyKey)
    : m_settings(settings)
    , m_operations(operations)
    , m_serviceKey(serviceKey)
    , m_replyKey(replyKey)
{
}

HttpFrontEnd::~HttpFrontEnd()
{
    stop();
}

std::unique_ptr<httplib::Server> HttpFrontEnd::makeServer(bool https, QString *error) const
{
    std::unique_ptr<httplib::Server> server;
    if (https) {
        auto secure = std::make_unique<httplib::SSLServer>(
            m_settings.tls->certificateFile.toLocal8Bit().constData(),
            m_settings.tls->keyFile.toLocal8Bit().constData());
        if (!secure->is_valid()) {
            *error = QStringLiteral("cannot use the TLS certificate %1 with the key %2")
                         .arg(m_settings.tls->certificateFile, m_settings.tls->keyFile);
            return nullptr;
        }
        server = std::move(secure);
    } else {
        server = std::make_unique<httplib::Server>();
    }

    const auto threads = static_cast<size_t>(m_settings.workerThreads);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_payload_max_length(static_cast<size_t>(m_settings.maxRequestBytes));
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_read_timeout(kTransferTimeoutSeconds, 0);
    server->set_write_timeout(kTransferTimeoutSeconds, 0);
    server->set_tcp_nodelay(true);

    const std::pair<const char *, Operation> operations[] = {
        {"/api/getConfig.php", &ServiceOperations::getConfig},
        {"/api/setConfig.php", &ServiceOperations::setConfig},
        {"/api/plumexInit.php", &ServiceOperations::plumexInit},
        {"/api/deleteOneDay.php", &ServiceOperations::deleteOneDay},
    };
    for (const auto &[path, operation] : operations) {
        server->Post(path, [this, operation = operation](const httplib::Request &request,
                                                         httplib::Response &response,
                                                         const httplib::ContentReader &reader) {
            serveOperation(request, reader, response, operation);
        });
    }
    server->Get("/plist/install.php",
                [this](const httplib::Request &request, httplib::Response &response) {
                    serveManifest(request, response);
                });
    // The library answers a body over the declared-length limit (413) or a malformed request
    // (400) on its own; under /api that is an envelope fault like any other.
    server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &request, httplib::Response &response) {
            if (!response.body.empty() || !isOperationPath(request.path) ||
                (response.status != 400 && response.status != 413))
                return httplib::Server::HandlerResponse::Unhandled;
            refuse(response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    return server;
}

bool HttpFrontEnd::bind(QStringList *addresses, QString *error)
{
    struct Listener
    {
        ListenAddress address;
        bool https;
    };
    std::vector<Listener> listeners{{m_settings.listen, m_settings.tls && !m_settings.tlsListen}};
    if (m_settings.tlsListen)
        listeners.push_back({*m_settings.tlsListen, true});

    for (const Listener &listener : listeners) {
        auto server = makeServer(listener.https, error);
        if (!server)
            return false;
        const std::string host = listener.address.host.toStdString();
        int port = listener.address.port;
        if (port == 0)
            port = server->bind_to_any_port(host);
        else if (!server->bind_to_port(host, port))
            port = -1;
        if (port <= 0) {
            *error = QStringLiteral("cannot listen on %1:%2")
                         .arg(listener.address.host)
                         .arg(listener.address.port);
            return false;
        }
        QString shownHost = listener.address.host;
        if (shownHost.contains(u':'))
            shownHost = u'[' + shownHost + u']';
        addresses->append(
            QStringLiteral("%1://%2:%3")
                .arg(listener.https ? QStringLiteral("https") : QStringLiteral("http"), shownHost)
                .arg(port));
        m_servers.push_back(std::move(server));
    }
    return true;
}

void HttpFrontEnd::start()
{
    for (const auto &server : m_servers) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        m_threads.emplace_back([raw = server.get(), finished] {
            raw->listen_after_bind();
            *finished = true;
        });
        // The library ignores stop() until its loop runs; wait for it, so a stop signal that
        // comes at once is not lost.
        while (!server->is_running() && !*finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpFrontEnd::stop()
{
    for (const auto &server : m_servers)
        server->stop();
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
    m_servers.clear();
}

std::optional<std::string> HttpFrontEnd::readBody(const httplib::Request &request,
                                                  const httplib::ContentReader &reader) const
{
    // A form body only; a multipart one is no envelope and is not even read.
    if (request.is_multipart_form_data())
        return std::nullopt;
    // The library caps bodies of a declared length, but reads chunked ones and ones without a
    // length to the end: the cap is kept here, while reading.
    const auto limit = static_cast<size_t>(m_settings.maxRequestBytes);
    std::string body;
    bool withinLimit = true;
    const bool read = reader([&](const char *data, size_t length) {
        withinLimit = body.size() + length <= limit;
        if (withinLimit)
            body.append(data, length);
        return withinLimit;
    });
    if (!read || !withinLimit)
        return std::nullopt;
    return body;
}

std::optional<QJsonObject> HttpFrontEnd::openRequest(const std::string &body) const
{
    const auto data = formField(body, "data", PlusSign::IsSpace);
    if (!data || data->isEmpty())
        return std::nullopt;
    const auto plain = openEnvelope(QString::fromLatin1(*data), m_serviceKey);
    if (!plain)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

void HttpFrontEnd::serveOperation(const httplib::Request &request,
                                  const httplib::ContentReader &reader, httplib::Response &response,
                                  Operation operation) const
{
    guarded(response, request.path.c_str(), [&] {
        const auto body = readBody(request, reader);
        const auto parameters = body ? openRequest(*body) : std::nullopt;
        if (!parameters) {
            qCInfo(lcServer).noquote()
                << "refused a request to" << QString::fromStdString(request.path) << "from"
                << QString::fromStdString(request.remote_addr);
            refuse(response);
            // What is left of an unread body must not be taken for the next request.
            if (!body)
                response.set_header("Connection", "close");
            return;
        }
        const QJsonObject reply = (m_operations.*operation)(*parameters);
        const auto sealed =
            sealEnvelope(QJsonDocument(reply).toJson(QJsonDocument::Compact), m_replyKey);
        if (!sealed) {
            qCCritical(lcServer) << "cannot seal a reply with the reply key";
            response.status = 500;
            response.set_content(kFailureBody, kJsonType);
            return;
        }
        const QJsonObject answer{{QStringLiteral("data"), *sealed}};
        response.set_content(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
                             kJsonType);
    });
}

void HttpFrontEnd::serveManifest(const httplib::Request &request, httplib::Response &response) const
{
    guarded(response, "install manifest", [&] {
        const std::string &target = request.target;
        const size_t question = target.find('?');
        const QByteArrayView query = question == std::string::npos
                                         ? QByteArrayView()
                                         : QByteArrayView(target).sliced(question + 1);
        const auto field = [&](const char *name) {
            return fromUtf8(formField(query, name, PlusSign::IsPlus));
        };
        const InstallRequest install{field("ipaTitle"), field("ipaBundleId"), field("ipaVersion"),
                                     field("ipaAddress"), field("sign")};
        if (!hasValidSign(install, m_settings.installSignSuffix)) {
            response.status = 403;
            response.set_content("forbidden\n", "text/plain");
            return;
        }
        const QByteArray manifest = installManifestXml(install);
        response.set_content(manifest.constData(), static_cast<size_t>(manifest.size()),
                             "text/xml; charset=utf-8");
    });
}
