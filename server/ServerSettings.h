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
    int workerThreads = 64;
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
