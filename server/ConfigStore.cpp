#include "ConfigStore.h"

#include "ServerLog.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// A schema step: statements without values, run in the migration transaction.
struct Migration
{
    int version;
    QStringList statements;
};

const QList<Migration> &migrations()
{
    static const QList<Migration> steps{
        {1,
         {QStringLiteral("CREATE TABLE machine_config ("
                         " machine TEXT PRIMARY KEY,"
                         " access_key TEXT NOT NULL,"
                         " secret_key_sealed TEXT NOT NULL,"
                         " bucket TEXT NOT NULL,"
                         " base_url TEXT NOT NULL,"
                         " https_url TEXT NOT NULL,"
                         " is_close_delete TEXT NOT NULL DEFAULT '0',"
                         " updated_at BIGINT NOT NULL)")}},
    };
    return steps;
}

// Any two servers migrating the same PostgreSQL database take this lock in turn.
constexpr qint64 kMigrationLockId = 0x706c756d6578; // "plumex"

const QString kFindStatement =
    QStringLiteral("SELECT access_key, secret_key_sealed, bucket, base_url, https_url,"
                   " is_close_delete FROM machine_config WHERE machine = ?");
// Both SQLite and PostgreSQL know this upsert; is_close_delete is left as it is.
const QString kSaveStatement = QStringLiteral(
    "INSERT INTO machine_config (machine, access_key, secret_key_sealed, bucket, base_url,"
    " https_url, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (machine) DO UPDATE SET access_key = excluded.access_key,"
    " secret_key_sealed = excluded.secret_key_sealed, bucket = excluded.bucket,"
    " base_url = excluded.base_url, https_url = excluded.https_url,"
    " updated_at = excluded.updated_at");

QString describe(const QSqlError &error)
{
    return error.text().simplified();
}

bool exec(QSqlDatabase &db, const QString &statement, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    *error = describe(query.lastError());
    return false;
}

// Opens a connection under the given name; an invalid database and the reason on failure.
QSqlDatabase openConnection(const DatabaseSettings &settings, const QString &name, QString *error)
{
    const bool sqlite = settings.driver == DatabaseSettings::Driver::Sqlite;
    QSqlDatabase db = QSqlDatabase::addDatabase(
        sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), name);
    if (sqlite) {
        db.setDatabaseName(settings.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    } else {
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setDatabaseName(settings.name);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    }
    // Write-ahead log plus a sync at every commit: an acknowledged save survives a kill.
    const bool ready =
        db.open() && (!sqlite || (exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), error) &&
                                  exec(db, QStringLiteral("PRAGMA synchronous=FULL"), error)));
    if (ready)
        return db;
    if (error->isEmpty())
        *error = describe(db.lastError());
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
    return db;
}

QAtomicInteger<quint64> g_storeCount;

} // namespace

// One thread's connection with its prepared statements.
struct ConfigStore::Session
{
    QString name;
    QSqlDatabase db;
    QSqlQuery findQuery;
    QSqlQuery saveQuery;

