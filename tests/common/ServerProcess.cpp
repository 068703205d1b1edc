/*
 * Drives a real plumex-server binary for tests. DeploymentKeys holds the two RSA key pairs;
 * TestDatabase picks SQLite, or a PostgreSQL database made for this run, from the environment.
 * ServerProcess writes a JSON settings file from both, starts the binary, waits for its listening
 * lines and then sends it requests with cpp-httplib. call() wraps parameters in an envelope
 * encrypted for the service key and decrypts replies with the reply key, while storedRow and
 * setCloseDelete read and change the database directly. With PostgreSQL, prepare() has to succeed
 * before start(), since the settings name the database it creates.
 */
#include "ServerProcess.h"

#include "protocol/Base64Codec.h"
#include "protocol/Envelope.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <algorithm>
#include <httplib.h>
#include <utility>

namespace {

// Sanitizer builds start slowly on a busy machine.
constexpr int kStartTimeoutMs = 60000;
// Read and write timeout of each request, in seconds.
constexpr int kRequestTimeoutSeconds = 120;
const QByteArray kListeningPrefix = QByteArrayLiteral("plumex-server listening on ");
// The settings file holds only this variable's name; the password itself reaches the server
// through the process environment.
const QString kPasswordEnv = QStringLiteral("PLUMEX_TEST_DB_PASSWORD");

// The array is filled in 32-bit words, count / 4 of them; 8 and 32, the counts used here, fill it
// completely.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          static_cast<qsizetype>(count / 4));
    return bytes;
}

// A request that got no response returns the reply as default-constructed.
HttpReply toReply(const httplib::Result &result)
{
    HttpReply reply;
    if (!result)
        return reply;
    reply.status = result->status;
    reply.body = QByteArray::fromStdString(result->body);
    reply.contentType = QByteArray::fromStdString(result->get_header_value("Content-Type"));
    return reply;
}

} // namespace

std::optional<DeploymentKeys> DeploymentKeys::generate(int bits)
{
    // Both pairs get the same size; if either generation fails, no keys are returned.
    auto service = RsaPrivateKey::generate(bits);
    auto reply = RsaPrivateKey::generate(bits);
    if (!service || !reply)
        return std::nullopt;
    return DeploymentKeys{std::move(*service), std::move(*reply)};
}

// Any value other than exactly "postgres" selects SQLite.
TestDatabase::TestDatabase()
    : m_kind(qEnvironmentVariable("PLUMEX_SERVER_TEST_DATABASE") == u"postgres" ? Kind::Postgres
                                                                                : Kind::Sqlite)
{
}

TestDatabase::~TestDatabase()
{
    // Only a PostgreSQL run whose prepare() made a database has a name here. It is dropped through
    // the administration database, and FORCE ends sessions still connected to it.
    if (m_runDatabase.isEmpty())
        return;
    {
        QSqlDatabase admin = connect(m_adminDatabase, QStringLiteral("plumex-test-drop"));
        QSqlQuery drop(admin);
        // The name is made by prepare() from hexadecimal digits, not taken from outside.
        if (!drop.exec(
                QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_runDatabase)))
            qWarning() << "cannot drop" << m_runDatabase << drop.lastError().text();
    }
    // Removed only after the block above has destroyed its QSqlDatabase and QSqlQuery, since Qt
    // warns when a connection still in use is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("plumex-test-drop"));
}

// Registers a QPSQL connection under name with the stored server details and tries to open it;
// callers check isOpen and remove the connection by the same name once their copies are gone.
QSqlDatabase TestDatabase::connect(const QString &database, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(m_host);
    db.setPort(m_port);
    db.setUserName(m_user);
    db.setPassword(m_password);
    db.setDatabaseName(database);
    db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    db.open();
    return db;
}

