#pragma once

#include "protocol/QiniuAuth.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// The real plumex-devbucket for tests: listens on 127.0.0.1 with a port of its own choice, keeps
// its objects in a fresh temporary folder, knows one account and one bucket, and has its admin
// routes (faults, shaping, request log) switched on. The destructor stops it and removes the
// folder; stop() then start() restarts it on the same folder and the same port, so addresses
// and upload contexts a client holds stay good. The server dies with the test process (Linux),
// so an aborted test never leaves it running. Its standard error goes to the test's own, or to
// a log file (TestStack keeps one in its folder).
class DevBucketProcess
{
public:
    DevBucketProcess();
    ~DevBucketProcess();
    DevBucketProcess(const DevBucketProcess &) = delete;
    DevBucketProcess &operator=(const DevBucketProcess &) = delete;

    // Starts the server with extra command-line arguments (e.g. {"--fault", "form:1:503"}) and
    // waits for its "listening on" line. False, with errorString(), when that fails.
    bool start(const QStringList &extraArguments = {});
    // Where the server's standard error goes from the next start on (appended); none: to the
    // test's own.
    void setLogFile(const QString &path) { m_logFile = path; }
    QString logFile() const { return m_logFile; }
    // stop() then start() with the arguments of the last start.
    bool restart();
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    QString baseUrl() const; // "http://127.0.0.1:<port>"
    quint16 port() const { return m_port; }
    QString accessKey() const;
    QByteArray secretKey() const;
    QString bucket() const;
    QString downloadBase() const; // "<baseUrl>/dl/<bucket>/": an object's URL is this plus its key
    QString dataDir() const;
    qint64 processId() const;

    // A token for the bucket ("<bucket>", or "<bucket>:<key>" when a key is given), an hour long.
    QString uploadToken(const QString &key = {}) const;
    // A token for any policy, signed with this server's account.
    QString uploadToken(const QiniuPutPolicy &policy) const;

    // Admin routes. Faults fire once, on the nth request of a route counted from now.
    bool setFault(const QString &route, int nth, int status);
    bool setDropFault(const QString &route, int nth);
    // The nth request of the route is carried out in full (an upload stores its object), then
    // its connection is closed without an answer.
    bool setDropReplyFault(const QString &route, int nth);
    // Latency before every answer; bandwidth per connection, or with shared one link for all
    // connections together. 0 switches either off.
    bool setShaping(int latencyMs, int bandwidthKbps, bool shared = false);
    bool resetAdmin();
    // {"route","method","path","host","status"} per request in arrival order; "status" is 0
    // for a connection the server dropped and absent while a request is still running.
    QJsonArray requestLog();
    // The request log once it holds at least atLeast requests and each of them has its answer
    // (or its dropped connection): nothing is in flight any more. Waits with a generous ceiling.
    QJsonArray settledRequestLog(qsizetype atLeast = 0);
    // How many requests of a route the log holds (since the last reset).
    int requestCount(const QString &route);

    // GET of an object: its bytes, none when the answer is not 200.
    std::optional<QByteArray> download(const QString &key) const;
    // The keys of the bucket that start with prefix, sorted, through the management API.
    QStringList listKeys(const QString &prefix);
    // GET of any address: the body, none when the answer is not 200.
    static std::optional<QByteArray> fetch(const QString &url);

    // The binary: env PLUMEX_DEVBUCKET_BINARY, else the path CMake compiled in.
    static QString binaryPath();

private:
    std::optional<QByteArray> adminRequest(const QByteArray &method, const QString &path,
                                           const QByteArray &body);
    bool addFault(const QJsonObject &rule);

    std::unique_ptr<QTemporaryDir> m_dataDir;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QNetworkAccessManager> m_network;
    quint16 m_port = 0;
    quint16 m_lastPort = 0; // the port of the first start, taken again by later ones
    QStringList m_lastArguments;
    QString m_logFile;
    QString m_error;
};
