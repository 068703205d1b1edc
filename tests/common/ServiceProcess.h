#pragma once

#include "protocol/RsaKey.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

// The real plumex-server for the tests of its clients (the CLI, end-to-end runs): its own key
// pairs, a SQLite file in a temporary folder, 127.0.0.1 with a port of its own choice, and the
// client deployment settings that reach it. (tests/server has a fuller harness of its own for
// the server's tests.)
class ServiceProcess
{
public:
    ServiceProcess();
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Starts the server, its bucket management hosts pointing at bucketBaseUrl (a devbucket's
    // "http://127.0.0.1:PORT"; none: a closed port), with overrides merged over its settings.
    // Waits for the "listening on" line; false, with errorString(), when it does not come.
    bool start(const QString &bucketBaseUrl = {}, const QJsonObject &overrides = {});
    // SIGTERM and wait.
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    // What the server wrote to standard error so far.
    QByteArray log() const;

    QString baseUrl() const { return m_baseUrl; } // "http://127.0.0.1:PORT"
    QString installSignSuffix() const { return QStringLiteral("cli-test-suffix"); }

    // The client deployment settings for this server: service address and both keys, an install
    // service address, and (when given) the upload hosts that replace every region's.
    QJsonObject clientSettings(const QString &uploadHost = {},
                               const QString &uploadBackupHost = {}) const;
    // Writes them (with overrides merged) to path with mode 0600; false when it cannot.
    static bool writeSettingsFile(const QString &path, const QJsonObject &settings);

    // The binary: env PLUMEX_SERVER_BINARY.
    static QString binaryPath();

private:
    QTemporaryDir m_dir;
    std::optional<RsaPrivateKey> m_serviceKey; // opens requests (the server's half)
    std::optional<RsaPrivateKey> m_replyKey;   // opens replies (the client's half)
    QByteArray m_secretsKey;
    std::unique_ptr<QProcess> m_process;
    QString m_baseUrl;
    QString m_error;
};
