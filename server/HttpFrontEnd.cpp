/*
 * Routes each complete HTTP request to one of four envelope operations, the install manifest, a
 * health check or a metrics dump, and shapes the layer's own refusals. Routes is the http::Handler
 * the server calls: it forwards to serve() on a worker and to refuse() on an I/O thread. bind()
 * builds the server from the settings with one listener per configured address, and it must run
 * before start(). The destructor runs stop() again. Envelope calls open the form field "data" with
 * the service key, run the matching ServiceOperations member and seal the reply with the reply
 * key. Envelope and manifest calls are timed and counted in m_metrics.
 */
#include "HttpFrontEnd.h"

#include "FormFields.h"
#include "InstallManifest.h"
#include "ServerLog.h"
#include "http/HttpServer.h"
#include "protocol/Envelope.h"

#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

namespace {

// Every envelope fault gets this one answer, so a prober learns nothing about which step failed.
constexpr int kRefusalStatus = 400;
// The same body goes out for every envelope fault: a missing data field, an envelope that does not
// open, a payload that is not a JSON object, or a layer refusal under /api.
constexpr char kRefusalBody[] = "{\"error\":\"invalid request\"}";
constexpr char kFailureBody[] = "{\"error\":\"internal error\"}";
constexpr char kJsonType[] = "application/json";
constexpr char kTextType[] = "text/plain";
constexpr char kMetricsType[] = "text/plain; version=0.0.4";
constexpr char kManifestPath[] = "/plist/install.php";

constexpr std::size_t kRequestsPerConnection = 1000;

using Clock = std::chrono::steady_clock;
using Outcome = ServiceMetrics::Outcome;
using OperationCall = QJsonObject (ServiceOperations::*)(const QJsonObject &) const;

// One POST path under /api, the ServiceOperations member that answers it, and the metric slot its
// outcome is recorded under.
struct EnvelopeRoute
{
    std::string_view path;
    OperationCall call;
    ServiceMetrics::Operation metric;
};

constexpr EnvelopeRoute kEnvelopeRoutes[] = {
    {"/api/getConfig.php", &ServiceOperations::getConfig, ServiceMetrics::Operation::GetConfig},
    {"/api/setConfig.php", &ServiceOperations::setConfig, ServiceMetrics::Operation::SetConfig},
    {"/api/plumexInit.php", &ServiceOperations::plumexInit, ServiceMetrics::Operation::PlumexInit},
    {"/api/deleteOneDay.php", &ServiceOperations::deleteOneDay,
     ServiceMetrics::Operation::DeleteOneDay},
};

// A linear search over the four routes by exact path. Any other path gives null, including other
// /api paths, which serve() then answers with 404.
const EnvelopeRoute *envelopeRoute(std::string_view path)
{
    const auto found =
        std::find_if(std::begin(kEnvelopeRoutes), std::end(kEnvelopeRoutes),
                     [path](const EnvelopeRoute &route) { return route.path == path; });
    return found == std::end(kEnvelopeRoutes) ? nullptr : found;
}

// Wider than the route table: any /api/ path counts, so refuse() gives even an unknown /api path
// the envelope refusal.
bool isOperationPath(std::string_view path)
{
    return path.starts_with("/api/");
}

void answer(http::Response &response, int status, std::string body, const char *type)
{
    response.status = status;
    response.body = std::move(body);
    response.setHeader("Content-Type", type);
}

void refuseEnvelope(http::Response &response)
{
    answer(response, kRefusalStatus, kRefusalBody, kJsonType);
}

// Clears the headers first so nothing a failed handler already set goes out with the 500. answer()
// then replaces the status and body.
void fail(http::Response &response)
{
    response.headers.clear();
    answer(response, 500, kFailureBody, kJsonType);
}

// A case-insensitive prefix test that lowers each ASCII letter of the header before comparing.
// "Multipart/Form-Data; boundary=x" counts, while a header shorter than the constant, such as an
// empty one, does not.
bool isMultipart(std::string_view contentType)
{
    constexpr std::string_view kMultipart = "multipart/form-data";
    if (contentType.size() < kMultipart.size())
        return false;
    return std::equal(
        kMultipart.begin(), kMultipart.end(), contentType.begin(),
        [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// An absent field becomes a null QString, which an InstallRequest member then holds as empty.
QString fromUtf8(const std::optional<QByteArray> &bytes)
{
    return bytes ? QString::fromUtf8(*bytes) : QString();
}

// Runs a handler; anything it throws becomes a 500 and a failure, never a dead worker thread.
template <typename Handler>
Outcome guarded(http::Response &response, std::string_view route, Handler &&handler)
{
    try {
        return handler();
    } catch (const std::exception &failure) {
        qCCritical(lcServer).noquote()
            << QString::fromUtf8(route.data(), static_cast<qsizetype>(route.size()))
            << "failed:" << failure.what();
    } catch (...) {
        qCCritical(lcServer).noquote()
            << QString::fromUtf8(route.data(), static_cast<qsizetype>(route.size()))
            << "failed with an unknown exception";
    }
    // Reached only after a catch: whatever the handler had put in the response is replaced by the
    // 500.
    fail(response);
    return Outcome::Failed;
}

} // namespace

// The adapter the http::Server calls. It keeps only a reference back to the front end, so it must
// not outlive it.
class HttpFrontEnd::Routes final : public http::Handler
{
public:
    explicit Routes(HttpFrontEnd &frontEnd)
        : m_frontEnd(frontEnd)
    {
    }

    // The BodySource argument goes unused, because the handlers read the buffered request.body.
    void serve(const http::Request &request, http::BodySource *, http::Response &response) override
    {
        m_frontEnd.serve(request, response);
    }

    void refuse(const http::Request *request, http::Refusal refusal,
                http::Response &response) const override
    {
        m_frontEnd.refuse(request, refusal, response);
    }

private:
    HttpFrontEnd &m_frontEnd;
};

HttpFrontEnd::HttpFrontEnd(const ServerSettings &settings, const ConfigStore &store,
                           const ServiceOperations &operations, const RsaPrivateKey &serviceKey,
                           const RsaPublicKey &replyKey)
    : m_settings(settings)
    , m_store(store)
    , m_operations(operations)
    , m_serviceKey(serviceKey)
    , m_replyKey(replyKey)
    , m_routes(std::make_unique<Routes>(*this))
{
}

HttpFrontEnd::~HttpFrontEnd()
{
    stop();
}

// Binds the listeners in order. The first failure fills error and returns false; the addresses of
// listeners bound before it are already appended.
bool HttpFrontEnd::bind(QStringList *addresses, QString *error)
{
    http::ServerOptions options;
    // The casts rely on the settings loader having range-checked each value, so none is negative
    // or zero.
    options.requestDeadline = std::chrono::milliseconds(m_settings.requestDeadlineMilliseconds);
    options.maxConnections = static_cast<std::size_t>(m_settings.maxConnections);
    options.maxBufferedBody = static_cast<std::size_t>(m_settings.maxRequestBytes);
    options.maxRequestsPerConnection = kRequestsPerConnection;
    options.ioThreads = static_cast<std::size_t>(m_settings.ioThreads);
    options.workerThreads = static_cast<std::size_t>(m_settings.workerThreads);
    // Every open connection may have one request waiting: the connection cap is the only busy
    // refusal a client sees.
    options.maxQueuedRequests = std::max(options.maxQueuedRequests, options.maxConnections);
    m_server = std::make_unique<http::Server>(*m_routes, options);

    struct Listener
    {
        ListenAddress address;
        bool https;
    };
    // The main listener is https only when tls is set and there is no separate tlsListen. With
    // both given, listen stays plain http and tlsListen serves https.
    std::vector<Listener> listeners{{m_settings.listen, m_settings.tls && !m_settings.tlsListen}};
    if (m_settings.tlsListen)
        listeners.push_back({*m_settings.tlsListen, true});

    for (const Listener &listener : listeners) {
        // m_settings.tls is set whenever a listener is https, because the settings loader refuses
        // tlsListen without tls.
        std::optional<http::TlsFiles> tls;
        if (listener.https)
            tls = http::TlsFiles{m_settings.tls->certificateFile.toLocal8Bit().toStdString(),
                                 m_settings.tls->keyFile.toLocal8Bit().toStdString()};
        std::string message;
        const auto port = m_server->listen(listener.address.host.toStdString(),
                                           listener.address.port, tls, &message);
        if (!port) {
            *error = QString::fromStdString(message);
            return false;
        }
        QString shownHost = listener.address.host;
        if (shownHost.contains(u':'))
            shownHost = u'[' + shownHost + u']';
        addresses->append(
            QStringLiteral("%1://%2:%3")
                .arg(listener.https ? QStringLiteral("https") : QStringLiteral("http"), shownHost)
                .arg(*port));
    }
    return true;
}

void HttpFrontEnd::start()
{
    // start() and stop() both do nothing until bind() has made the server.
    if (m_server)
        m_server->start();
}

void HttpFrontEnd::stop()
{
    if (m_server)
        m_server->stop();
}

// Only POST reaches an envelope route. A GET to an /api path, like an unknown path or method,
// falls through to the bare 404 at the end.
void HttpFrontEnd::serve(const http::Request &request, http::Response &response)
{
    // The clock starts here, so the recorded time covers decoding, the operation and sealing.
    const auto started = Clock::now();
    if (const EnvelopeRoute *route = envelopeRoute(request.path);
        route && request.method == "POST") {
        const Outcome outcome = guarded(
            response, route->path, [&] { return serveOperation(request, response, route->call); });
        m_metrics.record(route->metric, outcome, Clock::now() - started);
        return;
    }
    // HEAD is answered as GET; the layer sends the head only.
    if (request.method == "GET" || request.method == "HEAD") {
        if (request.path == kManifestPath) {
            const Outcome outcome = guarded(response, "install manifest",
                                            [&] { return serveManifest(request, response); });
            m_metrics.record(ServiceMetrics::Operation::InstallManifest, outcome,
                             Clock::now() - started);
            return;
        }
        // Health and metrics are still guarded against exceptions, but neither is recorded in the
        // metrics.
        if (request.path == "/healthz") {
            guarded(response, "health check", [&] {
                serveHealth(response);
                return Outcome::Ok;
            });
            return;
        }
        if (request.path == "/metrics") {
            guarded(response, "metrics", [&] {
                serveMetrics(response);
                return Outcome::Ok;
            });
            return;
        }
    }
    response.status = 404;
}

void HttpFrontEnd::refuse(const http::Request *request, http::Refusal refusal,
                          http::Response &response)
{
    // A request the layer cannot take whole (too large, garbled, unsupported) is, under /api,
    // an envelope fault like any other. So is a garbled one that cannot even say where it goes:
    // it may have been meant for /api. Being busy is not the client's fault: that stays a 503.
    const bool garbled = !request && refusal == http::Refusal::Malformed;
    // Example: a too-large POST to /api/setConfig.php gets the 400 and counts as a SetConfig
    // refusal. A busy refusal on the same path falls through to the layer's answer and is not
    // counted.
    if (garbled || (request && refusal != http::Refusal::Busy && isOperationPath(request->path))) {
        refuseEnvelope(response);
        // Whatever is left of the request must not be taken for the next one.
        response.close = true;
        // An unknown /api path, or a garbled request with no request object, has no route, so
        // nothing is counted.
        if (const EnvelopeRoute *route = request ? envelopeRoute(request->path) : nullptr)
            m_metrics.count(route->metric, Outcome::Refused);
        return;
    }
    // Otherwise the layer's own answer.
    m_routes->http::Handler::refuse(request, refusal, response);
}

// Takes the form field data, with "+" read as a space and percent escapes decoded, as Latin-1 text
// and opens it with the service key; the plain text must then parse as a JSON object. An absent or
// empty field, a failed open, invalid JSON or a JSON array all give none.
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

ServiceMetrics::Outcome HttpFrontEnd::serveOperation(const http::Request &request,
                                                     http::Response &response,
                                                     Operation operation) const
{
    // A form body only; a multipart one is no envelope.
    const auto parameters =
        isMultipart(request.header("Content-Type")) ? std::nullopt : openRequest(request.body);
    if (!parameters) {
        qCInfo(lcServer).noquote() << "refused a request to" << QString::fromStdString(request.path)
                                   << "from" << QString::fromStdString(request.remoteAddress);
        refuseEnvelope(response);
        return Outcome::Refused;
    }
    // Calls the route's member through the pointer-to-member; any exception it throws goes up to
    // guarded().
    const QJsonObject reply = (m_operations.*operation)(*parameters);
    const auto sealed =
        sealEnvelope(QJsonDocument(reply).toJson(QJsonDocument::Compact), m_replyKey);
    if (!sealed) {
        qCCritical(lcServer) << "cannot seal a reply with the reply key";
        fail(response);
        return Outcome::Failed;
    }
    // The reply is {"data": sealed text} as compact JSON with status 200, whatever code the
    // operation returned.
    const QJsonObject envelope{{QStringLiteral("data"), *sealed}};
    answer(response, 200, QJsonDocument(envelope).toJson(QJsonDocument::Compact).toStdString(),
           kJsonType);
    // Only the metric follows the reply's code. Code 0 counts as Ok and 1 as Refused. Any other
    // value counts as Failed, including a missing or non-integral code, which is read as -1.
    switch (reply.value(QLatin1StringView("code")).toInt(-1)) {
    case 0:
        return Outcome::Ok;
    case 1:
        return Outcome::Refused;
    default:
        return Outcome::Failed;
    }
}

ServiceMetrics::Outcome HttpFrontEnd::serveManifest(const http::Request &request,
                                                    http::Response &response) const
{
    // Reads the query with "+" kept as itself; each absent field becomes an empty string.
    const QByteArrayView query(request.query);
    const auto field = [&](const char *name) {
        return fromUtf8(formField(query, name, PlusSign::IsPlus));
    };
    const InstallRequest install{field("ipaTitle"), field("ipaBundleId"), field("ipaVersion"),
                                 field("ipaAddress"), field("sign")};
    // A failed check answers with a 403 text, and no manifest is built.
    if (!hasValidSign(install, m_settings.installSignSuffix)) {
        answer(response, 403, "forbidden\n", kTextType);
        return Outcome::Refused;
    }
    const QByteArray manifest = installManifestXml(install);
    answer(response, 200, manifest.toStdString(), "text/xml; charset=utf-8");
    return Outcome::Ok;
}

void HttpFrontEnd::serveHealth(http::Response &response) const
{
    // Healthy means the configuration store answers a ping. Success gives 200; anything else gives
    // 503, and the store's error is logged.
    const StoreResult ping = m_store.ping();
    if (ping.ok) {
        answer(response, 200, "ok\n", kTextType);
        return;
    }
    qCWarning(lcServer).noquote() << "health check: database unreachable:" << ping.error;
    answer(response, 503, "database unreachable\n", kTextType);
}

void HttpFrontEnd::serveMetrics(http::Response &response) const
{
    // Renders the per-process metrics together with the server's own counters. This needs
    // m_server, which exists once bind() has run.
    answer(response, 200, m_metrics.render(m_server->counters()), kMetricsType);
}
