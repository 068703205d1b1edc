/*
 * Loads the server settings from one JSON file into ServerSettings, checking types and ranges and
 * filling defaults for members left out. Every read goes through a SettingsReader, which carries
 * the file's path, its directory for relative file names, and the first fault. After a fault,
 * reading continues with fallback values, so loading runs to the end and reports one message
 * naming the member. Keys and secrets may be written inline or kept in a file named by the same
 * member with "File" appended. The result holds settings only when no fault was recorded.
 */
#include "ServerSettings.h"

#include "VersionOrder.h"
#include "protocol/Base64Codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <thread>

namespace {

constexpr int kSecretsKeyBytes = 32;
constexpr int kMaxWorkerThreads = 1024;

// Reads the members of one settings file, remembering the first fault.
class SettingsReader
{
public:
    SettingsReader(QString path, QDir base)
        : m_path(std::move(path))
        , m_base(std::move(base))
    {
    }

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Only the first fault is kept and later ones are dropped, so the message names the first bad
    // member in read order.
    void fail(const QString &member, const QString &what)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1: \"%2\" %3").arg(m_path, member, what);
    }

    // A missing or null member gives the fallback. A value of another type records a fault and
    // gives an empty text.
    QString text(const QJsonObject &object, const QString &member, const QString &fallback = {})
    {
        const QJsonValue value = object.value(member);
        if (value.isUndefined() || value.isNull())
            return fallback;
        if (!value.isString())
            fail(member, QStringLiteral("must be a text"));
        return value.toString();
    }

    // The value must be an integral JSON number from low to high, or the fallback comes back.
    // toInteger(low - 1) turns a non-integral value into low - 1, which the range check rejects.
    // For port (1 to 65535), 80.5 reads as 0 and fails, and 70000 fails on the range.
    qint64 number(const QJsonObject &object, const QString &member, qint64 fallback, qint64 low,
                  qint64 high)
    {
        const QJsonValue value = object.value(member);
        if (value.isUndefined() || value.isNull())
            return fallback;
        const qint64 whole = value.toInteger(low - 1);
        if (!value.isDouble() || static_cast<double>(whole) != value.toDouble() || whole < low ||
            whole > high) {
            fail(member, QStringLiteral("must be a whole number from %1 to %2").arg(low).arg(high));
            return fallback;
        }
        return whole;
    }

    // A missing or null member gives an empty object, so every read from it falls back to
    // defaults. Another type records a fault and also gives an empty object.
    QJsonObject object(const QJsonObject &parent, const QString &member)
    {
        const QJsonValue value = parent.value(member);
        if (!value.isUndefined() && !value.isNull() && !value.isObject())
            fail(member, QStringLiteral("must be an object"));
        return value.toObject();
    }

    // Relative names resolve against the settings file's directory, not the working directory, and
    // cleanPath folds "..": "keys/../a.pem" next to /etc/plumex/s.json becomes /etc/plumex/a.pem.
    QString absolutePath(const QString &path) const
    {
        return QDir::cleanPath(m_base.absoluteFilePath(path));
    }

    // A value given inline under member, or read from the file named by member + "File".
    QString inlineOrFile(const QJsonObject &object, const QString &member)
    {
        const QString fileMember = member + QStringLiteral("File");
        const QString inlineText = text(object, member);
        const QString fileName = text(object, fileMember);
        // Exactly one of the two must be non-empty; an empty inline value counts as absent.
        if (!inlineText.isEmpty() && !fileName.isEmpty()) {
            fail(member, QStringLiteral("and \"%1\" are both given").arg(fileMember));
            return {};
        }
        if (!inlineText.isEmpty())
            return inlineText;
        if (fileName.isEmpty()) {
            fail(member, QStringLiteral("is missing (or give \"%1\")").arg(fileMember));
            return {};
        }
        QFile file(absolutePath(fileName));
        if (!file.open(QIODevice::ReadOnly)) {
            fail(fileMember,
                 QStringLiteral("names a file that cannot be read: ") + file.errorString());
            return {};
        }
        // The file is read whole as UTF-8 with nothing trimmed; only readSecretsKey trims its
        // value.
        return QString::fromUtf8(file.readAll());
    }

    // An empty value, whether from the member or the fallback, means no listener and is not a
    // fault.
    std::optional<ListenAddress> listen(const QJsonObject &object, const QString &member,
                                        const QString &fallback)
    {
        const QString value = text(object, member, fallback);
        if (value.isEmpty())
            return std::nullopt;
        const auto address = parseListenAddress(value);
        if (!address)
            fail(member, QStringLiteral("must be HOST:PORT"));
        return address;
    }

    QString hostUrl(const QJsonObject &object, const QString &member, const QString &fallback)
    {
        const QString value = text(object, member, fallback);
        const QUrl url(value, QUrl::StrictMode);
        const bool web = url.scheme() == u"http" || url.scheme() == u"https";
        if (!url.isValid() || !web || url.host().isEmpty() || !url.path().isEmpty() ||
            url.hasQuery())
            fail(member, QStringLiteral("must be an http or https address without a path"));
        return value;
    }

