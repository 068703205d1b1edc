#include "TestServer.h"

#include "protocol/Base64Codec.h"

#include <QFile>
#include <QSqlQuery>
#include <QTest>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs one statement on a connection of the test's own; the first column of every row.
QVariantList column(TestDatabase &database, const QString &sqliteFile, const QString &statement,
                    const QVariantList &values = {})
{
    QVariantList result;
    QString name;
    {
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

void TestServer::secretKeyIsStoredSealed()
{
    const QString machine = randomMachine();
    const QString accessKey = QStringLiteral("AK_visible_") + randomMachine();
    const QString secret = QStringLiteral("SK_never_plain_") + randomMachine();
    int code = -1;
    const QVariantMap parameters = saveParameters(machine, accessKey, secret, u"b"_qs);
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"), parameters), &code));
    QCOMPARE(code, 0);
    const QString firstSeal =
        storedRow(*m_shared, machine).value(u"secret_key_sealed"_qs).toString();
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"), parameters), &code));
    const QVariantMap row = storedRow(*m_shared, machine);

    QCOMPARE(row.value(u"access_key"_qs).toString(), accessKey);
    const QString sealed = row.value(u"secret_key_sealed"_qs).toString();
    QVERIFY(!sealed.contains(secret));
    // nonce (12) + tag (16) + cipher text as long as the secret; a fresh nonce every time.
    const auto bytes = Base64Codec::dataFromBase64String(sealed);
    QVERIFY(bytes);
    QCOMPARE(bytes->size(), 12 + 16 + secret.toUtf8().size());
    QVERIFY(!bytes->contains(secret.toUtf8()));
    QVERIFY(sealed != firstSeal);

    if (m_database->kind() == TestDatabase::Kind::Sqlite) {
        const QByteArray onDisk = fileBytes(m_shared->sqlitePath()) +
                                  fileBytes(m_shared->sqlitePath() + QStringLiteral("-wal"));
        QVERIFY(onDisk.contains(accessKey.toUtf8())); // the bytes searched are the right ones
        QVERIFY(!onDisk.contains(secret.toUtf8()));
    }
}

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
    column(*m_database, file, u"UPDATE schema_version SET version = ?"_qs, {1});
    QVERIFY(!started);
    QVERIFY2(server->log().contains("newer than this program"), server->log().constData());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QCOMPARE(server->stop(), 0);
}

void TestServer::badSettingsStopTheStart_data()
{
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
    ServerProcess server(*m_keys, *m_database);
    server.setSettings(overrides);
    QVERIFY(!server.start());
    QVERIFY2(server.log().contains("\"" + named + "\""), server.log().constData());
}

void TestServer::logHoldsNoSecrets()
{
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
    QCOMPARE(server->post(QStringLiteral("/api/setConfig.php"), "data=" + secret.toUtf8()).status,
             400);
    QCOMPARE(server->stop(), 0);

    const QByteArray log = server->log();
    QVERIFY2(log.contains(machine.left(6).toUtf8()), log.constData()); // the save was logged
    QVERIFY(!log.contains(machine.toUtf8()));
    QVERIFY(!log.contains(secret.toUtf8()));
    QVERIFY(!log.contains(accessKey.toUtf8()));
}
