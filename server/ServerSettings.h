#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// Where the service keeps the settings of each machine.
struct DatabaseSettings
{
    enum class Driver
    {
        Sqlite,
        Postgres
    };

    Driver driver = Driver::Sqlite;
    QString path; // SQLite file, absolute
    QString host;
    int port = 5432;
    QString name;
    QString user;
    QString password;
};

struct ListenAddress
{
    QString host;
    quint16 port = 0;
};

struct TlsFiles
{
    QString certificateFile;
    QString keyFile;
};

// The newest release, announced to older clients at start-up.
struct UpdateNotice
{
    QString latestVersion; // empty: never announce an update
    QString notes;
    QString downloadUrl;
    QString contact;
};

// Workers for a complete request: enough for the RSA work to use every processor core, with
// room for requests that wait on the database or on the bucket's management API (two per core,
// at least 8).
int defaultWorkerThreads();

// The contents of the server's one settings file (format: server/README.md).
struct ServerSettings
{
    ListenAddress listen{QStringLiteral("127.0.0.1"), 9200};
    std::optional<TlsFiles> tls;
    std::optional<ListenAddress> tlsListen; // https beside plain http on listen
    DatabaseSettings database;
    QString servicePrivateKeyPem; // opens requests
    QString replyPublicKeyPem;    // seals replies
    QByteArray secretsKey;        // 32 bytes, AES-256-GCM key for secret keys at rest
    qint64 tokenLifetimeSeconds = 21600;
    qint64 cleanupRetentionSeconds = 86400;
    qint64 maxRequestBytes = 65536;
    // From the start of waiting for a request until its headers and body are in.
    qint64 requestDeadlineMilliseconds = 5000;
    int maxConnections = 4096; // open connections; beyond it an immediate 503
    int ioThreads = 1;         // threads that move bytes; they never wait on a request
    int workerThreads = defaultWorkerThreads(); // threads that serve complete requests
    QString rsHost = QStringLiteral("https://rs-z0.qiniuapi.com");
    QString rsfHost = QStringLiteral("https://rsf-z0.qiniuapi.com");
    QString installSignSuffix;
    UpdateNotice update;
};

struct SettingsLoad
{
    std::optional<ServerSettings> settings;
    QString error; // names the file and the member at fault
};

// Reads and checks the settings file. Relative paths inside it are relative to its folder.
SettingsLoad loadServerSettings(const QString &path);

// "HOST:PORT" or "[IPv6]:PORT"; port 0 asks for a free port.
std::optional<ListenAddress> parseListenAddress(const QString &text);
