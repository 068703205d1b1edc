/*
 * Runs the plumex-devbucket server as a child process for tests and talks to it over HTTP. start
 * launches it on loopback with a fixed account and bucket, reads the port from its first line of
 * output, and remembers the arguments, port and data folder so restart brings it back at the same
 * address over the same stored objects. The admin methods post JSON to /_admin routes through a
 * network manager kept until stop; fetch, download and listKeys each use a short-lived manager and
 * wait in a local event loop via finish.
 */
#include "DevBucketProcess.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <utility>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

// The one account and bucket the server is launched with; upload tokens and signed list requests
// below use the same pair.
const QString kAccessKey = QStringLiteral("AK_TEST_0123456789");
const QByteArray kSecretKey = QByteArrayLiteral("SK_TEST_abcdefghijklmnop");
const QString kBucket = QStringLiteral("demo-bucket");
// The server's first line on standard output begins with this, followed by host:port.
const QByteArray kListeningPrefix = QByteArrayLiteral("plumex-devbucket listening on http://");

// Sanitizer builds start slowly on a busy machine.
constexpr int kStartTimeoutMs = 60000;
// Ceiling for one admin call; kRequestTimeoutMs bounds downloads, listings and the wait for a
// settled request log.
constexpr int kAdminTimeoutMs = 30000;
constexpr int kRequestTimeoutMs = 120000;

// Waits for a reply in a local event loop: its status and body; none when it timed out.
std::optional<std::pair<int, QByteArray>> finish(QNetworkReply *reply)
{
    QEventLoop loop;
    // Whichever comes first, the timer or the reply's finished signal, ends the loop; a reply
    // already done skips it entirely.
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    reply->deleteLater();
    // Still unfinished here means the timer fired, reported as no answer. Status is the HTTP code,
    // 0 when none arrived.
    if (!reply->isFinished())
        return std::nullopt;
    return std::pair{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                     reply->readAll()};
}

} // namespace

DevBucketProcess::DevBucketProcess() = default;

DevBucketProcess::~DevBucketProcess()
{
    stop();
}

QString DevBucketProcess::binaryPath()
{
    const QString fromEnvironment = qEnvironmentVariable("PLUMEX_DEVBUCKET_BINARY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef PLUMEX_DEVBUCKET_BINARY
    return QStringLiteral(PLUMEX_DEVBUCKET_BINARY);
#else
    return {};
#endif
}

bool DevBucketProcess::start(const QStringList &extraArguments)
{
    // Any earlier server is stopped first, so one object runs at most one process.
    stop();
    m_error.clear();
    const QString binary = binaryPath();
    if (binary.isEmpty()) {
        m_error = QStringLiteral("PLUMEX_DEVBUCKET_BINARY is not set");
        return false;
    }
    // The data folder is created once and kept across stop and start, so objects stored before a
    // restart are still there after it.
    if (!m_dataDir) {
        m_dataDir = std::make_unique<QTemporaryDir>();
        if (!m_dataDir->isValid()) {
            m_error = QStringLiteral("no temporary folder: ") + m_dataDir->errorString();
            m_dataDir.reset();
            return false;
        }
    }

    // Saved before launching, so restart repeats these arguments even after a failed start.
    m_lastArguments = extraArguments;
    QStringList arguments{
        QStringLiteral("--listen"),      QStringLiteral("127.0.0.1:") + QString::number(m_lastPort),
        QStringLiteral("--data"),        m_dataDir->path(),
        QStringLiteral("--account"),     kAccessKey + u':' + QString::fromLatin1(kSecretKey),
        QStringLiteral("--bucket"),      kBucket + u':' + kAccessKey,
        QStringLiteral("--enable-admin")};
    arguments += extraArguments;

    m_process = std::make_unique<QProcess>();
    // Without a log file, standard error is passed through to the test's own; standard output
    // stays captured so the listening line can be read.
    if (m_logFile.isEmpty())
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        m_process->setStandardErrorFile(m_logFile, QIODevice::Append);
#ifdef Q_OS_LINUX
    // The server goes when the test process goes, however it ends.
    const pid_t parent = ::getpid();
    // PR_SET_PDEATHSIG kills the server when the test process dies. If the parent already died
    // before prctl ran, the child exits at once, since the signal would never come.
    m_process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
    });