bool TestDatabase::prepare(QString *error)
{
    if (m_kind == Kind::Sqlite)
        return true;
    // Read only for PostgreSQL. The password may be empty, but the other four must be set, and an
    // unset or non-numeric port reads as 0.
    m_host = qEnvironmentVariable("PLUMEX_PG_HOST");
    m_port = qEnvironmentVariableIntValue("PLUMEX_PG_PORT");
    m_user = qEnvironmentVariable("PLUMEX_PG_USER");
    m_adminDatabase = qEnvironmentVariable("PLUMEX_PG_DB");
    m_password = qEnvironmentVariable("PLUMEX_PG_PASSWORD");
    if (m_host.isEmpty() || m_port == 0 || m_user.isEmpty() || m_adminDatabase.isEmpty()) {
        *error =
            QStringLiteral("PLUMEX_PG_HOST, PLUMEX_PG_PORT, PLUMEX_PG_USER and PLUMEX_PG_DB "
                           "must name a PostgreSQL server (scripts/pg-test-server starts one)");
        return false;
    }
    const QString name = QStringLiteral("plumex-test-admin");
    bool created = false;
    {
        QSqlDatabase admin = connect(m_adminDatabase, name);
        if (!admin.isOpen()) {
            *error = QStringLiteral("cannot reach PostgreSQL at %1:%2: %3")
                         .arg(m_host)
                         .arg(m_port)
                         .arg(admin.lastError().text());
        } else {
            // A different name each run, 16 lowercase hexadecimal digits after the prefix, so
            // parallel runs against one server get different databases.
            const QString candidate =
                QStringLiteral("plumex_test_") + QString::fromLatin1(randomBytes(8).toHex());
            QSqlQuery create(admin);
            // The name goes in unquoted, which works because it holds only lowercase letters,
            // digits and underscores.
            created = create.exec(QStringLiteral("CREATE DATABASE %1").arg(candidate));
            if (created)
                m_runDatabase = candidate;
            else
                *error = QStringLiteral("cannot create a database: ") + create.lastError().text();
        }
    }
    // Removed on failure too, so the fixed connection name can be used again on the next call.
    QSqlDatabase::removeDatabase(name);
    return created;
}

// The database member of the server settings: a file path for SQLite, or connection details and
// the password variable's name for PostgreSQL, where m_runDatabase is empty unless prepare()
// succeeded.
QJsonObject TestDatabase::settingsMember(const QString &sqliteFile) const
{
    if (m_kind == Kind::Sqlite)
        return {{QStringLiteral("driver"), QStringLiteral("sqlite")},
                {QStringLiteral("path"), sqliteFile}};
    return {{QStringLiteral("driver"), QStringLiteral("postgres")},
            {QStringLiteral("host"), m_host},
            {QStringLiteral("port"), m_port},
            {QStringLiteral("name"), m_runDatabase},
            {QStringLiteral("user"), m_user},
            {QStringLiteral("passwordEnv"), kPasswordEnv}};
}

QSqlDatabase TestDatabase::inspect(const QString &sqliteFile)
{
    // A running counter gives each call a new connection name, so connections not yet removed
    // never clash; the caller removes it through db.connectionName().
    const QString name = QStringLiteral("plumex-test-inspect-%1").arg(++m_connections);
    if (m_kind == Kind::Postgres)
        return connect(m_runDatabase, name);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(sqliteFile);
    db.open();
    return db;
}

// The secrets key is drawn once per object, so every start of this object writes the same key into
// the settings.
ServerProcess::ServerProcess(const DeploymentKeys &keys, TestDatabase &database,
                             const QString &folder)
    : m_keys(keys)
    , m_database(database)
    , m_folder(folder)
    , m_secretsKey(randomBytes(32))
{
}

ServerProcess::~ServerProcess()
{
    stop();
}

