/*
 * Routes each HTTP request to its handler and wraps every answer in what all routes share.
 * matchRoute turns method and path into a route name and arguments. serve then runs admin routes,
 * or logs the arrival, applies shaping latency and any injected fault, and calls dispatch.
 * dispatch picks the handler from the name, and finishAnswer stamps X-Reqid, the reason phrase and
 * the log line. Each handler object shares one ServiceContext, built in the constructor.
 */
#include "DevBucketService.h"

#include "Exchange.h"
#include "HttpServer.h"
#include "TrafficControl.h"

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr qsizetype kAdminBodyLimit = 64 * 1024;

// Admin route names carry this prefix, so one check tells them apart from the upload and
// management routes.
bool isAdmin(const RouteMatch &route)
{
    return route.name.startsWith(QLatin1StringView("_admin/"));
}

// The process's memory as the kernel and the allocator see it: what is resident against what
// the program holds, to tell a leak from memory the allocator keeps for later.
QJsonObject memoryReport()
{
    // Keys for an unreadable /proc file or a glibc without mallinfo2 are left out of the report,
    // not set to zero.
    QJsonObject report;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        // Multiline mode lets ^ match each line of the status file, so VmRSS and VmHWM are found
        // wherever they appear. Their kB values become rssKiB and peakKiB.
        static const QRegularExpression line(QStringLiteral("^(VmRSS|VmHWM):\\s+(\\d+) kB"),
                                             QRegularExpression::MultilineOption);
        auto matches = line.globalMatch(QString::fromLatin1(status.readAll()));
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            report.insert(match.captured(1) == QLatin1StringView("VmRSS")
                              ? QStringLiteral("rssKiB")
                              : QStringLiteral("peakKiB"),
                          match.captured(2).toLongLong());
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // mallinfo2 gives byte counts: uordblks is held by the program, fordblks is free but kept,
    // hblkhd is in mmapped blocks and arena is the main heap. Each is divided by 1024 with
    // truncation, so 1500 bytes reports 1 KiB.
    const struct mallinfo2 info = mallinfo2();
    report.insert(QStringLiteral("heapInUseKiB"), static_cast<qint64>(info.uordblks / 1024));
    report.insert(QStringLiteral("heapFreeKiB"), static_cast<qint64>(info.fordblks / 1024));
    report.insert(QStringLiteral("mmappedKiB"), static_cast<qint64>(info.hblkhd / 1024));
    report.insert(QStringLiteral("arenaKiB"), static_cast<qint64>(info.arena / 1024));
#endif
    return report;
}

} // namespace

std::optional<RouteMatch> matchRoute(const QString &method, const QString &path)
{
    // HEAD matches every route GET matches.
    const bool get = method == QLatin1StringView("GET") || method == QLatin1StringView("HEAD");
    const bool post = method == QLatin1StringView("POST");
    // The root path is only the form upload, and only by POST.
    if (path == QLatin1StringView("/"))
        return post ? std::optional(RouteMatch{QStringLiteral("form"), {}}) : std::nullopt;
    // The leading slash is cut before splitting, so "/mkblk/4194304" gives ["mkblk", "4194304"]. A
    // trailing slash adds an empty piece, which changes the count the checks below require.
    const QStringList s = path.mid(1).split(u'/');
    const QString &first = s.constFirst();
    const auto match = [](const char *name, QStringList args = {}) {
        return std::optional(RouteMatch{QString::fromLatin1(name), std::move(args)});
    };

    if (first == QLatin1StringView("dl") && get && s.size() >= 3) {
        // The key is the rest of the path, slashes and all.
        const qsizetype keyStart = 4 + s[1].size() + 1;
        return match("download", {s[1], path.mid(keyStart)});
    }
    if (first == QLatin1StringView("mkblk") && post && s.size() == 2)
        return match("mkblk", {s[1]});
    if (first == QLatin1StringView("bput") && post && s.size() == 3)
        return match("bput", s.mid(1));
    if (first == QLatin1StringView("mkfile") && post && s.size() >= 2)
        return match("mkfile", s.mid(1));
    if (first == QLatin1StringView("buckets") && s.size() >= 5 &&
        s[2] == QLatin1StringView("objects") && s[4] == QLatin1StringView("uploads")) {
        // value() gives an empty string past the end, so args can be built before the piece count
        // is known. Each route then takes only the pieces it uses.
        const QStringList args{s[1], s[3], s.value(5), s.value(6)};
        if (s.size() == 5 && post)
            return match("v2-init", args.mid(0, 2));
        if (s.size() == 6 && post)
            return match("v2-complete", args.mid(0, 3));
        if (s.size() == 6 && method == QLatin1StringView("DELETE"))
            return match("v2-abort", args.mid(0, 3));
        if (s.size() == 7 && method == QLatin1StringView("PUT"))
            return match("v2-part", args);
        // A path under buckets/<bucket>/objects/<key>/uploads with any other method or count
        // matches no route. It is not tried against the routes below.
        return std::nullopt;
    }
    if (first == QLatin1StringView("list") && (get || post) && s.size() == 1)
        return match("list");
    if (first == QLatin1StringView("stat") && (get || post) && s.size() == 2)
        return match("stat", {s[1]});
    if (first == QLatin1StringView("delete") && post && s.size() == 2)
        return match("delete", {s[1]});
    if (first == QLatin1StringView("batch") && post && s.size() == 1)
        return match("batch");
    if (path == QLatin1StringView("/v4/query") && get)
        return match("query");
    // Only these five actions, each with its one method, are admin routes. Whether admin is
    // enabled is checked in serve, not here.
    if (first == QLatin1StringView("_admin") && s.size() == 2) {
        const QString &action = s[1];
        if ((post &&
             (action == QLatin1StringView("faults") || action == QLatin1StringView("shaping") ||
              action == QLatin1StringView("reset"))) ||
            (get &&
             (action == QLatin1StringView("requests") || action == QLatin1StringView("memory"))))
            return RouteMatch{QStringLiteral("_admin/") + action, {}};
    }
    return std::nullopt;
}

