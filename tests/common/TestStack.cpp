/*
 * Assembles the processes a client test needs under one private temporary folder. That can be a
 * dev bucket, then either a scaled set of replicas started by the scale-stack script or a single
 * ServerProcess on a fresh TestDatabase. In the single-server case it also writes a client
 * settings file and loads a ServiceClient from it. start() must succeed before the machine
 * helpers, which talk through that client. Every process logs into the folder, which is kept
 * instead of removed when starting fails or a test fails.
 */
#include "TestStack.h"

#include "TestPaths.h"

#include "protocol/RsaKeyLoader.h"
#include "service/MachineId.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

namespace {

// Sanitizer builds on a busy machine answer slowly.
constexpr int kServiceWaitMs = 120000;
constexpr int kScriptTimeoutMs = 300000;

// The subfolder handed to scale-stack as its last argument; its keys and logs are read from below
// it.
const QString kScaledFolder = QStringLiteral("scaled");

// The values of a scale-stack start: its "export NAME=VALUE" lines.
QMap<QString, QString> exportLines(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QByteArray &raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw.trimmed());
        if (!line.startsWith(u"export "))
            continue;
        // Lines without "=" are skipped.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        QString value = line.mid(equals + 1);
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        // 7 is the length of "export ", so the name runs from there to the "="; a later line with
        // the same name replaces the earlier one.
        values.insert(line.mid(7, equals - 7), value);
    }
    return values;
}

