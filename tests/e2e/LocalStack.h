#pragma once

#include "DevBucketProcess.h"
#include "ServerFixture.h"

#include "service/ServiceClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The local stack of one test run: the devbucket, the Plumex service on SQLite whose clean-up
// reaches that devbucket, and this process's deployment settings pointing at both (the service
// for the envelope, the devbucket as every region's upload host, the service's own http address
// as the install service).
class LocalStack
{
public:
    LocalStack();
    ~LocalStack();
    LocalStack(const LocalStack &) = delete;
    LocalStack &operator=(const LocalStack &) = delete;

    // Starts both servers and makes the deployment settings and the service client that
    // point at them. False, with errorString().
    bool start();
    QString errorString() const { return m_error; }

    DevBucketProcess &bucket() { return m_bucket; }
    ServerProcess &server() { return *m_server; }
    static QString signSuffix() { return QStringLiteral("k3y!"); }
    const DeploymentSettings &deployment() const { return m_deployment; }
    ServiceClient &service() { return *m_service; }

    // Stores this machine's storage settings through the service, as the configuration window
    // does: the devbucket's account (or another secret key), its download address as the http
    // domain, and the https domain given.
    bool seed(const QString &httpsDomain = {}, const QString &secretKey = {});
    // Sets the service's clean-up switch for this machine straight in its database.
    bool setCloseDelete(const QString &value);

    // GET of an address on loopback: the body, none when the answer is not 200.
    static std::optional<QByteArray> download(const QString &url);
    // The keys of the bucket that start with prefix, through the management API.
    QStringList listKeys(const QString &prefix);
    // How many requests of a route the devbucket logged since its last reset.
    int requestCount(const QString &route);

private:
    std::optional<DeploymentKeys> m_keys;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<ServerProcess> m_server;
    DevBucketProcess m_bucket;
    DeploymentSettings m_deployment;
    std::unique_ptr<ServiceClient> m_service;
    QString m_error;
};