DevBucketService::DevBucketService(const DevBucketConfig &config, ObjectStore &store,
                                   UploadSessions &sessions, TrafficControl &traffic)
    : m_context{config, store, sessions, QString()}
    , m_traffic(traffic)
    , m_form(m_context)
    , m_v1(m_context)
    , m_v2(m_context)
    , m_management(m_context)
    , m_download(m_context)
    , m_reqIdPrefix(QByteArray::number(QRandomGenerator::system()->generate(), 36))
{
}

http::BodyMode DevBucketService::bodyMode(const http::Request &) const
{
    return http::BodyMode::Streamed;
}

void DevBucketService::finishAnswer(const std::string &method, const std::string &path,
                                    http::Response &response) const
{
    // The counter is atomic, so answers built at the same time still get distinct ids. The 37th
    // answer gets the suffix "11".
    const quint64 number = ++m_requestCount;
    response.setHeader("X-Reqid",
                       (m_reqIdPrefix + '-' + QByteArray::number(number, 36)).toStdString());
    // The reason phrase is replaced only when qiniuReason has one for this status.
    if (const char *reason = qiniuReason(response.status))
        response.reason = reason;
    if (m_context.config.logRequests) {
        // A dropped answer is logged with status 0, since the client never sees a status.
        std::fprintf(stderr, "%s %s %d\n", method.c_str(), path.c_str(),
                     response.drop ? 0 : response.status);
        std::fflush(stderr);
    }
}

