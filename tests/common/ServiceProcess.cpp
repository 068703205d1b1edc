/*
 * Runs the real server binary for the tests of its clients. The constructor makes two RSA keys and
 * a random secrets key. start() writes a settings file holding them into the temporary folder,
 * launches the binary and takes its address from the first stdout line. clientSettings() then
 * hands clients that address and the matching key halves. stop() runs before every start and on
 * destruction, so one object can start the server again and again, reusing the same folder,
 * database file and log.
 */
#include "ServiceProcess.h"

#include "protocol/Base64Codec.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace {

// Sanitizer builds start slowly on a busy machine.
constexpr int kStartTimeoutMs = 60000;
const QByteArray kListeningPrefix = QByteArrayLiteral("plumex-server listening on ");

} // namespace

ServiceProcess::ServiceProcess()
    : m_serviceKey(RsaPrivateKey::generate(2048))
    , m_replyKey(RsaPrivateKey::generate(2048))
    , m_secretsKey(32, Qt::Uninitialized)
{
    // The 32-byte key is filled as 32 / 4 = 8 random 32-bit words, and it goes base64-encoded into
    // the server's settings.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(m_secretsKey.data()),
                                          m_secretsKey.size() / 4);
}

ServiceProcess::~ServiceProcess()
{
    stop();
}

QString ServiceProcess::binaryPath()
{
    return qEnvironmentVariable("PLUMEX_SERVER_BINARY");
}

bool ServiceProcess::start(const QString &bucketBaseUrl, const QJsonObject &overrides)
{
    stop();
    m_error.clear();
    // Key generation can fail and leave an optional empty, so start refuses rather than write
    // settings without a key.
    if (binaryPath().isEmpty() || !m_dir.isValid() || !m_serviceKey || !m_replyKey) {
        m_error = QStringLiteral("PLUMEX_SERVER_BINARY is not set, or no keys or folder");
        return false;
    }
    // Nothing listens on port 9: without a bucket no request leaves this machine by accident.
    const QString bucket =
        bucketBaseUrl.isEmpty() ? QStringLiteral("http://127.0.0.1:9") : bucketBaseUrl;
    // Port 0 in "listen" lets the server choose a free port, which is then learned from its
    // listening line.
    QJsonObject settings{
        {QStringLiteral("listen"), QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("database"),
         QJsonObject{{QStringLiteral("driver"), QStringLiteral("sqlite")},
                     {QStringLiteral("path"), m_dir.filePath(QStringLiteral("plumex.db"))}}},
        {QStringLiteral("servicePrivateKey"), m_serviceKey->toPkcs1Pem()},
        {QStringLiteral("replyPublicKey"), m_replyKey->publicKey().toSpkiPem()},
        {QStringLiteral("secretsKey"), Base64Codec::base64StringFromData(m_secretsKey)},
        {QStringLiteral("installSignSuffix"), installSignSuffix()},
        {QStringLiteral("qiniu"),
         QJsonObject{{QStringLiteral("rsHost"), bucket}, {QStringLiteral("rsfHost"), bucket}}},
        {QStringLiteral("update"),
         QJsonObject{{QStringLiteral("latestVersion"), QStringLiteral("1.0.0")}}}};
    // Overrides replace whole top-level members: an override of "update" replaces the entire
    // object, so a caller who still wants latestVersion must repeat it.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        settings.insert(it.key(), it.value());
    const QString settingsPath = m_dir.filePath(QStringLiteral("server.json"));
    if (!writeSettingsFile(settingsPath, settings)) {
        m_error = QStringLiteral("cannot write ") + settingsPath;
        return false;
    }

    m_process = std::make_unique<QProcess>();
    // A file, not a pipe: nobody reads a pipe while a test waits for something else.
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("server.log")),
                                    QIODevice::Append);
    m_process->start(binaryPath(), {QStringLiteral("--config"), settingsPath});
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(binaryPath(), m_process->errorString());
        m_process.reset();
        return false;
    }
    // The deadline counts from the moment the process started. The loop polls in 100 ms slices and
    // gives up early when the server exits before printing a full line.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_process->canReadLine() && m_process->state() == QProcess::Running &&
           !deadline.hasExpired())
        m_process->waitForReadyRead(100);
    const QByteArray line = m_process->readLine().trimmed();
    if (!line.startsWith(kListeningPrefix + "http://")) {
        m_error = QStringLiteral("no listening line (got \"%1\"); log: %2")
                      .arg(QString::fromUtf8(line), QString::fromUtf8(log()));
        // A server that runs but printed something else is ended here, so a failed start leaves no
        // process behind.
        stop();
        return false;
    }
    m_baseUrl = QString::fromUtf8(line.mid(kListeningPrefix.size()));
    return true;
}

void ServiceProcess::stop()
{
    // The address is cleared before the process check, so baseUrl() is empty after stop even when
    // nothing was running.
    m_baseUrl.clear();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // SIGTERM comes first so the server can finish cleanly; kill follows only when it has not
        // ended within the same 60-second limit.
        m_process->terminate();
        if (!m_process->waitForFinished(kStartTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished();
        }
    }
    m_process.reset();
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray ServiceProcess::log() const
{
    // The log is opened in append mode on every start, so this returns the stderr of all runs in
    // this folder, oldest first, and is empty when nothing was written yet.
    QFile file(m_dir.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject ServiceProcess::clientSettings(const QString &uploadHost,
                                           const QString &uploadBackupHost) const
{
    // Before start() the base URL is empty, so serviceBaseUrl is just "/api". A key that failed to
    // generate gives an empty string.
    QJsonObject settings{
        {QStringLiteral("serviceBaseUrl"), m_baseUrl + QStringLiteral("/api")},
        {QStringLiteral("servicePublicKey"),
         m_serviceKey ? m_serviceKey->publicKey().toSpkiPem() : QString()},
        {QStringLiteral("replyPrivateKey"), m_replyKey ? m_replyKey->toPkcs1Pem() : QString()},
        {QStringLiteral("installServiceBaseUrl"), QStringLiteral("https://127.0.0.1:9443")},
        {QStringLiteral("installSignSuffix"), installSignSuffix()},
        {QStringLiteral("productSiteUrl"), QStringLiteral("https://plumex.example/")},
        {QStringLiteral("helpPageUrl"), QStringLiteral("https://plumex.example/help")}};
    // Upload hosts are added only when given; otherwise the members are absent.
    if (!uploadHost.isEmpty())
        settings.insert(QStringLiteral("uploadHost"), uploadHost);
    if (!uploadBackupHost.isEmpty())
        settings.insert(QStringLiteral("uploadBackupHost"), uploadBackupHost);
    return settings;
}

bool ServiceProcess::writeSettingsFile(const QString &path, const QJsonObject &settings)
{
    QFile file(path);
    // The file is opened, and created, before its mode is narrowed to owner-only, and the key is
    // written only after that.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // It holds a private key.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Success means at least one byte was written.
    return file.write(QJsonDocument(settings).toJson()) > 0;
}