// The environment variable wins over the compiled-in path; with neither, the path is empty and
// start() fails when the process does not start.
QString ServerProcess::binaryPath()
{
    const QString fromEnvironment = qEnvironmentVariable("PLUMEX_SERVER_BINARY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef PLUMEX_SERVER_BINARY
    return QStringLiteral(PLUMEX_SERVER_BINARY);
#else
    return {};
#endif
}

QString ServerProcess::settingsPath() const
{
    return QDir(m_folder).filePath(QStringLiteral("server.json"));
}

QString ServerProcess::sqlitePath() const
{
    return QDir(m_folder).filePath(QStringLiteral("plumex.db"));
}

QString ServerProcess::logPath() const
{
    return QDir(m_folder).filePath(QStringLiteral("server.log"));
}

QJsonObject ServerProcess::settings() const
{
    // Port 0 lets the system choose a free port, which the server then reports in its listening
    // line.
    QJsonObject settings{
        {QStringLiteral("listen"), QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("servicePrivateKey"), m_keys.service.toPkcs1Pem()},
        {QStringLiteral("replyPublicKey"), m_keys.reply.publicKey().toSpkiPem()},
        {QStringLiteral("secretsKey"), Base64Codec::base64StringFromData(m_secretsKey)},
        {QStringLiteral("database"), m_database.settingsMember(sqlitePath())},
        {QStringLiteral("installSignSuffix"), signSuffix()},
        {QStringLiteral("update"),
         QJsonObject{
             {QStringLiteral("latestVersion"), QStringLiteral("1.10.0")},
             {QStringLiteral("notes"), QStringLiteral("修复了上传问题")},
             {QStringLiteral("downloadUrl"), QStringLiteral("https://plumex.example/dl")},
             {QStringLiteral("contact"), QStringLiteral("联系我们：support@plumex.example")}}},
        {QStringLiteral("workerThreads"), 40},
        // Nothing listens there: no test reaches beyond this machine by accident.
        {QStringLiteral("qiniu"),
         QJsonObject{{QStringLiteral("rsHost"), QStringLiteral("http://127.0.0.1:9")},
                     {QStringLiteral("rsfHost"), QStringLiteral("http://127.0.0.1:9")}}},
    };
    // Overrides replace whole top-level members: an override for "update" replaces the entire
    // update object and is not merged into it.
    for (auto it = m_overrides.begin(); it != m_overrides.end(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}

bool ServerProcess::start()
{
    // Any earlier server is stopped first, so calling start() again restarts it with freshly
    // written settings.
    stop();
    m_error.clear();
    m_httpUrl.clear();
    m_httpsUrl.clear();
    QFile file(settingsPath());
    if (!QDir().mkpath(m_folder) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write the settings file ") + settingsPath();
        return false;
    }
    const QJsonObject current = settings();
    file.write(QJsonDocument(current).toJson());
    file.close();
    // With a tlsListen member, two listening lines are awaited, one for HTTP and one for HTTPS;
    // otherwise one.
    const int expectedLines = current.contains(QStringLiteral("tlsListen")) ? 2 : 1;

    m_process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kPasswordEnv, m_database.password());
    m_process->setProcessEnvironment(environment);
    // A file, not a pipe: nobody reads a pipe while a test waits on a request.
    m_process->setStandardErrorFile(logPath(), QIODevice::Append);
    m_process->start(binaryPath(), {QStringLiteral("--config"), settingsPath()});
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(binaryPath(), m_process->errorString());
        m_process.reset();
        return false;
    }

    const QDeadlineTimer deadline(kStartTimeoutMs);
    int lines = 0;
    // Reads standard output line by line until enough listening lines arrive, the process stops
    // running, the 60-second deadline passes, or a line without the prefix appears.
    while (lines < expectedLines && !deadline.hasExpired()) {
        if (!m_process->canReadLine()) {
            if (m_process->state() != QProcess::Running)
                break;
            m_process->waitForReadyRead(100);
            continue;
        }
        const QByteArray line = m_process->readLine().trimmed();
        if (!line.startsWith(kListeningPrefix))
            break;
        // The scheme picks the field: lines with an https: URL fill m_httpsUrl, all others
        // m_httpUrl.
        const QString url = QString::fromUtf8(line.mid(kListeningPrefix.size()));
        (url.startsWith(u"https:") ? m_httpsUrl : m_httpUrl) = url;
        ++lines;
    }
    // The log goes into the error, and the stop() that follows prints nothing, because m_listening
    // is still false here.
    if (lines < expectedLines) {
        m_error = QStringLiteral("no listening line; log (%1): %2")
                      .arg(logPath(), QString::fromUtf8(log()));
        stop();
        return false;
    }
    m_listening = true;
    return true;
}

// Sends a terminate request, falls back to kill after 60 seconds, and returns the exit code; -1
// when the process did not exit normally, 0 when there was no process, in which case m_exitCode
// keeps its earlier value.
int ServerProcess::stop()
{
    if (!m_process)
        return 0;
    int code = -1;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(kStartTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished();
        }
    }
    if (m_process->exitStatus() == QProcess::NormalExit)
        code = m_process->exitCode();
    m_process.reset();
    m_exitCode = code;
    const bool wasListening = std::exchange(m_listening, false);
    // The log is printed only for a server that had reported listening, and only its last 8000
    // bytes.
    if (code != 0 && wasListening)
        qWarning().noquote() << "plumex-server ended with" << code << "; its log (" << logPath()
                             << "):\n"
                             << log().right(8000);
    return code;
}

// Kills without a terminate request and records -1 as the exit code; unlike stop(), it prints no
// log.
void ServerProcess::kill()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished();
    m_process.reset();
    m_exitCode = -1;
    m_listening = false;
}

