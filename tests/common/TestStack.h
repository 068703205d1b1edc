#pragma once

#include "DevBucketProcess.h"
#include "ServerProcess.h"

#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>
#include <optional>

// What a test runs against, on 127.0.0.1 only, every part on a port of its own choice and in a
// private folder of the stack's own:
//  - the bucket: the real plumex-devbucket;
//  - the service: the real plumex-server on SQLite, or on a throw-away database of the shared
//    PostgreSQL with PLUMEX_SERVER_TEST_DATABASE=postgres (scripts/pg-test-server), its bucket
//    management hosts at the bucket;
//  - or the service scaled out as scripts/scale-stack runs it: a PostgreSQL of its own,
//    replicas on it and nginx with TLS in front;
//  - the client side: deployment settings pointing at them (the service for the envelope, the
//    bucket as every region's upload host, the service as the install service), as a file for
//    child programs and as a service client of the app's own kind.
// The folder holds settings, SQLite files and the log of every server. It goes with the stack,
// unless a test failed: then it stays and its path is printed. A stack that lives across test
// functions hears of their failures through keepLogsIfFailed(), called from the test's
// cleanup(); one made inside a test function sees a failure of that function by itself.
class TestStack
{
public:
    // Every member has its default written out, so that a designated initializer may leave any
    // of them out.
    struct Options
    {
        bool bucket = true;
        QStringList bucketArguments = {}; // extra command-line arguments of the bucket
        bool service = true;
        QJsonObject serviceSettings = {}; // merged over ServerProcess's defaults
        QJsonObject clientSettings = {};  // merged over the client settings made for the stack
        // The bucket is every region's upload host as 127.0.0.1, and its backup as this name.
        QString backupUploadHostName = QStringLiteral("localhost");
        int keyBits = 2048; // of both key pairs
        // Above 0: scripts/scale-stack's PostgreSQL, this many replicas and nginx take the
        // place of the service (serviceSettings do not apply; the keys are the script's).
        int scaledReplicas = 0;
    };

    explicit TestStack(const Options &options);
    TestStack();
    ~TestStack();
    TestStack(const TestStack &) = delete;
    TestStack &operator=(const TestStack &) = delete;

    // Starts what the options ask for and writes the client settings. False, with
    // errorString(), when a part does not come up (the logs then stay).
    bool start();
    QString errorString() const { return m_error; }

    // The private folder.
    QString folder() const { return m_dir.path(); }
    // From the test's cleanup(): when the test function failed, the folder stays.
    void keepLogsIfFailed();

    const DeploymentKeys &keys() const { return *m_keys; }
    TestDatabase &database() { return *m_database; }
    DevBucketProcess &bucket() { return *m_bucket; }
    const DevBucketProcess &bucket() const { return *m_bucket; }
    ServerProcess &server() { return *m_server; }
    const ServerProcess &server() const { return *m_server; }
    // Further parts beside the stack's own, in its folder, not started: a server on the stack's
    // keys and database with overrides of its settings, and a bucket of its own.
    std::unique_ptr<ServerProcess> makeServer(const QJsonObject &overrides = {});
    std::unique_ptr<DevBucketProcess> makeBucket();

    // The client side (after a successful start): the settings as JSON and as the file
    // clientSettingsPath() (mode 0600), read back as the app reads them, and a client of its
    // own for them.
    QJsonObject clientSettings() const;
    QString clientSettingsPath() const;
    const DeploymentSettings &deployment() const { return *m_deployment; }
    ServiceClient &client() { return *m_client; }
    // Writes settings (they hold a private key) to path with mode 0600.
    static bool writeSettingsFile(const QString &path, const QJsonObject &settings);

    // Through client(): the service keeps this machine's storage settings as the configuration
    // window saves them (the bucket's account, bucket and download address), with overrides by
    // key. False when the save failed.
    bool storeMachineConfig(const QVariantMap &overrides = {});
    // Through client(): what the service keeps for this machine, the five storage keys; empty
    // when the query failed.
    QVariantMap machineConfig();
    // This machine's server-side clean-up switch, set straight in the service's database.
    bool setCloseDelete(const QString &value);

    // Scaled out: a value scale-stack printed (PLUMEX_SCALE_URL, PLUMEX_SCALE_CA,
    // PLUMEX_SCALE_REPLICA_PIDS, PLUMEX_SCALE_REPLICA_PORTS, PLUMEX_PG_*...).
    QString scaled(const QString &name) const { return m_scaled.value(name); }
    // Replica n (1, 2, ...) started again on its port when it is not running.
    bool startReplica(int n, QString *error);
    // PostgreSQL restarted (fast).
    bool restartDatabase(QString *error);
    // The last lines of every log of the scaled stack, for a failure message.
    QString scaledLogTails() const;

private:
    bool startScaled();
    bool writeClientSettings();
    // scale-stack COMMAND ARGS... FOLDER: its standard output; none (with *error) when it failed.
    std::optional<QByteArray> scaleStack(const QStringList &arguments, QString *error);
    void stopScaled();
    void keepFolder(const QString &why);

    Options m_options;
    QTemporaryDir m_dir;
    std::optional<DeploymentKeys> m_keys;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<DevBucketProcess> m_bucket;
    std::unique_ptr<ServerProcess> m_server;
    std::optional<DeploymentSettings> m_deployment;
    std::unique_ptr<ServiceClient> m_client;
    QMap<QString, QString> m_scaled;
    bool m_scaledRunning = false;
    int m_servers = 0;
    int m_buckets = 0;
    bool m_keep = false;
    QString m_error;
};
