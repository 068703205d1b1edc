#include "TestServer.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <csignal>

QString randomMachine()
{
    QString machine;
    for (int i = 0; i < 32; ++i)
        machine += QStringLiteral("0123456789ABCDEF").at(QRandomGenerator::global()->bounded(16));
    return machine;
}

QVariantMap commonParameters(const QString &softVersion)
{
    return {{QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("soft_version"), softVersion}};
}

QVariantMap saveParameters(const QString &machine, const QString &accessKey,
                           const QString &secretKey, const QString &bucket)
{
    QVariantMap parameters = commonParameters();
    parameters.insert(
        {{QStringLiteral("machineText"), machine},
         {QStringLiteral("qiniu_access_key"), accessKey},
         {QStringLiteral("qiniu_secret_key"), secretKey},
         {QStringLiteral("qiniu_bucket_name"), bucket},
         {QStringLiteral("qiniu_base_url"), QStringLiteral("http://cdn.example.com/")},
         {QStringLiteral("qiniu_https_url"), QStringLiteral("https://s.example.com/")}});
    return parameters;
}

bool replyCode(const ServerProcess::Call &call, int *code)
{
    if (call.http.status != 200 || !call.reply) {
        qWarning() << "no reply object; HTTP" << call.http.status << call.http.body;
        return false;
    }
    const QJsonValue value = call.reply->value(QLatin1StringView("code"));
    if (!value.isDouble() || !call.reply->value(QLatin1StringView("msg")).isString() ||
        !call.reply->value(QLatin1StringView("data")).isObject()) {
        qWarning() << "reply without code, msg and data:" << *call.reply;
        return false;
    }
    *code = value.toInt();
    return true;
}

void TestServer::initTestCase()
{
    // A server that refuses a body mid-upload closes the connection under the sender.
    std::signal(SIGPIPE, SIG_IGN);
    m_keys = DeploymentKeys::generate(1024);
    QVERIFY(m_keys);
    m_database = std::make_unique<TestDatabase>();
    QString error;
    QVERIFY2(m_database->prepare(&error), qPrintable(error));
    m_shared = startServer();
    QVERIFY(m_shared);
}

void TestServer::cleanupTestCase()
{
    if (m_shared)
        QCOMPARE(m_shared->stop(), 0);
    m_shared.reset();
    m_database.reset();
}

std::unique_ptr<ServerProcess> TestServer::startServer(const QJsonObject &overrides)
{
    auto server = std::make_unique<ServerProcess>(*m_keys, *m_database);
    server->setSettings(overrides);
    if (!server->start()) {
        QTest::qFail(qPrintable(server->errorString()), __FILE__, __LINE__);
        return nullptr;
    }
    return server;
}

QVariantMap TestServer::storedRow(ServerProcess &server, const QString &machine)
{
    QVariantMap row;
    QString name;
    {
        QSqlDatabase db = m_database->inspect(server.sqlitePath());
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

bool TestServer::setCloseDelete(ServerProcess &server, const QString &machine, const QString &value)
{
    bool done = false;
    QString name;
    {
        QSqlDatabase db = m_database->inspect(server.sqlitePath());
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

QTEST_GUILESS_MAIN(TestServer)