#endif
    m_process->start(binary, arguments);
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(binary, m_process->errorString());
        m_process.reset();
        return false;
    }

    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Polls in steps of at most a second until a whole line is there, the server exits, or the
    // start ceiling runs out.
    while (!m_process->canReadLine() && m_process->state() == QProcess::Running &&
           !deadline.hasExpired())
        m_process->waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 1000)));
    const QByteArray line = m_process->readLine().trimmed();
    const qsizetype colon = line.lastIndexOf(':');
    bool portOk = false;
    const uint port = line.startsWith(kListeningPrefix) && colon > kListeningPrefix.size()
                          ? line.mid(colon + 1).toUInt(&portOk)
                          : 0;
    if (!portOk || port == 0 || port > 65535) {
        m_error = QStringLiteral("no listening line from %1 (got \"%2\")")
                      .arg(binary, QString::fromUtf8(line));
        if (!m_logFile.isEmpty())
            m_error += QStringLiteral("; log: ") + m_logFile;
        // A server that printed no usable port is shut down, not left running.
        stop();
        return false;
    }
    m_port = static_cast<quint16>(port);
    // On the first start m_lastPort is 0, so the server is asked for port 0 and picks one; later
    // starts ask for that port again.
    m_lastPort = m_port;
    return true;
}

bool DevBucketProcess::restart()
{
    // Copied first, because start overwrites m_lastArguments.
    const QStringList arguments = m_lastArguments;
    stop();
    return start(arguments);
}

void DevBucketProcess::stop()
{
    // The manager goes with the server, so the next admin request builds a new one rather than
    // reusing one made for the stopped process.
    m_network.reset();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // A polite terminate first, with kill only if it does not end within the start ceiling.
        m_process->terminate();
        if (!m_process->waitForFinished(kStartTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished();
        }
    }
    m_process.reset();
    // m_port goes to 0 while m_lastPort keeps the old value for the next start.
    m_port = 0;
}

bool DevBucketProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString DevBucketProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_port);
}

QString DevBucketProcess::accessKey() const
{
    return kAccessKey;
}

QByteArray DevBucketProcess::secretKey() const
{
    return kSecretKey;
}

QString DevBucketProcess::bucket() const
{
    return kBucket;
}

QString DevBucketProcess::downloadBase() const
{
    return baseUrl() + QStringLiteral("/dl/") + kBucket + u'/';
}

QString DevBucketProcess::dataDir() const
{
    return m_dataDir ? m_dataDir->path() : QString();
}

qint64 DevBucketProcess::processId() const
{
    return m_process ? m_process->processId() : 0;
}

QString DevBucketProcess::uploadToken(const QString &key) const
{
    QiniuPutPolicy policy;
    policy.scope = key.isEmpty() ? kBucket : kBucket + u':' + key;
    // Valid for an hour from the moment the token is made.
    policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
    return uploadToken(policy);
}

QString DevBucketProcess::uploadToken(const QiniuPutPolicy &policy) const
{
    return makeUploadToken(kAccessKey, kSecretKey, policy.toJson());
}

bool DevBucketProcess::addFault(const QJsonObject &rule)
{
    return adminRequest("POST", QStringLiteral("/_admin/faults"),
                        QJsonDocument(rule).toJson(QJsonDocument::Compact))
        .has_value();
}

bool DevBucketProcess::setFault(const QString &route, int nth, int status)
{
    // Sends, for example, {"route":"form","nth":1,"status":503}; true only when the server
    // answered 200.
    return addFault({{QStringLiteral("route"), route},
                     {QStringLiteral("nth"), nth},
                     {QStringLiteral("status"), status}});
}

bool DevBucketProcess::setDropFault(const QString &route, int nth)
{
    return addFault({{QStringLiteral("route"), route},
                     {QStringLiteral("nth"), nth},
                     {QStringLiteral("drop"), true}});
}

bool DevBucketProcess::setDropReplyFault(const QString &route, int nth)
{
    return addFault({{QStringLiteral("route"), route},
                     {QStringLiteral("nth"), nth},
                     {QStringLiteral("dropReply"), true}});
}

