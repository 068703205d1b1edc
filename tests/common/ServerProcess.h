#pragma once

#include "protocol/RsaKey.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

// The two key pairs of a deployment: the service's (requests) and the app's (replies).
struct DeploymentKeys
{
    RsaPrivateKey service;
    RsaPrivateKey reply;

    static std::optional<DeploymentKeys> generate(int bits);
};

// The database the servers under test keep their settings in: a fresh SQLite file per server,
// or one throw-away PostgreSQL database per test stack (env PLUMEX_SERVER_TEST_DATABASE=postgres,
// connection from PLUMEX_PG_HOST, PLUMEX_PG_PORT, PLUMEX_PG_USER, PLUMEX_PG_DB and
// PLUMEX_PG_PASSWORD, as scripts/pg-test-server sets them).
class TestDatabase
{
public:
    enum class Kind
    {
        Sqlite,
        Postgres
    };

    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    Kind kind() const { return m_kind; }
    // PostgreSQL: connects and creates this stack's database. False, with error, when it cannot.
    bool prepare(QString *error);

    // The "database" member of a server's settings; sqliteFile is used for SQLite only.
    QJsonObject settingsMember(const QString &sqliteFile) const;
    // A connection of the test's own to the same database, for looking inside.
    QSqlDatabase inspect(const QString &sqliteFile);
    // The password servers read from their environment (PostgreSQL only).
    QString password() const { return m_password; }

private:
    QSqlDatabase connect(const QString &database, const QString &name);

    Kind m_kind;
    QString m_host;
    int m_port = 5432;
    QString m_user;
    QString m_adminDatabase;
    QString m_password;
    QString m_runDatabase;
    int m_connections = 0;
};

struct HttpReply
{
    int status = 0; // 0: no answer at all
    QByteArray body;
    QByteArray contentType;
};

// The real plumex-server on 127.0.0.1 with a settings file made for the test. Its settings, its
// SQLite file and its log live in a folder the caller gives (TestStack gives one of its own
// private folder), which outlives restarts and this object.
class ServerProcess
{
public:
    ServerProcess(const DeploymentKeys &keys, TestDatabase &database, const QString &folder);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Members merged over the defaults (listen 127.0.0.1:0, keys inline, a fresh secretsKey,
    // the test database, update 1.10.0, sign suffix kSignSuffix, management hosts at a port
    // nothing listens on).
    void setSettings(const QJsonObject &overrides) { m_overrides = overrides; }
    QJsonObject settings() const;
    QString folder() const { return m_folder; }
    QString settingsPath() const;
    QString sqlitePath() const;
    QString logPath() const;

    // Writes the settings, starts the server and waits for its listening lines. False, with
    // errorString(), when it does not come up; exitCode() then tells how it ended.
    bool start();
    // SIGTERM and wait; the exit code (-1 when it crashed or hung). A server that was up and
    // ends badly has its log shown.
    int stop();
    // SIGKILL: no chance to finish anything.
    void kill();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    // How the last run that ended, ended: its exit code, -1 after a crash, a kill or none.
    int exitCode() const { return m_exitCode; }
    // What the server wrote to stderr so far.
    QByteArray log() const;

    QString httpUrl() const { return m_httpUrl; } // "http://127.0.0.1:PORT"
    QString httpsUrl() const { return m_httpsUrl; }
    quint16 httpPort() const;

    // An operation through the envelope: the reply object, or none (status tells why).
    struct Call
    {
        HttpReply http;
        std::optional<QJsonObject> reply;
    };
    Call call(const QString &operation, const QVariantMap &parameters) const;
    // The form body of an envelope request for the parameters.
    QByteArray envelopeBody(const QVariantMap &parameters) const;

    enum class Transfer
    {
        WithLength,
        Chunked
    };
    HttpReply post(const QString &path, const QByteArray &body,
                   const QByteArray &contentType = "application/x-www-form-urlencoded",
                   Transfer transfer = Transfer::WithLength) const;
    HttpReply get(const QString &pathWithQuery) const;

    // Straight from the database: the stored row of a machine (empty when there is none), and
    // the server-side clean-up switch of a machine set to value.
    QVariantMap storedRow(const QString &machine);
    bool setCloseDelete(const QString &machine, const QString &value);

    // The sign suffix of the install manifests, unless the settings say otherwise.
    static QString signSuffix() { return QStringLiteral("k3y!"); }
    // The binary: env PLUMEX_SERVER_BINARY, else the one this build made.
    static QString binaryPath();

private:
    const DeploymentKeys &m_keys;
    TestDatabase &m_database;
    QString m_folder;
    QByteArray m_secretsKey;
    QJsonObject m_overrides;
    std::unique_ptr<QProcess> m_process;
    QString m_httpUrl;
    QString m_httpsUrl;
    QString m_error;
    int m_exitCode = -1;
    bool m_listening = false;
};