    ~Session()
    {
        findQuery = QSqlQuery();
        saveQuery = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
};

thread_local std::map<const ConfigStore *, std::unique_ptr<ConfigStore::Session>>
    ConfigStore::t_sessions;

ConfigStore::ConfigStore(DatabaseSettings settings, SecretBox secrets)
    : m_settings(std::move(settings))
    , m_secrets(std::move(secrets))
    , m_namePrefix(QStringLiteral("plumex-store-%1-").arg(g_storeCount.fetchAndAddRelaxed(1)))
{
}

ConfigStore::~ConfigStore()
{
    t_sessions.erase(this);
}

ConfigStore::Session *ConfigStore::session() const
{
    auto found = t_sessions.find(this);
    if (found != t_sessions.end())
        return found->second.get();

    static QAtomicInteger<quint64> connectionCount;
    auto session = std::make_unique<Session>();
    session->name = m_namePrefix + QString::number(connectionCount.fetchAndAddRelaxed(1));
    QString error;
    session->db = openConnection(m_settings, session->name, &error);
    if (!session->db.isValid()) {
        qCWarning(lcServer) << "cannot open the database:" << error;
        return nullptr;
    }
    session->findQuery = QSqlQuery(session->db);
    session->saveQuery = QSqlQuery(session->db);
    if (!session->findQuery.prepare(kFindStatement) ||
        !session->saveQuery.prepare(kSaveStatement)) {
        qCWarning(lcServer) << "cannot prepare statements:"
                            << describe(session->findQuery.lastError())
                            << describe(session->saveQuery.lastError());
        return nullptr;
    }
    return t_sessions.emplace(this, std::move(session)).first->second.get();
}

StoreResult ConfigStore::migrate()
{
    QString error;
    const QString name = m_namePrefix + QStringLiteral("migrate");
    StoreResult result;
    {
        QSqlDatabase db = openConnection(m_settings, name, &error);
        if (!db.isValid())
            return {false, QStringLiteral("cannot open the database: ") + error};

        const bool sqlite = m_settings.driver == DatabaseSettings::Driver::Sqlite;
        // SQLite: IMMEDIATE takes the write lock at once, so two servers cannot both read an
        // old version. PostgreSQL: an advisory lock for the transaction does the same.
        bool ok =
            exec(db, sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"), &error);
        if (ok && !sqlite) {
            QSqlQuery lock(db);
            ok = lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
            lock.addBindValue(kMigrationLockId);
            ok = ok && lock.exec();
            if (!ok)
                error = describe(lock.lastError());
        }
        ok = ok && exec(db,
                        QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version"
                                       " (version INTEGER NOT NULL)"),
                        &error);

        int version = 0;
        bool hasRow = false;
        if (ok) {
            QSqlQuery query(db);
            ok = query.exec(QStringLiteral("SELECT version FROM schema_version"));
            if (ok && query.next()) {
                hasRow = true;
                version = query.value(0).toInt();
            }
            if (!ok)
                error = describe(query.lastError());
        }
        if (ok && version > kSchemaVersion) {
            ok = false;
            error = QStringLiteral("the database schema is version %1, newer than this program's "
                                   "version %2")
                        .arg(version)
                        .arg(kSchemaVersion);
        }
        for (const Migration &step : migrations()) {
            if (!ok || step.version <= version)
                continue;
            for (const QString &statement : step.statements)
                ok = ok && exec(db, statement, &error);
            if (ok)
                qCInfo(lcServer) << "database schema upgraded to version" << step.version;
        }
        if (ok) {
            QSqlQuery query(db);
            ok = query.prepare(hasRow ? QStringLiteral("UPDATE schema_version SET version = ?")
                                      : QStringLiteral("INSERT INTO schema_version (version)"
                                                       " VALUES (?)"));
            query.addBindValue(kSchemaVersion);
            ok = ok && query.exec();
            if (!ok)
                error = describe(query.lastError());
        }
        QString ignored;
        if (!ok || !exec(db, QStringLiteral("COMMIT"), &error)) {
            exec(db, QStringLiteral("ROLLBACK"), &ignored);
            result = {false, QStringLiteral("cannot set up the database schema: ") + error};
        } else {
            result = {true, {}};
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

StoreLookup ConfigStore::find(const QString &machine) const
{
    Session *current = session();
    if (!current)
        return {StoreLookup::Status::Failed, {}, QStringLiteral("database unavailable")};

    QSqlQuery &query = current->findQuery;
    query.bindValue(0, machine);
    if (!query.exec()) {
        const QString error = describe(query.lastError());
        t_sessions.erase(this); // reconnect on the next call
        return {StoreLookup::Status::Failed, {}, error};
    }
    if (!query.next()) {
        query.finish();
        return {StoreLookup::Status::NotFound, {}, {}};
    }
    MachineConfig config;
    config.machine = machine;
    config.accessKey = query.value(0).toString();
    const QString sealed = query.value(1).toString();
    config.bucket = query.value(2).toString();
    config.baseUrl = query.value(3).toString();
    config.httpsUrl = query.value(4).toString();
    config.closeDelete = query.value(5).toString();
    query.finish();

    const auto secret = m_secrets.open(sealed, machine.toUtf8());
    if (!secret)
        return {StoreLookup::Status::Failed,
                {},
                QStringLiteral("the stored secret key does not open with this secretsKey")};
    config.secretKey = QString::fromUtf8(*secret);
    return {StoreLookup::Status::Found, std::move(config), {}};
}

StoreResult ConfigStore::save(const MachineConfig &config) const
{
    const auto sealed = m_secrets.seal(config.secretKey.toUtf8(), config.machine.toUtf8());
    if (!sealed)
        return {false, QStringLiteral("cannot seal the secret key")};
    Session *current = session();
    if (!current)
        return {false, QStringLiteral("database unavailable")};

    QSqlQuery &query = current->saveQuery;
    query.bindValue(0, config.machine);
    query.bindValue(1, config.accessKey);
    query.bindValue(2, *sealed);
    query.bindValue(3, config.bucket);
    query.bindValue(4, config.baseUrl);
    query.bindValue(5, config.httpsUrl);
    query.bindValue(6, QDateTime::currentSecsSinceEpoch());
    QSqlDatabase &db = current->db;
    const bool ok = db.transaction() && query.exec() && db.commit();
    if (ok)
        return {true, {}};

    const QString error =
        describe(query.lastError().isValid() ? query.lastError() : db.lastError());
    db.rollback();
    t_sessions.erase(this);
    return {false, error};
}