void DevBucketService::refuse(const http::Request *request, http::Refusal refusal,
                              http::Response &response) const
{
    // The layer's own answer, with the JSON error body every answer of ours has.
    http::Handler::refuse(request, refusal, response);
    response.body =
        QJsonDocument(QJsonObject{{QStringLiteral("error"), defaultErrorMessage(response.status)}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    response.setHeader("Content-Type", "application/json");
    // A refusal can come before any request was parsed. Then the log shows "-" for method and
    // path.
    finishAnswer(request ? request->method : std::string("-"),
                 request ? request->path : std::string("-"), response);
}

void DevBucketService::serve(const http::Request &request, http::BodySource *body,
                             http::Response &response)
{
    Exchange exchange(request, body, response);
    // -1 marks a request not in the traffic log: unknown routes and admin routes are never logged.
    qint64 sequence = -1;
    const auto route = matchRoute(exchange.method(), exchange.path());
    // With admin disabled, admin routes get the same 404 as unknown paths.
    if (!route || (isAdmin(*route) && !m_context.config.adminEnabled)) {
        exchange.discardBody();
        exchange.replyError(404, QStringLiteral("no such route"));
    } else if (isAdmin(*route)) {
        admin(exchange, route->name);
        // The admin handler may have read the body already. Then this call reads nothing more.
        exchange.discardBody();
    } else {
        sequence = m_traffic.logArrival(route->name, exchange.method(), exchange.path(),
                                        QString::fromLatin1(exchange.header("Host")));
        // The delay is slept on the thread serving this request, before any of its body is read.
        if (const int latency = m_traffic.shaping().latencyMs; latency > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(latency));

        if (const auto fault = m_traffic.takeFault(route->name)) {
            if (fault->dropReply) {
                // Carried out in full (an upload stores its object), then the answer is lost.
                dispatch(exchange, *route);
                exchange.discardBody();
                exchange.drop();
            } else if (fault->drop) {
                // Take the first piece of a body, so the client is cut off while sending.
                exchange.readBody([](const char *, std::size_t) { return false; });
                exchange.drop();
            } else {
                exchange.discardBody();
                // The injected status comes with the same default error text as any other error of
                // that status.
                exchange.replyError(fault->status, defaultErrorMessage(fault->status));
            }
        } else {
            dispatch(exchange, *route);
            exchange.discardBody();
        }
    }
    // Logged just before the answer goes out, so the log has its status once the client has it.
    if (sequence >= 0)
        m_traffic.logStatus(sequence, exchange.dropped() ? 0 : response.status);
    finishAnswer(request.method, request.path, response);
}

void DevBucketService::dispatch(Exchange &exchange, const RouteMatch &route)
{
    const QString &name = route.name;
    const QStringList &args = route.args;
    // The names here are the ones matchRoute produces. A name not listed leaves the response as it
    // was.
    if (name == QLatin1StringView("form"))
        m_form.upload(exchange);
    else if (name == QLatin1StringView("mkblk"))
        m_v1.mkblk(exchange, args);
    else if (name == QLatin1StringView("bput"))
        m_v1.bput(exchange, args);
    else if (name == QLatin1StringView("mkfile"))
        m_v1.mkfile(exchange, args);
    else if (name == QLatin1StringView("v2-init"))
        m_v2.init(exchange, args);
    else if (name == QLatin1StringView("v2-part"))
        m_v2.putPart(exchange, args);
    else if (name == QLatin1StringView("v2-complete"))
        m_v2.complete(exchange, args);
    else if (name == QLatin1StringView("v2-abort"))
        m_v2.abort(exchange, args);
    else if (name == QLatin1StringView("list"))
        m_management.list(exchange);
    else if (name == QLatin1StringView("stat"))
        m_management.stat(exchange, args);
    else if (name == QLatin1StringView("delete"))
        m_management.remove(exchange, args);
    else if (name == QLatin1StringView("batch"))
        m_management.batch(exchange);
    else if (name == QLatin1StringView("query"))
        m_management.query(exchange);
    else if (name == QLatin1StringView("download"))
        m_download.download(exchange, args);
}

void DevBucketService::admin(Exchange &exchange, const QString &name)
{
    // requests, memory and reset take no body; serve discards it after the reply.
    if (name == QLatin1StringView("_admin/requests")) {
        exchange.replyJson(200, m_traffic.requestLog());
        return;
    }
    if (name == QLatin1StringView("_admin/memory")) {
        exchange.replyJson(200, memoryReport());
        return;
    }
    if (name == QLatin1StringView("_admin/reset")) {
        m_traffic.reset();
        exchange.replyJson(200, QJsonObject());
        return;
    }
    bool tooLarge = false;
    const auto body = exchange.readSmallBody(kAdminBodyLimit, &tooLarge);
    // A missing, oversized, unparsable or non-object body leaves settings empty. The code below
    // then sees no fields.
    const QJsonObject settings = body ? QJsonDocument::fromJson(*body).object() : QJsonObject();
    if (name == QLatin1StringView("_admin/shaping")) {
        const QJsonValue shared = settings.value(QStringLiteral("shared"));
        // A missing latencyMs or bandwidthKbps reads as 0. shared keeps the traffic control's
        // default unless it is given as a boolean.
        m_traffic.setShaping({settings.value(QStringLiteral("latencyMs")).toInt(),
                              settings.value(QStringLiteral("bandwidthKbps")).toInt(),
                              shared.isBool() ? shared.toBool() : m_traffic.defaultShared()});
        exchange.replyJson(200, QJsonObject());
        return;
    }
    // Every other admin route that gets here is _admin/faults, since matchRoute admits no other
    // POST action. Its body must parse as a fault rule, or the answer is 400 with the parser's
    // message.
    QString error;
    const auto rule = FaultRule::fromJson(settings, &error);
    if (!rule) {
        exchange.replyError(400, error);
        return;
    }
    m_traffic.addFault(*rule);
    exchange.replyJson(200, QJsonObject());
}