bool ServerProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray ServerProcess::log() const
{
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 ServerProcess::httpPort() const
{
    // Taken from the HTTP URL the server printed; with no URL, port() gives -1, which becomes
    // 65535 as a quint16.
    return static_cast<quint16>(QUrl(m_httpUrl).port());
}

// Only the form's data member is sent, as data=<text>; the body is empty when encryption fails.
QByteArray ServerProcess::envelopeBody(const QVariantMap &parameters) const
{
    const auto form = rsaEncryption(parameters, m_keys.service.publicKey());
    if (!form)
        return {};
    return "data=" + form->value(QStringLiteral("data")).toString().toLatin1();
}

ServerProcess::Call ServerProcess::call(const QString &operation,
                                        const QVariantMap &parameters) const
{
    // With a status other than 200 nothing is decrypted, and a 200 whose body does not decrypt to
    // a JSON object also leaves the reply unset.
    Call call;
    call.http = post(QStringLiteral("/api") + operation, envelopeBody(parameters));
    if (call.http.status != 200)
        return call;
    const QJsonDocument body = QJsonDocument::fromJson(call.http.body);
    const auto reply = rsaDecrypt(QJsonValue(body.object()), m_keys.reply);
    if (reply && reply->isObject())
        call.reply = reply->toObject();
    return call;
}

HttpReply ServerProcess::post(const QString &path, const QByteArray &body,
                              const QByteArray &contentType, Transfer transfer) const
{
    httplib::Client client("127.0.0.1", httpPort());
    client.set_read_timeout(kRequestTimeoutSeconds, 0);
    client.set_write_timeout(kRequestTimeoutSeconds, 0);
    // With length, the whole body goes as one request with Content-Length; otherwise a content
    // provider sends it in pieces.
    if (transfer == Transfer::WithLength)
        return toReply(
            client.Post(path.toStdString(), body.toStdString(), contentType.toStdString()));

    // Transfer-Encoding: chunked, in pieces of 1000 bytes.
    const auto provider = [&body](size_t offset, httplib::DataSink &sink) {
        // httplib passes the offset of the data already sent, so a 2500-byte body goes as 1000,
        // 1000 and 500 bytes, and then the stream is marked done.
        if (offset >= static_cast<size_t>(body.size())) {
            sink.done();
            return true;
        }
        const size_t piece = std::min<size_t>(1000, static_cast<size_t>(body.size()) - offset);
        // The provider holds body by reference, which stays valid because Post finishes before
        // this function returns.
        return sink.write(body.constData() + offset, piece);
    };
    return toReply(client.Post(path.toStdString(), provider, contentType.toStdString()));
}

HttpReply ServerProcess::get(const QString &pathWithQuery) const
{
    httplib::Client client("127.0.0.1", httpPort());
    client.set_read_timeout(kRequestTimeoutSeconds, 0);
    // The tests write their addresses encoded as they mean them.
    client.set_url_encode(false);
    return toReply(client.Get(pathWithQuery.toStdString()));
}

// Reads the first machine_config row for machine into a map from column name to value, through a
// connection of its own that is removed once the query objects are gone; with no row, the map is
// empty and a warning is printed.
QVariantMap ServerProcess::storedRow(const QString &machine)
{
    QVariantMap row;
    QString name;
    {
        QSqlDatabase db = m_database.inspect(sqlitePath());
        name = db.connectionName();
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT * FROM machine_config WHERE machine = ?"));
        query.addBindValue(machine);
        if (query.exec() && query.next()) {
            const QSqlRecord record = query.record();
            for (int i = 0; i < record.count(); ++i)
                row.insert(record.fieldName(i), record.value(i));
        } else {
            qWarning() << "no stored row:" << query.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return row;
}

// Changes is_close_delete directly in the database; true only when exactly one row changed, so an
// unknown machine gives false.
bool ServerProcess::setCloseDelete(const QString &machine, const QString &value)
{
    bool done = false;
    QString name;
    {
        QSqlDatabase db = m_database.inspect(sqlitePath());
        name = db.connectionName();
        QSqlQuery query(db);
        query.prepare(
            QStringLiteral("UPDATE machine_config SET is_close_delete = ? WHERE machine = ?"));
        query.addBindValue(value);
        query.addBindValue(machine);
        done = query.exec() && query.numRowsAffected() == 1;
    }
    QSqlDatabase::removeDatabase(name);
    return done;
}