private:
    QString m_path;
    QDir m_base;
    QString m_error;
};

DatabaseSettings readDatabase(SettingsReader &reader, const QJsonObject &root)
{
    const QJsonObject object = reader.object(root, QStringLiteral("database"));
    DatabaseSettings database;
    // By default the database is SQLite at plumex.db beside the settings file. Only "postgres"
    // reads a host, port, name, user and password, each with its own default, and the driver name
    // is matched case-sensitively.
    const QString driver = reader.text(object, QStringLiteral("driver"), QStringLiteral("sqlite"));
    if (driver == u"sqlite") {
        database.driver = DatabaseSettings::Driver::Sqlite;
        database.path = reader.absolutePath(
            reader.text(object, QStringLiteral("path"), QStringLiteral("plumex.db")));
        return database;
    }
    if (driver != u"postgres") {
        reader.fail(QStringLiteral("driver"), QStringLiteral("must be \"sqlite\" or \"postgres\""));
        return database;
    }
    database.driver = DatabaseSettings::Driver::Postgres;
    database.host = reader.text(object, QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    database.port = static_cast<int>(reader.number(object, QStringLiteral("port"), 5432, 1, 65535));
    database.name = reader.text(object, QStringLiteral("name"), QStringLiteral("plumex"));
    database.user = reader.text(object, QStringLiteral("user"), QStringLiteral("plumex"));
    const QString passwordEnv = reader.text(object, QStringLiteral("passwordEnv"));
    // When passwordEnv is given, it names an environment variable, and that variable wins over any
    // inline password; an unset variable gives an empty password.
    database.password = passwordEnv.isEmpty() ? reader.text(object, QStringLiteral("password"))
                                              : qEnvironmentVariable(passwordEnv.toLocal8Bit());
    return database;
}

QByteArray readSecretsKey(SettingsReader &reader, const QJsonObject &root)
{
    // Trimmed, so a key file that ends in a newline still decodes.
    const QString text = reader.inlineOrFile(root, QStringLiteral("secretsKey")).trimmed();
    // Stops at any recorded fault, whether from this member or an earlier one, since only the
    // first is reported.
    if (reader.failed())
        return {};
    const auto key = Base64Codec::dataFromBase64String(text);
    if (!key || key->size() != kSecretsKeyBytes) {
        reader.fail(QStringLiteral("secretsKey"),
                    QStringLiteral("must be Base64 of %1 bytes").arg(kSecretsKeyBytes));
        return {};
    }
    return *key;
}

} // namespace

// Two workers per core, at least 8 and at most 1024: 2 cores give 8 and 16 cores give 32. A core
// count the library cannot tell comes back as 0 and also gives 8.
int defaultWorkerThreads()
{
    constexpr int kPerCore = 2;
    constexpr int kAtLeast = 8;
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores * kPerCore, kAtLeast, kMaxWorkerThreads);
}

std::optional<ListenAddress> parseListenAddress(const QString &text)
{
    // Splits at the last colon so bracketed IPv6 hosts work: "[::1]:9200" gives host ::1 and port
    // 9200. Each of these gives none: no colon, a leading colon, an empty host, or a port that is
    // not a number from 0 to 65535.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535 || host.isEmpty())
        return std::nullopt;
    return ListenAddress{host, static_cast<quint16>(port)};
}