QString readText(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty string.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// The XXXXXX template makes QTemporaryDir create a unique folder here; whether that worked is
// checked only in start().
TestStack::TestStack(const Options &options)
    : m_options(options)
    , m_dir(QDir::tempPath() + QStringLiteral("/plumex-stack-XXXXXX"))
{
}

TestStack::TestStack()
    : TestStack(Options{})
{
}

TestStack::~TestStack()
{
    // The client goes first, then the servers, which hold references to m_keys and m_database. The
    // bucket and the scaled replicas follow, and the database goes last.
    m_client.reset();
    m_server.reset();
    m_bucket.reset();
    stopScaled();
    m_database.reset();
    // A failure anywhere in the test keeps the folder, even when keepLogsIfFailed was never
    // called.
    if (QTest::currentTestFailed())
        keepFolder(QStringLiteral("a test failed"));
}

void TestStack::keepFolder(const QString &why)
{
    // The warning appears only the first time; each call turns off auto-removal so the folder
    // survives the QTemporaryDir.
    if (!m_keep)
        qWarning().noquote() << why + QStringLiteral(": the test stack's logs stay in")
                             << m_dir.path();
    m_keep = true;
    m_dir.setAutoRemove(false);
}

void TestStack::keepLogsIfFailed()
{
    if (QTest::currentTestFailed())
        keepFolder(
            QStringLiteral("%1 failed").arg(QLatin1StringView(QTest::currentTestFunction())));
}

bool TestStack::start()
{
    m_error.clear();
    // fail stores the message, keeps the folder for its logs and returns false, so each step can
    // simply return fail(...).
    const auto fail = [this](const QString &error) {
        m_error = error;
        keepFolder(QStringLiteral("the test stack did not start"));
        return false;
    };
    if (!m_dir.isValid())
        return fail(QStringLiteral("no private folder: ") + m_dir.errorString());
    // The bucket starts first because the server settings below point at its base URL.
    if (m_options.bucket) {
        m_bucket = makeBucket();
        if (!m_bucket->start(m_options.bucketArguments))
            return fail(QStringLiteral("plumex-devbucket: ") + m_bucket->errorString());
    }
    // Scaled replicas take precedence over the service option. In that branch no ServerProcess
    // runs and no client settings file is written.
    if (m_options.scaledReplicas > 0) {
        if (!startScaled())
            return fail(m_error);
    } else if (m_options.service) {
        // makeServer needs both the keys and the database and stops the program without them, so
        // both are made before it.
        m_keys = DeploymentKeys::generate(m_options.keyBits);
        if (!m_keys)
            return fail(QStringLiteral("cannot make RSA keys"));
        m_database = std::make_unique<TestDatabase>();
        QString error;
        if (!m_database->prepare(&error))
            return fail(error);
        QJsonObject settings = m_options.serviceSettings;
        // A "qiniu" member given in serviceSettings wins; otherwise both management hosts point at
        // the bucket.
        if (m_bucket && !settings.contains(QStringLiteral("qiniu")))
            settings.insert(QStringLiteral("qiniu"),
                            QJsonObject{{QStringLiteral("rsHost"), m_bucket->baseUrl()},
                                        {QStringLiteral("rsfHost"), m_bucket->baseUrl()}});
        m_server = makeServer(settings);
        if (!m_server->start())
            return fail(QStringLiteral("plumex-server: ") + m_server->errorString());
        if (!writeClientSettings())
            return fail(m_error);
    }
    return true;
}

std::unique_ptr<ServerProcess> TestStack::makeServer(const QJsonObject &overrides)
{
    if (!m_keys || !m_database)
        qFatal("TestStack::makeServer: the stack has no keys or database (no service)");
    // The counter is compared before it grows: the first call gives "server" (m_servers becomes
    // 1), the second "server-2", the third "server-3".
    const QString name =
        m_servers++ == 0 ? QStringLiteral("server") : QStringLiteral("server-%1").arg(m_servers);
    auto server = std::make_unique<ServerProcess>(*m_keys, *m_database, m_dir.filePath(name));
    server->setSettings(overrides);
    return server;
}

std::unique_ptr<DevBucketProcess> TestStack::makeBucket()
{
    // The same numbering applies to log names: "bucket.log", then "bucket-2.log".
    const QString name = m_buckets++ == 0 ? QStringLiteral("bucket.log")
                                          : QStringLiteral("bucket-%1.log").arg(m_buckets);
    auto bucket = std::make_unique<DevBucketProcess>();
    bucket->setLogFile(m_dir.filePath(name));
    return bucket;
}

QJsonObject TestStack::clientSettings() const
{
    // The settings are built in layers: fixed site URLs, then the key halves when keys exist,
    // server addresses when a single server runs and upload hosts when a bucket runs.
    // options.clientSettings come last and can replace any of them.
    QJsonObject settings{
        {QStringLiteral("productSiteUrl"), QStringLiteral("https://plumex.example/")},
        {QStringLiteral("helpPageUrl"), QStringLiteral("https://plumex.example/help")}};
    if (m_keys) {
        settings.insert(QStringLiteral("servicePublicKey"),
                        m_keys->service.publicKey().toSpkiPem());
        settings.insert(QStringLiteral("replyPrivateKey"), m_keys->reply.toPkcs1Pem());
    }
    if (m_server) {
        settings.insert(QStringLiteral("serviceBaseUrl"),
                        m_server->httpUrl() + QStringLiteral("/api"));
        settings.insert(QStringLiteral("installServiceBaseUrl"), m_server->httpUrl());
        settings.insert(QStringLiteral("installSignSuffix"),
                        m_server->settings().value(QStringLiteral("installSignSuffix")).toString());
    }
    if (m_bucket) {
        const QString port = QString::number(m_bucket->port());
        settings.insert(QStringLiteral("uploadHost"), QStringLiteral("127.0.0.1:") + port);
        settings.insert(QStringLiteral("uploadBackupHost"),
                        m_options.backupUploadHostName + u':' + port);
    }
    for (auto it = m_options.clientSettings.begin(); it != m_options.clientSettings.end(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}

QString TestStack::clientSettingsPath() const
{
    return m_dir.filePath(QStringLiteral("deployment.json"));
}

bool TestStack::writeSettingsFile(const QString &path, const QJsonObject &settings)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // It holds a private key.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The file holds the reply private key, so its mode is narrowed before writing, as in
    // ServiceProcess.
    return file.write(QJsonDocument(settings).toJson()) > 0;
}

bool TestStack::writeClientSettings()
{
    if (!writeSettingsFile(clientSettingsPath(), clientSettings())) {
        m_error = QStringLiteral("cannot write ") + clientSettingsPath();
        return false;
    }
    // Reading the file back through the deployment loader checks that it loads, and builds the
    // client from exactly what a client would read.
    const DeploymentLoad load = DeploymentSettings::loadFile(clientSettingsPath());
    if (!load) {
        m_error = load.error;
        return false;
    }
    m_deployment = load.settings;
    // m_client is replaced on each call, so rewriting after a server change gives a client for the
    // new address.
    m_client = std::make_unique<ServiceClient>(*m_deployment);
    return true;
}

bool TestStack::storeMachineConfig(const QVariantMap &overrides)
{
    // Without a bucket the credentials are empty strings; the overrides replace or add any
    // parameter.
    QVariantMap parameters{
        {QStringLiteral("machineText"), machineIdentifier()},
        {QStringLiteral("qiniu_access_key"), m_bucket ? m_bucket->accessKey() : QString()},
        {QStringLiteral("qiniu_secret_key"),
         m_bucket ? QString::fromLatin1(m_bucket->secretKey()) : QString()},
        {QStringLiteral("qiniu_bucket_name"), m_bucket ? m_bucket->bucket() : QString()},
        {QStringLiteral("qiniu_base_url"), m_bucket ? m_bucket->downloadBase() : QString()},
        {QStringLiteral("qiniu_https_url"), QString()}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        parameters.insert(it.key(), it.value());
    bool done = false;
    bool saved = false;
    m_client->saveConfig(parameters, [&](const ServiceOutcome<StatusModel> &outcome) {
        done = true;
        saved = outcome.success;
        if (!outcome.success)
            qWarning().noquote() << "saving the machine's settings failed:" << outcome.message;
    });
    // qWaitFor runs the event loop so the asynchronous reply can arrive. The result is true only
    // when the reply came within the limit and reported success.
    return QTest::qWaitFor([&] { return done; }, kServiceWaitMs) && saved;
}

QVariantMap TestStack::machineConfig()
{
    std::optional<StatusModel> stored;
    bool done = false;
    m_client->getConfig(machineIdentifier(), [&](const ServiceOutcome<StatusModel> &outcome) {
        done = true;
        if (outcome.success)
            stored = outcome.record;
    });
    // A timeout or an unsuccessful reply gives an empty map.
    if (!QTest::qWaitFor([&] { return done; }, kServiceWaitMs) || !stored)
        return {};
    const ConfigModel &config = stored->config;
    return {{QStringLiteral("qiniu_access_key"), config.qiniu_access_key},
            {QStringLiteral("qiniu_secret_key"), config.qiniu_secret_key},
            {QStringLiteral("qiniu_bucket_name"), config.qiniu_bucket_name},
            {QStringLiteral("qiniu_base_url"), config.qiniu_base_url},
            {QStringLiteral("qiniu_https_url"), config.qiniu_https_url}};
}

bool TestStack::setCloseDelete(const QString &value)
{
    // This goes straight to the database through the single server, so it needs start() with the
    // service option and no scaled replicas.
    return m_server->setCloseDelete(machineIdentifier(), value);
}

std::optional<QByteArray> TestStack::scaleStack(const QStringList &arguments, QString *error)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PLUMEX_SERVER_BINARY"), ServerProcess::binaryPath());
    environment.insert(QStringLiteral("PLUMEX_SCALE_REPLICAS"),
                       QString::number(m_options.scaledReplicas));
    environment.insert(QStringLiteral("PLUMEX_SCALE_KEY_BITS"), QString::number(m_options.keyBits));
    environment.insert(QStringLiteral("PLUMEX_SCALE_START_SECONDS"), QStringLiteral("120"));
    process.setProcessEnvironment(environment);
    const QString log = m_dir.filePath(QStringLiteral("scale-stack.log"));
    process.setStandardErrorFile(log, QIODevice::Append);
    // The script comes from the source checkout and gets the caller's arguments followed by the
    // scaled folder path. Its stderr is appended to one log shared by all calls.
    process.start(plumexSourceDir() + QStringLiteral("/scripts/scale-stack"),
                  arguments + QStringList{m_dir.filePath(kScaledFolder)});
    // After 300 s the script is killed and waited for, so no process is left behind.
    if (!process.waitForFinished(kScriptTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        *error = QStringLiteral("scale-stack %1 did not finish").arg(arguments.join(u' '));
        return std::nullopt;
    }
    // A crash or a non-zero exit gives an error that carries the last 4000 characters of the
    // shared log.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("scale-stack %1 failed (log: %2): %3")
                     .arg(arguments.join(u' '), log, readText(log).right(4000));
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

bool TestStack::startScaled()
{
    const auto output = scaleStack({QStringLiteral("start")}, &m_error);
    if (!output)
        return false;
    // The stack is marked running before its keys are read, so a start whose keys are unreadable
    // is still stopped by stopScaled.
    m_scaledRunning = true;
    m_scaled = exportLines(*output);
    const QString keys = m_dir.filePath(kScaledFolder + QStringLiteral("/keys/"));
    const RsaKeyLoader loader;
    auto service =
        loader.loadRSAPEMPrivateKey(readText(keys + QStringLiteral("service-private.pem")));
    auto reply = loader.loadRSAPEMPrivateKey(readText(keys + QStringLiteral("reply-private.pem")));
    if (!service || !reply) {
        m_error = QStringLiteral("scale-stack made no readable keys in ") + keys;
        return false;
    }
    // The keys come from the files the script wrote, so client settings built from m_keys match
    // the replicas.
    m_keys = DeploymentKeys{std::move(*service), std::move(*reply)};
    return true;
}

bool TestStack::startReplica(int n, QString *error)
{
    return scaleStack({QStringLiteral("start-replica"), QString::number(n)}, error).has_value();
}

bool TestStack::restartDatabase(QString *error)
{
    return scaleStack({QStringLiteral("restart-database")}, error).has_value();
}

void TestStack::stopScaled()
{
    // std::exchange clears the flag and returns its old value, so the stop command runs at most
    // once per start.
    if (!std::exchange(m_scaledRunning, false))
        return;
    QString error;
    // A failed stop only warns, since this also runs from the destructor.
    if (!scaleStack({QStringLiteral("stop")}, &error))
        qWarning().noquote() << error;
}

QString TestStack::scaledLogTails() const
{
    QString text;
    const QDir logs(m_dir.filePath(kScaledFolder + QStringLiteral("/logs")));
    // Each .log file under scaled/logs adds a header and its last 2500 characters; the result is
    // empty when there are no logs.
    for (const QString &name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
        text += QStringLiteral("\n--- %1 (end) ---\n%2")
                    .arg(name, readText(logs.filePath(name)).right(2500));
    return text;
}
