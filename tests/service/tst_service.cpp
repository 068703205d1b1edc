/*
 * Checks the service records and storage settings without any network. ConfigModel, SoftModel and
 * StatusModel are read from JSON objects, and StorageSettings is derived from a ConfigModel. The
 * tests pin four behaviours: how settings copy config members, including dropping the token and
 * emptying members that are absent; the exact-text rule of cleanUpSwitchedOff; the length rule of
 * isConfigured; and that a member of the wrong JSON type makes fromJson return nothing.
 * initTestCase runs first: it redirects QStandardPaths to test folders and generates the two RSA
 * keys the fixture keeps.
 */
#include "TestService.h"

#include "service/ReplyRecords.h"
#include "service/ServiceClient.h"

#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

namespace {

// Malformed JSON gives a null document whose object() is empty, so a broken literal would reach
// fromJson as {} rather than fail here.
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

void TestService::configCopyLeavesTokenToThePublishRun()
{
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

    // As the start-up flow keeps them: everything but the token.
    StorageSettings state = StorageSettings::fromConfig(*config).withoutUploadToken();
    QCOMPARE(state.accessKey, QStringLiteral("AK"));
    QCOMPARE(state.baseUrl, QStringLiteral("http://cdn.example.com/"));
    // The JSON number 1 of is_close_delete arrives as the text "1", so numeric members are read
    // into text fields.
    QCOMPARE(state.isCloseDelete, QStringLiteral("1"));
    QVERIFY(state.uploadToken.isEmpty());

    // As a publish run takes them.
    state = StorageSettings::fromConfig(*config);
    QCOMPARE(state.uploadToken, QStringLiteral("AK:sign:policy"));

    // A later reply without some members empties those fields rather than keeping them.
    const auto sparse = ConfigModel::fromJson(parse(R"({"qiniu_access_key": "AK2"})"));
    QVERIFY(sparse);
    state = StorageSettings::fromConfig(*sparse);
    QCOMPARE(state.accessKey, QStringLiteral("AK2"));
    QVERIFY(state.secretKey.isEmpty());
    QVERIFY(state.baseUrl.isEmpty());
    QVERIFY(state.uploadToken.isEmpty());
}

void TestService::onlyOneSwitchesCleanUpOff_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("off");
    QTest::newRow("one") << QStringLiteral("1") << true;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("empty") << QString() << false;
    // The comparison is exact: a leading space keeps clean-up on, as does "true" in the next row.
    QTest::newRow("padded") << QStringLiteral(" 1") << false;
    QTest::newRow("true") << QStringLiteral("true") << false;
}

void TestService::onlyOneSwitchesCleanUpOff()
{
    QFETCH(QString, value);
    QFETCH(bool, off);
    StorageSettings settings;
    settings.isCloseDelete = value;
    QCOMPARE(settings.cleanUpSwitchedOff(), off);
}

void TestService::accessKeyLongerThanFourIsConfigured_data()
{
    QTest::addColumn<QString>("accessKey");
    QTest::addColumn<bool>("configured");
    QTest::newRow("none") << QString() << false;
    // The rule is length above four: four characters do not count, five do.
    QTest::newRow("four characters") << QStringLiteral("ABCD") << false;
    QTest::newRow("five characters") << QStringLiteral("ABCDE") << true;
    QTest::newRow("four, then spaces") << QStringLiteral("ABCD ") << true; // taken as it is
}

void TestService::accessKeyLongerThanFourIsConfigured()
{
    QFETCH(QString, accessKey);
    QFETCH(bool, configured);
    ConfigModel config;
    config.qiniu_access_key = accessKey;
    // isConfigured is checked on settings built from a config that has only the access key set.
    QCOMPARE(StorageSettings::fromConfig(config).isConfigured(), configured);
}

void TestService::recordsReadMembersByName()
{
    // The member read into softNewVersion is "newVersion"; a member literally named
    // "softNewVersion" and the extra array are ignored, and status 0 becomes the text "0".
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