SettingsLoad loadServerSettings(const QString &path)
{
    QFile file(path);
    // An unreadable file, or one that is not a JSON object, fails at once with its own message.
    // After that, every fault goes through the reader.
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt,
                QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString())};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject())
        return {std::nullopt,
                QStringLiteral("%1: not a JSON object (%2)").arg(path, parseError.errorString())};

    const QJsonObject root = document.object();
    SettingsReader reader(path, QFileInfo(path).absoluteDir());
    ServerSettings settings;
    if (const auto listen =
            reader.listen(root, QStringLiteral("listen"), QStringLiteral("127.0.0.1:9200")))
        settings.listen = *listen;
    settings.tlsListen = reader.listen(root, QStringLiteral("tlsListen"), {});
    const QJsonObject tls = reader.object(root, QStringLiteral("tls"));
    // When tls is given, both the certificate and the key must exist as files, with relative names
    // taken from the settings directory. A missing name resolves to the directory itself and so
    // fails the file check.
    if (!tls.isEmpty()) {
        settings.tls =
            TlsFiles{reader.absolutePath(reader.text(tls, QStringLiteral("certificateFile"))),
                     reader.absolutePath(reader.text(tls, QStringLiteral("keyFile")))};
        if (!QFileInfo(settings.tls->certificateFile).isFile() ||
            !QFileInfo(settings.tls->keyFile).isFile())
            reader.fail(QStringLiteral("tls"),
                        QStringLiteral("needs a readable \"certificateFile\" and \"keyFile\""));
    } else if (settings.tlsListen) {
        reader.fail(QStringLiteral("tlsListen"), QStringLiteral("needs \"tls\""));
    }
    settings.database = readDatabase(reader, root);
    settings.servicePrivateKeyPem = reader.inlineOrFile(root, QStringLiteral("servicePrivateKey"));
    settings.replyPublicKeyPem = reader.inlineOrFile(root, QStringLiteral("replyPublicKey"));
    settings.secretsKey = readSecretsKey(reader, root);
    // Token lifetime runs from 1 minute to 30 days (default 6 hours) and retention from 0 to 3650
    // days (default 1 day). Request size runs from 1 KiB to 16 MiB (default 64 KiB) and the
    // deadline from 0.1 s to 10 minutes (default 5 s).
    settings.tokenLifetimeSeconds =
        reader.number(root, QStringLiteral("tokenLifetimeSeconds"), 21600, 60, 30 * 86400);
    settings.cleanupRetentionSeconds =
        reader.number(root, QStringLiteral("cleanupRetentionSeconds"), 86400, 0, 3650 * 86400LL);
    settings.maxRequestBytes =
        reader.number(root, QStringLiteral("maxRequestBytes"), 65536, 1024, 16 * 1024 * 1024);
    settings.requestDeadlineMilliseconds =
        reader.number(root, QStringLiteral("requestDeadlineMilliseconds"), 5000, 100, 600000);
    settings.maxConnections =
        static_cast<int>(reader.number(root, QStringLiteral("maxConnections"), 4096, 1, 1000000));
    settings.ioThreads =
        static_cast<int>(reader.number(root, QStringLiteral("ioThreads"), 1, 1, 64));
    // The default depends on the machine's core count, and a given value is capped at the same
    // 1024.
    settings.workerThreads = static_cast<int>(reader.number(
        root, QStringLiteral("workerThreads"), defaultWorkerThreads(), 1, kMaxWorkerThreads));

    const QJsonObject qiniu = reader.object(root, QStringLiteral("qiniu"));
    // Each host keeps the value ServerSettings already holds unless the qiniu object names one,
    // and either way it must pass hostUrl().
    settings.rsHost = reader.hostUrl(qiniu, QStringLiteral("rsHost"), settings.rsHost);
    settings.rsfHost = reader.hostUrl(qiniu, QStringLiteral("rsfHost"), settings.rsfHost);
    // This member has no fallback, so a missing suffix leaves installSignSuffix empty.
    settings.installSignSuffix = reader.text(root, QStringLiteral("installSignSuffix"));

    const QJsonObject update = reader.object(root, QStringLiteral("update"));
    settings.update.latestVersion = reader.text(update, QStringLiteral("latestVersion"));
    settings.update.notes = reader.text(update, QStringLiteral("notes"));
    settings.update.downloadUrl = reader.text(update, QStringLiteral("downloadUrl"));
    settings.update.contact = reader.text(update, QStringLiteral("contact"));
    // latestVersion is optional, but when given it must be dot-separated numbers.
    if (!settings.update.latestVersion.isEmpty() &&
        !isWellFormedVersion(settings.update.latestVersion))
        reader.fail(QStringLiteral("latestVersion"),
                    QStringLiteral("must be numbers separated by dots, like 1.2.0"));

    if (reader.failed())
        return {std::nullopt, reader.error()};
    return {std::move(settings), {}};
}
