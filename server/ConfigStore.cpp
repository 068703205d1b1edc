#include "ConfigStore.h"

#include "ServerLog.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <algorithm>
#include <utility>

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

// The longest pause between two tries of the same work.
constexpr int kLongestPauseMilliseconds = 1000;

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

// The error code a driver gives: a PostgreSQL SQLSTATE or an SQLite result code. Anything else
// it might hold is not shown.
QString errorCode(const QSqlError &error)
{
    const QString code = error.nativeErrorCode().trimmed();
    static const QRegularExpression shape(QStringLiteral("^[0-9A-Z]{1,5}$"));
    return shape.match(code).hasMatch() ? code : QString();
}

// A fixed text for a PostgreSQL SQLSTATE, by its class.
QString postgresMeaning(const QString &code)
{
    if (code.isEmpty())
        return QStringLiteral("connection lost or refused");
    if (code == u"40001")
        return QStringLiteral("serialization failure");
    if (code == u"40P01")
        return QStringLiteral("deadlock");
    static const std::pair<const char *, const char *> classes[] = {
        {"08", "connection failure"},
        {"22", "value refused"},
        {"23", "constraint violated"},
        {"25", "invalid transaction state"},
        {"28", "authorization refused"},
        {"3D", "no such database"},
        {"40", "transaction rolled back"},
        {"42", "statement refused (syntax or access rule)"},
        {"53", "insufficient resources"},
        {"54", "program limit exceeded"},
        {"57", "the server stopped the work (shutdown or cancel)"},
        {"58", "system error"},
        {"XX", "internal error"},
    };
    for (const auto &[prefix, meaning] : classes) {
        if (code.startsWith(QLatin1StringView(prefix)))
            return QString::fromLatin1(meaning);
    }
    return QStringLiteral("statement failed");
}

// A fixed text for an SQLite result code (extended codes by their primary code).
QString sqliteMeaning(const QString &code)
{
    bool number = false;
    const int primary = code.toInt(&number) & 0xff;
    if (!number)
        return QStringLiteral("statement failed");
    switch (primary) {
    case 5:
        return QStringLiteral("database busy");
    case 6:
        return QStringLiteral("table locked");
    case 8:
        return QStringLiteral("read-only database");
    case 10:
        return QStringLiteral("disk I/O error");
    case 11:
        return QStringLiteral("database file corrupt");
    case 13:
        return QStringLiteral("disk full");
    case 14:
        return QStringLiteral("cannot open the database file");
    case 19:
        return QStringLiteral("constraint violated");
    case 26:
        return QStringLiteral("not a database file");
    default:
        return QStringLiteral("statement failed");
    }
}

// A database error for the log and for callers: its code and a fixed text. Never the driver's
// message, which may quote the row (PostgreSQL's "Failing row contains (...)" holds the whole
// machine identifier).
QString describe(const QSqlError &error, bool postgres)
{
    const QString code = errorCode(error);
    return QStringLiteral("database error %1 (%2)")
        .arg(code.isEmpty() ? QStringLiteral("without code") : code,
             postgres ? postgresMeaning(code) : sqliteMeaning(code));
}

enum class FailureKind
{
    Permanent, // the work itself is refused: trying again gives the same
    Transient, // a lost connection, a serialization failure, a deadlock, a busy file
};

FailureKind classify(const QSqlError &error, bool postgres)
{
    const QString code = errorCode(error);
    if (!postgres) {
        bool number = false;
        const int primary = code.toInt(&number) & 0xff;
        return number && (primary == 5 || primary == 6) ? FailureKind::Transient
                                                        : FailureKind::Permanent;
    }
    // No SQLSTATE: libpq's own error, the connection broke ("server closed the connection
    // unexpectedly"). 57P01-57P03: the server ended the backend, crashed, or is starting.
    if (code.isEmpty() || code.startsWith(u"08") || code == u"57P01" || code == u"57P02" ||
        code == u"57P03" || code == u"40001" || code == u"40P01")
        return FailureKind::Transient;
    return FailureKind::Permanent;
}

bool exec(QSqlDatabase &db, const QString &statement, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    *error = describe(query.lastError(), db.driverName() == u"QPSQL");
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
        *error = describe(db.lastError(), !sqlite);
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
    return db;
}

QAtomicInteger<quint64> g_storeCount;

// The text as stored: a null QString (a member that was not sent) becomes the empty text.
QString stored(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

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
        // The connection goes first, and the prepared statements end with it: nothing more is
        // sent over a connection that may have died (Qt would warn for every statement that it
        // could not free there).
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        findQuery = QSqlQuery();
        saveQuery = QSqlQuery();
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

ConfigStore::Session *ConfigStore::session(QString *failure, bool *transient) const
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
        *failure = QStringLiteral("cannot open the database: ") + error;
        *transient = true; // the database may be restarting
        return nullptr;
    }
    session->findQuery = QSqlQuery(session->db);
    session->saveQuery = QSqlQuery(session->db);
    for (auto [query, statement] : {std::pair{&session->findQuery, &kFindStatement},
                                    std::pair{&session->saveQuery, &kSaveStatement}}) {
        if (!query->prepare(*statement)) {
            *failure = QStringLiteral("cannot prepare statements: ") +
                       describe(query->lastError(), isPostgres());
            *transient = classify(query->lastError(), isPostgres()) == FailureKind::Transient;
            return nullptr;
        }
    }
    return t_sessions.emplace(this, std::move(session)).first->second.get();
}

