/*
 * Checks how the server keeps what it stores and what it reveals: the secret key sealed at rest,
 * acknowledged writes after a kill, the schema version, refusal to start on bad settings, logs
 * free of keys and full machine identifiers, and recovery after lost database connections. Some
 * tests use the shared server; others start their own with startServer so they can stop, kill or
 * restart it and read its log. The database is inspected or changed directly on a separate
 * connection from TestDatabase::inspect. Whether SQLite or PostgreSQL is in use, per
 * m_database->kind(), decides which checks run.
 */
#include "TestServer.h"

#include "protocol/Base64Codec.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <atomic>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened, such as a -wal file that does not exist, gives empty bytes, so
// concatenating it adds nothing.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs one statement on a connection of the test's own; the first column of every row.
QVariantList column(TestDatabase &database, const QString &sqliteFile, const QString &statement,
                    const QVariantList &values = {})
{
    // A failed statement gives an empty list without reporting the error; callers that only update
    // ignore the result.
    QVariantList result;
    QString name;
    {
        // db and query live in an inner scope, so no handle to the connection remains when
        // removeDatabase drops it by name below.
        QSqlDatabase db = database.inspect(sqliteFile);
        name = db.connectionName();
        QSqlQuery query(db);
        query.prepare(statement);
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec()) {
            while (query.next())
                result.append(query.value(0));
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace

// Saves the same settings twice and checks the stored seal: no plain secret in it, a fixed layout,
// and a different seal each time.
void TestServer::secretKeyIsStoredSealed()
{
    const QString machine = randomMachine();
    const QString accessKey = QStringLiteral("AK_visible_") + randomMachine();
    const QString secret = QStringLiteral("SK_never_plain_") + randomMachine();
    int code = -1;
    const QVariantMap parameters = saveParameters(machine, accessKey, secret, u"b"_qs);
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"), parameters), &code));
    QCOMPARE(code, 0);
    // The first seal is kept so that the second save's seal can be compared with it.
    const QString firstSeal =
        m_shared->storedRow(machine).value(u"secret_key_sealed"_qs).toString();
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"), parameters), &code));
    const QVariantMap row = m_shared->storedRow(machine);

    QCOMPARE(row.value(u"access_key"_qs).toString(), accessKey);
    const QString sealed = row.value(u"secret_key_sealed"_qs).toString();
    QVERIFY(!sealed.contains(secret));
    // nonce (12) + tag (16) + cipher text as long as the secret; a fresh nonce every time.
    const auto bytes = Base64Codec::dataFromBase64String(sealed);
    QVERIFY(bytes);
    // A 20-byte secret, for example, decodes to 12 + 16 + 20 = 48 bytes.
    QCOMPARE(bytes->size(), 12 + 16 + secret.toUtf8().size());
    QVERIFY(!bytes->contains(secret.toUtf8()));
    QVERIFY(sealed != firstSeal);

    // Only SQLite keeps the data in a file the test can read: the database file plus its
    // write-ahead log are searched as raw bytes.
    if (m_database->kind() == TestDatabase::Kind::Sqlite) {
        const QByteArray onDisk = fileBytes(m_shared->sqlitePath()) +
                                  fileBytes(m_shared->sqlitePath() + QStringLiteral("-wal"));
        QVERIFY(onDisk.contains(accessKey.toUtf8())); // the bytes searched are the right ones
        QVERIFY(!onDisk.contains(secret.toUtf8()));
    }
}

// Runs its own server, gets 20 saves acknowledged, kills the process without a clean stop, and
// starts it again on the same storage. Every secret must then come back through getConfig.
void TestServer::acknowledgedWriteSurvivesKill()
{
    auto server = startServer();
    QVERIFY(server);
    QStringList machines;
    for (int i = 0; i < 20; ++i) {
        machines.append(randomMachine());
        int code = -1;
        QVERIFY(replyCode(
            server->call(QStringLiteral("/setConfig.php"),
                         saveParameters(machines.constLast(), QStringLiteral("AK_kill_%1").arg(i),
                                        QStringLiteral("SK_kill_%1").arg(i), u"b"_qs)),
            &code));
        QCOMPARE(code, 0);
    }
    server->kill();
    QVERIFY2(server->start(), qPrintable(server->errorString()));

    for (int i = 0; i < machines.size(); ++i) {
        QVariantMap parameters = commonParameters();
        parameters.insert(QStringLiteral("machineText"), machines.at(i));
        const auto fetched = server->call(QStringLiteral("/getConfig.php"), parameters);
        int code = -1;
        QVERIFY(replyCode(fetched, &code));
        const QJsonObject config = fetched.reply->value(QLatin1StringView("data"))
                                       .toObject()
                                       .value(QLatin1StringView("config"))
                                       .toObject();
        QCOMPARE(config.value(QLatin1StringView("qiniu_secret_key")).toString(),
                 QStringLiteral("SK_kill_%1").arg(i));
    }
    QCOMPARE(server->stop(), 0);
}

// A stop and a second start must leave exactly one schema_version row, holding 1. A stored version
// newer than the program must stop the start with a log message.
void TestServer::schemaVersionIsKeptAndChecked()
{
    auto server = startServer();
    QVERIFY(server);
    QCOMPARE(server->stop(), 0);
    QVERIFY2(server->start(), qPrintable(server->errorString())); // a second start migrates nothing
    const QString file = server->sqlitePath();
    const QVariantList versions =
        column(*m_database, file, u"SELECT version FROM schema_version"_qs);
    QCOMPARE(versions.size(), 1);
    QCOMPARE(versions.at(0).toInt(), 1);
    QCOMPARE(server->stop(), 0);

    // A database written by a newer program is left alone.
    column(*m_database, file, u"UPDATE schema_version SET version = ?"_qs, {99});
    const bool started = server->start();
    // The version is put back before the assertions, so a failing QVERIFY does not leave version
    // 99 behind for a later start.
    column(*m_database, file, u"UPDATE schema_version SET version = ?"_qs, {1});
    QVERIFY(!started);
    QVERIFY2(server->log().contains("newer than this program"), server->log().constData());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QCOMPARE(server->stop(), 0);
}

void TestServer::badSettingsStopTheStart_data()
{
    // Each row overrides some settings of an otherwise working configuration; named is the setting
    // the start-up failure must name.
    QTest::addColumn<QJsonObject>("overrides");
    QTest::addColumn<QByteArray>("named");

    const QString publicPem = m_keys->service.publicKey().toSpkiPem();
    QTest::newRow("short secrets key")
        << QJsonObject{{u"secretsKey"_qs, u"AAAA"_qs}} << QByteArray("secretsKey");
    QTest::newRow("no service key")
        << QJsonObject{{u"servicePrivateKey"_qs, QString()}} << QByteArray("servicePrivateKey");
    QTest::newRow("public key as service key")
        << QJsonObject{{u"servicePrivateKey"_qs, publicPem}} << QByteArray("servicePrivateKey");
    QTest::newRow("private key as reply key")
        << QJsonObject{{u"replyPublicKey"_qs, m_keys->reply.toPkcs1Pem()}}
        << QByteArray("replyPublicKey");
    // The inline key is cleared so that the server turns to the key file, which does not exist.
    QTest::newRow("unreadable key file")
        << QJsonObject{{u"servicePrivateKey"_qs, QString()},
                       {u"servicePrivateKeyFile"_qs, u"missing.pem"_qs}}
        << QByteArray("servicePrivateKeyFile");
    QTest::newRow("unknown driver")
        << QJsonObject{{u"database"_qs, QJsonObject{{u"driver"_qs, u"mysql"_qs}}}}
        << QByteArray("driver");
    QTest::newRow("garbled latest version")
        << QJsonObject{{u"update"_qs, QJsonObject{{u"latestVersion"_qs, u"1.x"_qs}}}}
        << QByteArray("latestVersion");
    QTest::newRow("listen without port")
        << QJsonObject{{u"listen"_qs, u"localhost"_qs}} << QByteArray("listen");
    QTest::newRow("management host with a path")
        << QJsonObject{{u"qiniu"_qs, QJsonObject{{u"rsHost"_qs, u"http://127.0.0.1:9/x"_qs}}}}
        << QByteArray("rsHost");
    QTest::newRow("tlsListen without tls")
        << QJsonObject{{u"tlsListen"_qs, u"127.0.0.1:0"_qs}} << QByteArray("tlsListen");
    QTest::newRow("lifetime not a number") << QJsonObject{{u"tokenLifetimeSeconds"_qs, u"long"_qs}}
                                           << QByteArray("tokenLifetimeSeconds");
}

void TestServer::badSettingsStopTheStart()
{
    QFETCH(QJsonObject, overrides);
    QFETCH(QByteArray, named);
    // makeServer builds the server without starting it; start must fail, and the log must quote
    // the setting's name in double quotes, such as "rsHost".
    const auto server = m_stack->makeServer(overrides);
    QVERIFY(!server->start());
    QVERIFY2(server->log().contains("\"" + named + "\""), server->log().constData());
}

void TestServer::logHoldsNoSecrets()
{
    // Sends the secret through every path (save, fetch, a clean-up that fails, and a malformed
    // post), then searches the whole log after stopping.
    auto server = startServer();
    QVERIFY(server);
    const QString machine = randomMachine();
    const QString accessKey = QStringLiteral("AK_log_") + randomMachine();
    const QString secret = QStringLiteral("SK_log_") + randomMachine();
    int code = -1;
    QVERIFY(replyCode(server->call(QStringLiteral("/setConfig.php"),
                                   saveParameters(machine, accessKey, secret, u"b"_qs)),
                      &code));
    QVariantMap fetch = commonParameters();
    fetch.insert(QStringLiteral("machineText"), machine);
    QVERIFY(replyCode(server->call(QStringLiteral("/getConfig.php"), fetch), &code));
    // A clean-up that fails (nothing listens at the management host) reports without the keys.
    QVariantMap cleanup = commonParameters();
    cleanup.insert({{u"ak"_qs, accessKey}, {u"sk"_qs, secret}, {u"bucket"_qs, u"b"_qs}});
    const auto cleaned = server->call(QStringLiteral("/deleteOneDay.php"), cleanup);
    QVERIFY(replyCode(cleaned, &code));
    QVERIFY(code != 0);
    QVERIFY(!cleaned.reply->value(QLatin1StringView("msg")).toString().contains(secret));
    // The secret is posted as a raw body field, not through call, and must be answered with status
    // 400.
    QCOMPARE(server->post(QStringLiteral("/api/setConfig.php"), "data=" + secret.toUtf8()).status,
             400);
    QCOMPARE(server->stop(), 0);

    const QByteArray log = server->log();
    QVERIFY2(log.contains(machine.left(6).toUtf8()), log.constData()); // the save was logged
    // The identifier appears in the log only by its first six characters, and neither key appears
    // at all.
    QVERIFY(!log.contains(machine.toUtf8()));
    QVERIFY(!log.contains(secret.toUtf8()));
    QVERIFY(!log.contains(accessKey.toUtf8()));
}

namespace {

// Bucket name that the rule added by failedSaveLogsNoMachine makes the database refuse.
const QString kRefusedBucket = QStringLiteral("refused-by-test");

// Runs one statement on a connection of the test's own; the driver's message when it fails.
std::optional<QString> runStatement(TestDatabase &database, const QString &sqliteFile,
                                    const QString &statement, const QVariantList &values = {})
{
    // Gives nullopt on success, or the driver's error text; the error comes from the connection
    // when it could not be opened.
    std::optional<QString> failure;
    QString name;
    {
        QSqlDatabase db = database.inspect(sqliteFile);
        name = db.connectionName();
        QSqlQuery query(db);
        // Without values, as it is: PostgreSQL cannot prepare a schema change.
        bool done = db.isOpen() && (values.isEmpty() || query.prepare(statement));
        for (const QVariant &value : values)
            query.addBindValue(value);
        // Without values, the statement is run directly by exec(statement); with values, it is
        // prepared and run with the bound values.
        done = done && (values.isEmpty() ? query.exec(statement) : query.exec());
        if (!done)
            failure = db.isOpen() ? query.lastError().text() : db.lastError().text();
    }
    QSqlDatabase::removeDatabase(name);
    return failure;
}

} // namespace

// The database refuses a row (by a rule the test adds; the refusal is the database's own, and
// PostgreSQL quotes the whole failing row in its message). The save is answered as a failure and
// logged by the error's code, without the machine identifier beyond its start.
void TestServer::failedSaveLogsNoMachine()
{
    auto server = startServer();
    QVERIFY(server);
    const QString file = server->sqlitePath();
    const bool postgres = m_database->kind() == TestDatabase::Kind::Postgres;
    // PostgreSQL's own check; SQLite cannot add one to a table, so there a trigger refuses.
    const QString rule =
        postgres
            ? u"ALTER TABLE machine_config ADD CONSTRAINT plumex_test_refusal"
              " CHECK (bucket <> '%1')"_qs.arg(kRefusedBucket)
            : u"CREATE TRIGGER plumex_test_refusal BEFORE INSERT ON machine_config"
              " WHEN NEW.bucket = '%1' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"_qs.arg(
                  kRefusedBucket);
    // The rule must be in place before the save, or the save would succeed and prove nothing.
    const auto added = runStatement(*m_database, file, rule);
    QVERIFY2(!added, qPrintable(added.value_or(QString())));
    // The guard drops the rule on every exit, including the early return of a failed QVERIFY, so
    // later tests are not refused.
    const auto removeRule = qScopeGuard([&] {
        runStatement(*m_database, file,
                     postgres ? u"ALTER TABLE machine_config DROP CONSTRAINT plumex_test_refusal"_qs
                              : u"DROP TRIGGER plumex_test_refusal"_qs);
    });

    // What PostgreSQL says about such a row names the whole machine identifier.
    const QString probe = randomMachine();
    // A direct insert of the refused bucket checks that the rule works. On PostgreSQL, it also
    // shows that the driver's text names the full identifier, so the log checks below test
    // something real.
    const auto driverText =
        runStatement(*m_database, file,
                     u"INSERT INTO machine_config (machine, access_key, secret_key_sealed, bucket,"
                     " base_url, https_url, updated_at) VALUES (?, 'a', 's', ?, 'u', 'h', 0)"_qs,
                     {probe, kRefusedBucket});
    QVERIFY(driverText);
    if (postgres)
        QVERIFY2(driverText->contains(probe), qPrintable(*driverText));

    const QString machine = randomMachine();
    const auto saved = server->call(QStringLiteral("/setConfig.php"),
                                    saveParameters(machine, u"AK"_qs, u"SK"_qs, kRefusedBucket));
    int code = -1;
    QVERIFY(replyCode(saved, &code));
    // Code 2 marks a save that failed on the server's side, apart from code 1 for a refused
    // request.
    QCOMPARE(code, 2);
    QCOMPARE(saved.reply->value(QLatin1StringView("msg")).toString(),
             u"配置保存失败，请稍后再试"_qs);
    QVERIFY(server->storedRow(machine).isEmpty());
    QCOMPARE(server->stop(), 0);

    const QByteArray log = server->log();
    // The failure was logged, by its code (PostgreSQL: check_violation) and a fixed text.
    QVERIFY2(log.contains(machine.left(6).toUtf8() + "… failed"), log.constData());
    QVERIFY2(log.contains("(constraint violated)"), log.constData());
    if (postgres)
        QVERIFY2(log.contains("database error 23514"), log.constData());
    QVERIFY2(!log.contains(machine.toUtf8()), log.constData());
    // The absence of the first seven characters shows that the cut is at six exactly.
    QVERIFY2(!log.contains(machine.left(7).toUtf8()), log.constData());
}

void TestServer::saveSurvivesDatabaseRestart_data()
{
    // Every row uses PostgreSQL: one ends the server's connections from SQL, the other restarts
    // the whole database server with pg_ctl.
    QTest::addColumn<bool>("restart"); // false: the server's connections are ended
    QTest::newRow("connections ended") << false;
    QTest::newRow("database server restarted") << true;
}

// The database goes away between saves and while saves are under way. Every save answered with
// success is kept, and the saves after it succeed: the server opens its lost connection again.
void TestServer::saveSurvivesDatabaseRestart()
{
    QFETCH(bool, restart);
    if (m_database->kind() != TestDatabase::Kind::Postgres)
        QSKIP("SQLite has no database server to restart");
    // The data folder and pg_ctl are needed only to restart; ending connections needs only a SQL
    // connection, so that row never skips here.
    const QString folder = qEnvironmentVariable("PLUMEX_PG_FOLDER");
    QString pgCtl =
        qEnvironmentVariable("PLUMEX_PG_BIN", u"/usr/lib/postgresql/15/bin"_qs) + u"/pg_ctl"_qs;
    if (restart && (folder.isEmpty() || !QFile::exists(pgCtl)))
        QSKIP("the database server's folder is unknown (scripts/pg-test-server sets it)");

    // One worker: the save after the interruption runs on the connection the first one opened.
    auto server = startServer({{QStringLiteral("workerThreads"), 1}});
    QVERIFY(server);
    // Gives -1 when the reply carries no readable code.
    const auto save = [&server](const QString &machine, const QString &accessKey) {
        int code = -1;
        replyCode(server->call(QStringLiteral("/setConfig.php"),
                               saveParameters(machine, accessKey, u"SK"_qs, u"b"_qs)),
                  &code);
        return code;
    };
    QStringList acknowledged;
    const QString first = randomMachine();
    QCOMPARE(save(first, u"AK_first"_qs), 0);
    acknowledged.append(first);

    // Saves go on beside the interruption.
    std::atomic<bool> stopSaving = false;
    // The count is atomic because the main thread polls it while the saving thread writes it.
    // savedAlongside and refusedAlongside are plain and are read only after join.
    std::atomic<int> answeredAlongside = 0;
    QStringList savedAlongside;
    int refusedAlongside = 0;
    std::thread alongside([&] {
        while (!stopSaving) {
            const QString machine = randomMachine();
            const int code = save(machine, u"AK_alongside"_qs);
            if (code == 0)
                savedAlongside.append(machine);
            else
                ++refusedAlongside;
            ++answeredAlongside;
        }
    });
    // Until n more saves beside it were answered.
    const auto answeredMore = [&answeredAlongside](int n) {
        // The target counts from the answers seen so far. qWaitFor gives up after 120 seconds, and
        // its result is ignored here.
        const int target = answeredAlongside + n;
        return QTest::qWaitFor([&] { return answeredAlongside >= target; }, 120000);
    };

    QProcess pg;
    if (restart) {
        QStringList arguments{u"-D"_qs, folder + u"/data"_qs, u"-l"_qs, folder + u"/server.log"_qs,
                              u"-m"_qs, u"fast"_qs,           u"-w"_qs, u"-t"_qs,
                              u"60"_qs, u"restart"_qs};
        // PostgreSQL does not run as root; pg-test-server then runs it as "postgres".
        if (geteuid() == 0) {
            // The prepends run in reverse, so the command becomes runuser -u postgres -- pg_ctl
            // followed by the pg_ctl arguments.
            arguments.prepend(pgCtl);
            arguments.prepend(u"--"_qs);
            arguments.prepend(u"postgres"_qs);
            arguments.prepend(u"-u"_qs);
            pgCtl = u"runuser"_qs;
        }
        pg.setStandardOutputFile(QProcess::nullDevice());
        pg.start(pgCtl, arguments);
        // -w makes pg_ctl wait until the restart is done; the test allows it 90 seconds.
        const bool restarted = pg.waitForFinished(90000) && pg.exitCode() == 0;
        // The saving thread is stopped only after the restart finishes, so its saves ran across
        // the whole interruption.
        stopSaving = true;
        alongside.join();
        QVERIFY2(restarted, pg.readAllStandardError().constData());
    } else {
        answeredMore(1); // saving is under way
        // Ends every other backend in the current database, including all of the server's
        // connections, but not the test's own.
        const auto ended =
            runStatement(*m_database, server->sqlitePath(),
                         u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()"_qs);
        answeredMore(2); // and goes on after the connections were ended
        stopSaving = true;
        alongside.join();
        QVERIFY2(!ended, qPrintable(ended.value_or(QString())));
    }
    qInfo() << "saves beside the interruption:" << savedAlongside.size() << "acknowledged,"
            << refusedAlongside << "refused";

    const QString after = randomMachine();
    // This save after the interruption must succeed, showing that the server opened its lost
    // connection again.
    QCOMPARE(save(after, u"AK_after"_qs), 0);
    acknowledged.append(savedAlongside);
    acknowledged.append(after);
    // Saves refused during the interruption are allowed, but every acknowledged one, before,
    // beside and after it, must have its row.
    for (const QString &machine : acknowledged)
        QVERIFY2(!server->storedRow(machine).value(u"access_key"_qs).toString().isEmpty(),
                 qPrintable(machine.left(6)));
    QCOMPARE(server->stop(), 0);
    // The log must show that the server retried after losing its connection.
    QVERIFY2(server->log().contains("trying again"), server->log().constData());
}
