/*
 * Sets up one shared test stack per run, made of keys, a database and a running server process,
 * and gives the test slots raw pointers into it. It also offers helpers that build request
 * parameter maps and check the reply envelope. initTestCase must finish before any slot reads
 * m_keys, m_database or m_shared, because all three borrow from m_stack. cleanupTestCase stops the
 * shared server before the stack is destroyed.
 */
#include "TestServer.h"

#include <QDateTime>
#include <QTest>
#include <csignal>

QVariantMap commonParameters(const QString &softVersion)
{
    // The timestamp is read on every call, so each map carries the current time in seconds since
    // the epoch.
    return {{QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("soft_version"), softVersion}};
}

QVariantMap saveParameters(const QString &machine, const QString &accessKey,
                           const QString &secretKey, const QString &bucket)
{
    // Starts from the common members with the default version, so every save request also carries
    // timestamp and soft_version.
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
    // A status other than 200 and a missing parsed object both count as no reply; the status and
    // raw body are logged to show why.
    if (call.http.status != 200 || !call.reply) {
        qWarning() << "no reply object; HTTP" << call.http.status << call.http.body;
        return false;
    }
    const QJsonValue value = call.reply->value(QLatin1StringView("code"));
    // All three envelope members must be present with the right JSON types; code must be a JSON
    // number, so a code sent as a string is rejected here.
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
    m_stack = std::make_unique<TestStack>(TestStack::Options{.bucket = false, .keyBits = 1024});
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    // These pointers stay valid only until m_stack.reset() in cleanupTestCase.
    m_keys = &m_stack->keys();
    m_database = &m_stack->database();
    m_shared = &m_stack->server();
}

void TestServer::cleanup()
{
    m_stack->keepLogsIfFailed();
}

void TestServer::cleanupTestCase()
{
    // m_shared stays null if initTestCase stopped before assigning it, and then stop is skipped; a
    // nonzero exit code fails the test case.
    if (m_shared)
        QCOMPARE(m_shared->stop(), 0);
    m_shared = nullptr;
    m_stack.reset();
}

std::unique_ptr<ServerProcess> TestServer::startServer(const QJsonObject &overrides)
{
    auto server = m_stack->makeServer(overrides);
    if (!server->start()) {
        // The failure is recorded here, and callers get null and must return at once.
        QTest::qFail(qPrintable(server->errorString()), __FILE__, __LINE__);
        return nullptr;
    }
    return server;
}

QTEST_GUILESS_MAIN(TestServer)
