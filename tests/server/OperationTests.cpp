#include "TestServer.h"

#include "protocol/QiniuAuth.h"

#include <QDateTime>
#include <QTest>
#include <thread>
#include <vector>

namespace {

const QString kMachineText = QStringLiteral("machineText");

QJsonObject dataOf(const ServerProcess::Call &call)
{
    return call.reply ? call.reply->value(QLatin1StringView("data")).toObject() : QJsonObject();
}

QVariantMap fetchParameters(const QString &machine)
{
    QVariantMap parameters = commonParameters();
    parameters.insert(kMachineText, machine);
    return parameters;
}

} // namespace

void TestServer::savedSettingsComeBackWithToken()
{
    const QString machine = randomMachine();
    const QString secret = QStringLiteral("SK_秘密_") + randomMachine();
    int code = -1;
    const auto saved =
        m_shared->call(QStringLiteral("/setConfig.php"),
                       saveParameters(machine, u"AK_round_trip"_qs, secret, u"b1"_qs));
    QVERIFY(replyCode(saved, &code));
    QCOMPARE(code, 0);
    QCOMPARE(dataOf(saved).value(QLatin1StringView("message")).toString(), u"配置保存成功"_qs);

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const auto fetched = m_shared->call(QStringLiteral("/getConfig.php"), fetchParameters(machine));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY(replyCode(fetched, &code));
    QCOMPARE(code, 0);
    QVERIFY(!dataOf(fetched).value(QLatin1StringView("message")).toString().isEmpty());
    const QJsonObject config = dataOf(fetched).value(QLatin1StringView("config")).toObject();
    QCOMPARE(config.value(QLatin1StringView("machine")).toString(), machine);
    QCOMPARE(config.value(QLatin1StringView("qiniu_access_key")).toString(), u"AK_round_trip"_qs);
    QCOMPARE(config.value(QLatin1StringView("qiniu_secret_key")).toString(), secret);
    QCOMPARE(config.value(QLatin1StringView("qiniu_bucket_name")).toString(), u"b1"_qs);
    QCOMPARE(config.value(QLatin1StringView("qiniu_base_url")).toString(),
             u"http://cdn.example.com/"_qs);
    QCOMPARE(config.value(QLatin1StringView("qiniu_https_url")).toString(),
             u"https://s.example.com/"_qs);
    QCOMPARE(config.value(QLatin1StringView("is_close_delete")).toString(), u"0"_qs);

    // The token is signed with the stored keys, scoped to the bucket, insert-only, valid for the
    // lifetime.
    const QString token = config.value(QLatin1StringView("qiniuUpToken")).toString();
    const auto check = verifyUploadToken(
        token,
        [&](const QString &accessKey) -> std::optional<QByteArray> {
            if (accessKey == u"AK_round_trip")
                return secret.toUtf8();
            return std::nullopt;
        },
        after);
    QVERIFY2(check.ok, qPrintable(check.error));
    QCOMPARE(check.policy.scope, u"b1"_qs);
    QVERIFY(!check.scopeKey);
    // An upload can add objects but never replace one with other content.
    QVERIFY(check.policy.insertOnly);
    QVERIFY(!check.policy.forceInsertOnly);
    QVERIFY(check.policy.deadline >= before + 21600);
    QVERIFY(check.policy.deadline <= after + 21600);
}

void TestServer::saveKeepsServerSideSwitch()
{
    const QString machine = randomMachine();
    int code = -1;
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"),
                                     saveParameters(machine, u"AK_first"_qs, u"s1"_qs, u"b1"_qs)),
                      &code));
    QCOMPARE(code, 0);
    QVERIFY(setCloseDelete(*m_shared, machine, QStringLiteral("1")));

    // The client cannot switch the clean-up back on: it does not send the switch, and a sent
    // one is ignored.
    QVariantMap again = saveParameters(machine, u"AK_second"_qs, u"s2"_qs, u"b2"_qs);
    again.insert(QStringLiteral("is_close_delete"), QStringLiteral("0"));
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"), again), &code));
    QCOMPARE(code, 0);

    const auto fetched = m_shared->call(QStringLiteral("/getConfig.php"), fetchParameters(machine));
    QVERIFY(replyCode(fetched, &code));
    const QJsonObject config = dataOf(fetched).value(QLatin1StringView("config")).toObject();
    QCOMPARE(config.value(QLatin1StringView("qiniu_access_key")).toString(), u"AK_second"_qs);
    QCOMPARE(config.value(QLatin1StringView("qiniu_secret_key")).toString(), u"s2"_qs);
    QCOMPARE(config.value(QLatin1StringView("qiniu_bucket_name")).toString(), u"b2"_qs);
    QCOMPARE(config.value(QLatin1StringView("is_close_delete")).toString(), u"1"_qs);
}

void TestServer::unknownMachineGetsEmptyConfig()
{
    const auto fetched =
        m_shared->call(QStringLiteral("/getConfig.php"), fetchParameters(randomMachine()));
    int code = -1;
    QVERIFY(replyCode(fetched, &code));
    QCOMPARE(code, 0);
    QVERIFY(!dataOf(fetched).value(QLatin1StringView("message")).toString().isEmpty());
    const QJsonValue config = dataOf(fetched).value(QLatin1StringView("config"));
    QVERIFY(config.isObject());
    QVERIFY(config.toObject().value(QLatin1StringView("qiniu_access_key")).toString().isEmpty());
    QVERIFY(config.toObject().value(QLatin1StringView("qiniuUpToken")).toString().isEmpty());
}