QString ConfigStore::target() const
{
    if (!isPostgres())
        return m_settings.path;
    return QStringLiteral("\"%1\" on %2:%3 as \"%4\"")
        .arg(m_settings.name, m_settings.host)
        .arg(m_settings.port)
        .arg(m_settings.user);
}

bool ConfigStore::isPostgres() const
{
    return m_settings.driver == DatabaseSettings::Driver::Postgres;
}

QString ConfigStore::run(const Work &work, const RetryPolicy &policy, const char *what) const
{
    const QDeadlineTimer budget(policy.budgetMilliseconds);
    int pause = policy.firstPauseMilliseconds;
    for (int attempt = 1;; ++attempt) {
        QString failure;
        bool transient = false;
        if (Session *current = session(&failure, &transient)) {
            const std::optional<QSqlError> error = work(*current);
            if (!error)
                return {};
            failure = describe(*error, isPostgres());
            transient = classify(*error, isPostgres()) == FailureKind::Transient;
            // A connection that failed is not trusted again: QPSQL keeps a connection whose
            // server went away "open", so it would fail every later call. Closing it also rolls
            // back whatever transaction it had open.
            t_sessions.erase(this);
        }
        if (!transient || attempt >= policy.attempts || budget.remainingTime() < pause)
            return failure;
        qCInfo(lcServer).noquote() << what << "met" << failure << "- trying again, attempt"
                                   << attempt + 1 << "of" << policy.attempts;
        if (pause > 0)
            QThread::msleep(static_cast<unsigned long>(pause));
        pause = std::min(pause * 2, kLongestPauseMilliseconds);
    }
}

StoreResult ConfigStore::migrate()
{
    QString error;
    const QString name = m_namePrefix + QStringLiteral("migrate");
    StoreResult result;
    {
        QSqlDatabase db = openConnection(m_settings, name, &error);
        if (!db.isValid())
            return {false, QStringLiteral("cannot open the database %1: %2").arg(target(), error)};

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
                error = describe(lock.lastError(), true);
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
                error = describe(query.lastError(), !sqlite);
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
                error = describe(query.lastError(), !sqlite);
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
    MachineConfig config;
    QString sealed;
    bool found = false;
    const QString failure = run(
        [&](Session &current) -> std::optional<QSqlError> {
            QSqlQuery &query = current.findQuery;
            query.bindValue(0, machine);
            if (!query.exec())
                return query.lastError();
            found = query.next();
            if (found) {
                config.accessKey = query.value(0).toString();
                sealed = query.value(1).toString();
                config.bucket = query.value(2).toString();
                config.baseUrl = query.value(3).toString();
                config.httpsUrl = query.value(4).toString();
                config.closeDelete = query.value(5).toString();
            } else if (query.lastError().isValid()) {
                return query.lastError();
            }
            query.finish();
            return std::nullopt;
        },
        kRetries, "reading settings");
    if (!failure.isEmpty())
        return {StoreLookup::Status::Failed, {}, failure};
    if (!found)
        return {StoreLookup::Status::NotFound, {}, {}};

    config.machine = machine;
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
    const QString failure = run(
        [&](Session &current) -> std::optional<QSqlError> {
            QSqlDatabase &db = current.db;
            if (!db.transaction())
                return db.lastError();
            QSqlQuery &query = current.saveQuery;
            // A null QString would be bound as SQL NULL, which the columns refuse.
            query.bindValue(0, stored(config.machine));
            query.bindValue(1, stored(config.accessKey));
            query.bindValue(2, stored(*sealed));
            query.bindValue(3, stored(config.bucket));
            query.bindValue(4, stored(config.baseUrl));
            query.bindValue(5, stored(config.httpsUrl));
            query.bindValue(6, QDateTime::currentSecsSinceEpoch());
            if (!query.exec())
                return query.lastError();
            query.finish();
            if (!db.commit())
                return db.lastError();
            return std::nullopt;
        },
        kRetries, "saving settings");
    if (!failure.isEmpty())
        return {false, failure};
    return {true, {}};
}

StoreResult ConfigStore::ping() const
{
    const QString failure = run(
        [](Session &current) -> std::optional<QSqlError> {
            QSqlQuery query(current.db);
            if (!query.exec(QStringLiteral("SELECT 1")) || !query.next())
                return query.lastError();
            return std::nullopt;
        },
        kPingRetries, "checking the database");
    if (failure.isEmpty())
        return {true, {}};
    qCWarning(lcServer).noquote() << "database check failed:" << failure;
    return {false, QStringLiteral("database unreachable")};
}