bool DevBucketProcess::setShaping(int latencyMs, int bandwidthKbps, bool shared)
{
    const QJsonObject shaping{{QStringLiteral("latencyMs"), latencyMs},
                              {QStringLiteral("bandwidthKbps"), bandwidthKbps},
                              {QStringLiteral("shared"), shared}};
    return adminRequest("POST", QStringLiteral("/_admin/shaping"),
                        QJsonDocument(shaping).toJson(QJsonDocument::Compact))
        .has_value();
}

bool DevBucketProcess::resetAdmin()
{
    return adminRequest("POST", QStringLiteral("/_admin/reset"), "{}").has_value();
}

QJsonArray DevBucketProcess::requestLog()
{
    const auto body = adminRequest("GET", QStringLiteral("/_admin/requests"), {});
    // A failed admin call or a body that is not a JSON array gives an empty array.
    return body ? QJsonDocument::fromJson(*body).array() : QJsonArray();
}

std::optional<QByteArray> DevBucketProcess::adminRequest(const QByteArray &method,
                                                         const QString &path,
                                                         const QByteArray &body)
{
    // No request is made to a server that is not running; the caller sees a failure.
    if (!isRunning())
        return std::nullopt;
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();

    QNetworkRequest request(QUrl(baseUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = m_network->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QTimer::singleShot(kAdminTimeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    std::optional<QByteArray> answer;
    // Only a finished reply with status 200 counts; any other status, or a timeout, gives none.
    if (reply->isFinished() &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
        answer = reply->readAll();
    // Aborting a reply that timed out stops it before it is deleted; on a finished reply it
    // changes nothing.
    reply->abort();
    reply->deleteLater();
    return answer;
}

QJsonArray DevBucketProcess::settledRequestLog(qsizetype atLeast)
{
    QJsonArray log;
    // Settled means at least atLeast entries and every entry carrying its status; with atLeast 0
    // only the statuses matter.
    const auto settled = [&] {
        log = requestLog();
        if (log.size() < atLeast)
            return false;
        for (const QJsonValue entry : std::as_const(log)) {
            if (!entry.toObject().contains(QLatin1StringView("status")))
                return false;
        }
        return true;
    };
    (void)QTest::qWaitFor(settled, kRequestTimeoutMs);
    return log;
}

int DevBucketProcess::requestCount(const QString &route)
{
    int count = 0;
    const QJsonArray log = requestLog();
    for (const QJsonValue entry : log)
        count += entry[QLatin1StringView("route")].toString() == route ? 1 : 0;
    return count;
}

std::optional<QByteArray> DevBucketProcess::fetch(const QString &url)
{
    // A manager of its own per call keeps this static and independent of a running instance.
    QNetworkAccessManager network;
    const auto answer = finish(network.get(QNetworkRequest(QUrl(url))));
    if (!answer || answer->first != 200)
        return std::nullopt;
    return answer->second;
}

std::optional<QByteArray> DevBucketProcess::download(const QString &key) const
{
    return fetch(downloadBase() + key);
}

QStringList DevBucketProcess::listKeys(const QString &prefix)
{
    // The query string is part of what the QBox signature covers, so the same path bytes are
    // signed and requested; at most 1000 keys are asked for.
    const QByteArray path = "/list?bucket=" + QUrl::toPercentEncoding(kBucket) +
                            "&prefix=" + QUrl::toPercentEncoding(prefix) + "&limit=1000";
    const QByteArray type = "application/x-www-form-urlencoded";
    QNetworkRequest request(QUrl(baseUrl() + QString::fromLatin1(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    // Signed over path, content type and the empty body that is posted.
    request.setRawHeader("Authorization", signQBox(kAccessKey, kSecretKey, path, type, {}));
    QNetworkAccessManager network;
    const auto answer = finish(network.post(request, QByteArray()));
    QStringList keys;
    // A failed or timed-out listing gives an empty list, as does a bucket with no matching keys.
    if (!answer || answer->first != 200)
        return keys;
    const QJsonArray items = QJsonDocument::fromJson(answer->second)
                                 .object()
                                 .value(QLatin1StringView("items"))
                                 .toArray();
    for (const QJsonValue item : items)
        keys.append(item[QLatin1StringView("key")].toString());
    // Sorted here, so tests can compare lists without depending on the server's order.
    keys.sort();
    return keys;
}