void TestServer::missingMachineIsRefused_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QVariantMap>("parameters");

    QVariantMap save = saveParameters(QString(), u"AK"_qs, u"SK"_qs, u"b"_qs);
    QTest::newRow("save, empty") << u"/setConfig.php"_qs << save;
    save.remove(kMachineText);
    QTest::newRow("save, absent") << u"/setConfig.php"_qs << save;
    save.insert(kMachineText, QVariant());
    QTest::newRow("save, null") << u"/setConfig.php"_qs << save;
    QTest::newRow("fetch, absent") << u"/getConfig.php"_qs << commonParameters();
    QTest::newRow("fetch, empty") << u"/getConfig.php"_qs << fetchParameters(QString());
}

void TestServer::missingMachineIsRefused()
{
    QFETCH(QString, operation);
    QFETCH(QVariantMap, parameters);
    const auto call = m_shared->call(operation, parameters);
    int code = -1;
    QVERIFY(replyCode(call, &code));
    QCOMPARE(code, 1);
    QVERIFY(!call.reply->value(QLatin1StringView("msg")).toString().isEmpty());
}

void TestServer::plumexInitComparesVersions_data()
{
    // The shared server announces 1.10.0.
    QTest::addColumn<QVariant>("clientVersion"); // invalid: not sent at all
    QTest::addColumn<QString>("status");

    QTest::newRow("1.9 is older than 1.10") << QVariant(u"1.9"_qs) << u"0"_qs;
    QTest::newRow("1.9.99") << QVariant(u"1.9.99"_qs) << u"0"_qs;
    QTest::newRow("1.2") << QVariant(u"1.2"_qs) << u"0"_qs;
    QTest::newRow("same") << QVariant(u"1.10.0"_qs) << u"1"_qs;
    QTest::newRow("same, fewer parts") << QVariant(u"1.10"_qs) << u"1"_qs;
    QTest::newRow("leading zero") << QVariant(u"01.010"_qs) << u"1"_qs;
    QTest::newRow("newer patch") << QVariant(u"1.10.1"_qs) << u"1"_qs;
    QTest::newRow("newer major") << QVariant(u"2"_qs) << u"1"_qs;
    QTest::newRow("more parts") << QVariant(u"1.10.0.1"_qs) << u"1"_qs;
    QTest::newRow("huge part") << QVariant(u"1.99999999999999999999"_qs) << u"1"_qs;
    QTest::newRow("empty") << QVariant(QString()) << u"0"_qs;
    QTest::newRow("absent") << QVariant() << u"0"_qs;
    QTest::newRow("letters") << QVariant(u"abc"_qs) << u"0"_qs;
    QTest::newRow("suffix") << QVariant(u"1.11-beta"_qs) << u"0"_qs;
    QTest::newRow("empty part") << QVariant(u"1..10"_qs) << u"0"_qs;
    QTest::newRow("number") << QVariant(2) << u"1"_qs;
}

void TestServer::plumexInitComparesVersions()
{
    QFETCH(QVariant, clientVersion);
    QFETCH(QString, status);
    QVariantMap parameters = commonParameters();
    if (clientVersion.isValid())
        parameters.insert(QStringLiteral("soft_version"), clientVersion);
    else
        parameters.remove(QStringLiteral("soft_version"));

    const auto call = m_shared->call(QStringLiteral("/plumexInit.php"), parameters);
    int code = -1;
    QVERIFY(replyCode(call, &code));
    QCOMPARE(code, 0);
    const QJsonObject data = dataOf(call);
    QCOMPARE(data.value(QLatin1StringView("contactMessage")).toString(),
             u"联系我们：support@plumex.example"_qs);
    QCOMPARE(data.value(QLatin1StringView("status")).toString(), status);
    if (status == u"0") {
        QCOMPARE(data.value(QLatin1StringView("newVersion")).toString(), u"1.10.0"_qs);
        QCOMPARE(data.value(QLatin1StringView("newVersionMsg")).toString(), u"修复了上传问题"_qs);
        QCOMPARE(data.value(QLatin1StringView("newVersionUrl")).toString(),
                 u"https://plumex.example/dl"_qs);
    } else {
        QVERIFY(!data.contains(QLatin1StringView("newVersion")));
    }
}

void TestServer::concurrentRequestsAllAnswered()
{
    constexpr int kClients = 32;
    struct Outcome
    {
        int saveCode = -1;
        int fetchCode = -1;
        QString accessKey;
    };
    std::vector<Outcome> outcomes(kClients);
    std::vector<QString> machines;
    for (int i = 0; i < kClients; ++i)
        machines.push_back(randomMachine());

    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const QString accessKey = QStringLiteral("AK_parallel_%1").arg(i);
            const auto saved = m_shared->call(
                QStringLiteral("/setConfig.php"),
                saveParameters(machines[i], accessKey, QStringLiteral("SK_%1").arg(i), u"b"_qs));
            if (saved.reply)
                outcomes[i].saveCode = saved.reply->value(QLatin1StringView("code")).toInt(-1);
            const auto fetched =
                m_shared->call(QStringLiteral("/getConfig.php"), fetchParameters(machines[i]));
            if (fetched.reply) {
                outcomes[i].fetchCode = fetched.reply->value(QLatin1StringView("code")).toInt(-1);
                outcomes[i].accessKey = dataOf(fetched)
                                            .value(QLatin1StringView("config"))
                                            .toObject()
                                            .value(QLatin1StringView("qiniu_access_key"))
                                            .toString();
            }
        });
    }
    for (std::thread &client : clients)
        client.join();

    for (int i = 0; i < kClients; ++i) {
        QCOMPARE(outcomes[i].saveCode, 0);
        QCOMPARE(outcomes[i].fetchCode, 0);
        QCOMPARE(outcomes[i].accessKey, QStringLiteral("AK_parallel_%1").arg(i));
    }
}
