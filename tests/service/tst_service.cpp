#include "TestService.h"

#include "service/ReplyRecords.h"
#include "service/TSVQiniuManager.h"

#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

namespace {

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

void TestService::initTestCase()
{
    // Anything kept in the user's configuration folder goes to a test folder instead.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_scratch.isValid());
    m_serviceKey = RsaPrivateKey::generate(1024);
    m_replyKey = RsaPrivateKey::generate(1024);
    QVERIFY(m_serviceKey && m_replyKey);
}

void TestService::sharedStateIsOneInstance()
{
    TSVQiniuManager &first = TSVQiniuManager::shareManager();
    first.setQiniuBucketName(QStringLiteral("builds"));
    QCOMPARE(&TSVQiniuManager::shareManager(), &first);
    QCOMPARE(TSVQiniuManager::shareManager().qiniuBucketName(), QStringLiteral("builds"));
}

void TestService::configCopyLeavesTokenToThePublishRun()
{
    TSVQiniuManager &state = TSVQiniuManager::shareManager();
    state.setUploadToken(QString());
    // Built in code: moc misreads "//" inside raw string literals.
    const auto config = ConfigModel::fromJson(QJsonObject{
        {"qiniu_access_key", "AK"},
        {"qiniu_secret_key", "SK"},
        {"qiniu_bucket_name", "b"},
        {"qiniu_base_url", "http://cdn.example.com/"},
        {"qiniu_https_url", ""},
        {"is_close_delete", 1},
        {"qiniuUpToken", "AK:sign:policy"},
    });
    QVERIFY(config);

    state.applyConfig(*config, TSVQiniuManager::TokenCopy::Skip);
    QCOMPARE(state.qiniuAccessKey(), QStringLiteral("AK"));
    QCOMPARE(state.qiniuBaseURL(), QStringLiteral("http://cdn.example.com/"));
    QCOMPARE(state.isCloseDelete(), QStringLiteral("1"));
    QVERIFY(state.uploadToken().isEmpty());

    state.applyConfig(*config, TSVQiniuManager::TokenCopy::Take);
    QCOMPARE(state.uploadToken(), QStringLiteral("AK:sign:policy"));

    // A later reply without some members empties those fields rather than keeping them.
    const auto sparse = ConfigModel::fromJson(parse(R"({"qiniu_access_key": "AK2"})"));
    QVERIFY(sparse);
    state.applyConfig(*sparse, TSVQiniuManager::TokenCopy::Take);
    QCOMPARE(state.qiniuAccessKey(), QStringLiteral("AK2"));
    QVERIFY(state.qiniuSecretKey().isEmpty());
    QVERIFY(state.qiniuBaseURL().isEmpty());
    QVERIFY(state.uploadToken().isEmpty());
}

void TestService::onlyOneSwitchesCleanUpOff_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("off");
    QTest::newRow("one") << QStringLiteral("1") << true;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("padded") << QStringLiteral(" 1") << false;
    QTest::newRow("true") << QStringLiteral("true") << false;
}

void TestService::onlyOneSwitchesCleanUpOff()
{
    QFETCH(QString, value);
    QFETCH(bool, off);
    TSVQiniuManager::shareManager().setIsCloseDelete(value);
    QCOMPARE(TSVQiniuManager::shareManager().cleanUpSwitchedOff(), off);
}

void TestService::stopFlagIsSeenFromWorkerThreads()
{
    TSVQiniuManager &state = TSVQiniuManager::shareManager();
    state.setIsCancelUpload(false);
    std::atomic<bool> seen{false};
    QThread *worker = QThread::create([&] {
        while (!state.isCancelUpload())
            QThread::yieldCurrentThread();
        seen = true;
    });
    worker->start();
    state.setIsCancelUpload(true);
    QVERIFY(worker->wait(5000));
    QVERIFY(seen);
    delete worker;
}

void TestService::recordsReadMembersByName()
{
    const auto soft = SoftModel::fromJson(parse(R"({
        "contactMessage": "QQ 123", "status": 0, "newVersion": "2.1",
        "softNewVersion": "ignored", "newVersionMsg": "a\nb", "extra": [1]})"));
    QVERIFY(soft);
    QCOMPARE(soft->status, QStringLiteral("0"));
    QCOMPARE(soft->softNewVersion, QStringLiteral("2.1"));
    QCOMPARE(soft->softNewVersionMsg, QStringLiteral("a\nb"));
    QVERIFY(soft->softNewVersionUrl.isEmpty());

    const auto status = StatusModel::fromJson(
        parse(R"({"message": "保存成功", "config": {"qiniu_bucket_name": "b"}})"));
    QVERIFY(status);
    QCOMPARE(status->message, QStringLiteral("保存成功"));
    QCOMPARE(status->config.qiniu_bucket_name, QStringLiteral("b"));

    // Members that cannot be read into texts give no record at all.
    QVERIFY(!ConfigModel::fromJson(parse(R"({"qiniu_access_key": {"nested": 1}})")));
    QVERIFY(!StatusModel::fromJson(parse(R"({"config": "not an object"})")));
    QVERIFY(!SoftModel::fromJson(parse(R"({"status": [0]})")));
}

QTEST_GUILESS_MAIN(TestService)
