// The service client over real sockets on 127.0.0.1: the envelope client and the four operations
// against a canned HTTP server, and (when built) against the real plumex-server.
#include "CannedHttpServer.h"
#include "TestPorts.h"
#include "TestStack.h"

#include "protocol/Envelope.h"
#include "protocol/QiniuAuth.h"
#include "protocol/RsaKey.h"
#include "service/DeploymentSettings.h"
#include "service/NetworkService.h"
#include "service/ServiceClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <cmath>
#include <memory>

Q_DECLARE_METATYPE(DeploymentSettings)
Q_DECLARE_METATYPE(ServiceReason)

// How QCOMPARE shows a reason.
char *toString(ServiceReason reason)
{
    // QCOMPARE calls a toString overload for the compared type when values differ and frees the
    // returned buffer itself, which is why every branch hands back a qstrdup copy rather than a
    // string literal.
    switch (reason) {
    case ServiceReason::Accepted:
        return qstrdup("Accepted");
    case ServiceReason::Transport:
        return qstrdup("Transport");
    case ServiceReason::Refused:
        return qstrdup("Refused");
    case ServiceReason::UnreadableReply:
        return qstrdup("UnreadableReply");
    }
    // Reached only for a value outside the four listed reasons, such as one cast from an integer;
    // without it the function could end without returning.
    return qstrdup("?");
}

namespace {

// The exact text the client reports on any transport failure: nothing listening, a non-2xx status,
// a redirect, or unusable key settings. Tests compare against it verbatim, so it has to match the
// client's text character for character.
const QString kNetworkFailure = QStringLiteral("网络请求失败，请稍后再试");
// The message checkUpdate reports whenever the exchange itself went through, even when the reply
// could not be opened (see the checkUpdate rows of readsReplies_data).
const QString kRequestSucceeded = QStringLiteral("数据请求成功");
// qWaitFor returns as soon as its condition holds, so this ceiling only costs time when a
// completion never comes.
constexpr int kWaitMs = 60000; // a ceiling for slow sanitizer builds, not a speed check

// What one operation's completion reported, and how often and where it was called.
struct Outcome
{
    // Tests expect exactly 1: a value of 0 means the completion did not run within kWaitMs, and a
    // value of 2 means it ran twice.
    int calls = 0;
    // Starts true and is ANDed on every call, so a single completion on another thread leaves it
    // false for good.
    bool onMainThread = true;
    bool success = false;
    // Only the default until the first completion overwrites it, so it means something only when
    // calls is above zero.
    ServiceReason reason = ServiceReason::Transport;
    // Always false for deleteOneDay, because start drops that operation's record before noting it.
    bool hasRecord = false;
    QString message;
    // Filled only by getConfig and saveConfig, as soft is only by checkUpdate;
    // failureKindsGiveTheirReason treats "either is set" as "a record came".
    std::optional<StatusModel> status;
    std::optional<SoftModel> soft;
};

// Starts an operation by name ("getConfig", "saveConfig", "checkUpdate", "deleteOneDay"); the
// outcome fills in when its completion runs. deleteOneDay sends the "ak", "sk" and "bucket" of
// `parameters` as the storage settings.
std::shared_ptr<Outcome> start(ServiceClient &client, const QString &operation,
                               const QVariantMap &parameters)
{
    // The outcome is shared between the returned pointer and the completion lambdas, so it stays
    // alive whichever of them finishes last, and the caller sees what the completion wrote.
    auto outcome = std::make_shared<Outcome>();
    // A generic lambda, so one recorder serves all three ServiceOutcome types; it needs only their
    // success, reason, record and message members.
    const auto note = [outcome](const auto &result) {
        ++outcome->calls;
        // Compares against the application object's thread, so a completion delivered from a
        // worker thread makes the test fail.
        outcome->onMainThread = outcome->onMainThread &&
                                QThread::currentThread() == QCoreApplication::instance()->thread();
        outcome->success = result.success;
        outcome->reason = result.reason;
        outcome->hasRecord = result.record.has_value();
        outcome->message = result.message;
    };
    // getConfig and saveConfig both complete with a StatusModel record, so they share this
    // completion, which keeps the record and then notes the common fields.
    const auto status = [outcome, note](const ServiceOutcome<StatusModel> &result) {
        outcome->status = result.record;
        note(result);
    };
    // Any name other than the first three goes to the deleteOneDay branch.
    if (operation == QLatin1String("getConfig")) {
        // Only machineText is taken from parameters here; any other members are not sent.
        client.getConfig(parameters.value(QStringLiteral("machineText")).toString(), status);
    } else if (operation == QLatin1String("saveConfig")) {
        // The whole map is handed over, so every member of parameters becomes part of the request,
        // as sendsFormEncodedEnvelopes checks.
        client.saveConfig(parameters, status);
    } else if (operation == QLatin1String("checkUpdate")) {
        // checkUpdate takes no input, so parameters play no part.
        client.checkUpdate([outcome, note](const ServiceOutcome<SoftModel> &result) {
            outcome->soft = result.record;
            note(result);
        });
    } else {
        // Missing keys read as empty strings through toString on an invalid QVariant. For example,
        // run(client, "deleteOneDay") with no map sends an empty ak, sk and bucket.
        StorageSettings settings;
        settings.accessKey = parameters.value(QStringLiteral("ak")).toString();
        settings.secretKey = parameters.value(QStringLiteral("sk")).toString();
        settings.bucketName = parameters.value(QStringLiteral("bucket")).toString();
        client.deleteOneDay(settings,
                            [note](const ServiceOutcome<ServiceClient::NoRecord> &result) {
                                // The clean-up has no record to show.
                                ServiceOutcome<ServiceClient::NoRecord> shown = result;
                                // Resetting the record makes hasRecord false for this operation
                                // whatever the reply held.
                                shown.record.reset();
                                note(shown);
                            });
    }
    return outcome;
}

// Runs an operation to its completion; anything already queued after it still gets its turn, so
// that a second call would show.
Outcome run(ServiceClient &client, const QString &operation, const QVariantMap &parameters = {})
{
    const auto outcome = start(client, operation, parameters);
    // A completion that never comes shows as calls == 0 in the caller's checks.
    static_cast<void>(QTest::qWaitFor([&] { return outcome->calls > 0; }, kWaitMs));
    // Runs events that are already posted, so a duplicate completion queued behind the first would
    // raise calls to 2 before the copy below is taken.
    QCoreApplication::processEvents();
    // Returns a copy, so a completion arriving after this point cannot change what the caller
    // checks.
    return *outcome;
}

// A reply body as the service writes it: {"data": <reply sealed under `key`>}.
QByteArray sealedBody(const QJsonObject &reply, const RsaPublicKey &key)
{
    // The reply is sealed as compact JSON. If sealEnvelope yields nothing, value_or writes an
    // empty data string, which the client then cannot open.
    const auto data = sealEnvelope(QJsonDocument(reply).toJson(QJsonDocument::Compact), key);
    return QJsonDocument(QJsonObject{{QStringLiteral("data"), data.value_or(QString())}})
        .toJson(QJsonDocument::Compact);
}

// Builds deployment settings for a client at baseUrl. The service public key goes in as SPKI PEM,
// because the client seals requests to it. The reply private key goes in as PKCS#1 PEM, because
// the client opens replies with it.
DeploymentSettings settingsFor(const QString &baseUrl, const QString &servicePem,
                               const QString &replyPem)
{
    DeploymentSettings settings;
    settings.filePath = QStringLiteral("(test)");
    settings.serviceBaseUrl = baseUrl;
    settings.servicePublicKey = servicePem;
    settings.replyPrivateKey = replyPem;
    return settings;
}

} // namespace

// initTestCase makes the keys and starts the canned server once. init gives every test function a
// fresh client on the default settings. Tests that point the client elsewhere call useSettings,
// and the next init restores the defaults.
class TestNetService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readsReplies_data();
    void readsReplies();
    void failureKindsGiveTheirReason_data();
    void failureKindsGiveTheirReason();
    void sendsFormEncodedEnvelopes_data();
    void sendsFormEncodedEnvelopes();
    void fillsRecordsFromReplies();
    void redirectIsNotFollowed();
    void refusedConnectionIsTransportFailure();
    void unusableSettingsFailWithoutSending_data();
    void unusableSettingsFailWithoutSending();
    void sealsAndOpensWithDeploymentKeys();
    void savesThenFetchesWithPlumexServer();

private:
    // Depends on the canned server's port, so it is only meaningful after listen succeeds in
    // initTestCase.
    QString baseUrl() const;
    void useDefaultSettings();
    // A fresh client for these settings, in m_client.
    void useSettings(const DeploymentSettings &settings);
    ServiceClient &client() { return *m_client; }

    // Requests are sealed to this key's public half, and tests open them with its private half.
    std::optional<RsaPrivateKey> m_serviceKey;
    // Replies are sealed to this key's public half, and the client receives the private half to
    // open them.
    std::optional<RsaPrivateKey> m_replyKey;
    // A third key pair, used to seal a reply the client must fail to open.
    std::optional<RsaPrivateKey> m_otherKey;
    // One server serves every test. setReply replaces its canned answer, while its request list
    // keeps growing, so tests count requests relative to a size taken beforehand.
    CannedHttpServer m_server;
    // Held by pointer so that useSettings can swap in a whole new client.
    std::unique_ptr<ServiceClient> m_client;
};

void TestNetService::initTestCase()
{
    m_serviceKey = RsaPrivateKey::generate(1024);
    m_replyKey = RsaPrivateKey::generate(1024);
    m_otherKey = RsaPrivateKey::generate(1024);
    // Generation yields nothing on failure; this check stops the run before any test dereferences
    // a missing key.
    QVERIFY(m_serviceKey && m_replyKey && m_otherKey);
    QVERIFY(m_server.listen());
}

void TestNetService::init()
{
    // Runs before every test function (and every data row), so a client left behind by useSettings
    // never carries over.
    useDefaultSettings();
}

QString TestNetService::baseUrl() const
{
    // Operations append their own script to this prefix; for example, getConfig arrives as
    // /api/getConfig.php.
    return QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.port());
}

void TestNetService::useDefaultSettings()
{
    useSettings(
        settingsFor(baseUrl(), m_serviceKey->publicKey().toSpkiPem(), m_replyKey->toPkcs1Pem()));
}

void TestNetService::useSettings(const DeploymentSettings &settings)
{
    // Replacing the pointer destroys the previous client.
    m_client = std::make_unique<ServiceClient>(settings);
}

void TestNetService::readsReplies_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("hasRecord");
    QTest::addColumn<QString>("message");

    // Every reply is sealed to the reply public key, so a client holding the matching private PEM
    // can open it.
    const RsaPublicKey replyKey = m_replyKey->publicKey();
    const auto sealed = [&](const QJsonObject &reply) { return sealedBody(reply, replyKey); };
    const QByteArray json("application/json");
    const QJsonObject config{
        {QStringLiteral("message"), QStringLiteral("获取成功")},
        {QStringLiteral("config"), QJsonObject{{QStringLiteral("qiniu_access_key"), "AK"}}}};
    // Both msg and data.message are present, and the rows using this reply expect the text from
    // data.message.
    const QByteArray accepted = sealed({{QStringLiteral("code"), 0},
                                        {QStringLiteral("msg"), QString()},
                                        {QStringLiteral("data"), config}});
    // A refusal carries only code and msg, with no data member.
    const auto refusal = [&](const QJsonValue &code, const QString &msg) {
        return sealed({{QStringLiteral("code"), code}, {QStringLiteral("msg"), msg}});
    };
    const QByteArray notJson("<html>oops</html>");

    // The text "0" counts as accepted just like the integer 0.
    QTest::newRow("getConfig: code \"0\" as text")
        << "getConfig" << 200 << json
        << sealed({{QStringLiteral("code"), QStringLiteral("0")}, {QStringLiteral("data"), config}})
        << true << true << QStringLiteral("获取成功");
    // A reply without a code is treated as code 0.
    QTest::newRow("getConfig: no code reads as 0")
        << "getConfig" << 200 << json << sealed({{QStringLiteral("data"), config}}) << true << true
        << QStringLiteral("获取成功");
    // A nonzero code gives success false and no record, and the message is msg passed on exactly
    // as sent, markup included.
    QTest::newRow("getConfig: code 2 refuses with its msg")
        << "getConfig" << 200 << json << refusal(2, QStringLiteral("机器未授权 <b>")) << false
        << false << QStringLiteral("机器未授权 <b>");
    // A code that does not read as an integer refuses, passing its msg on.
    QTest::newRow("getConfig: code that is no integer refuses")
        << "getConfig" << 200 << json << refusal(QStringLiteral("ok"), QStringLiteral("?")) << false
        << false << QStringLiteral("?");
    // The content type is not looked at; a text/html reply with a valid envelope is still
    // accepted.
    QTest::newRow("getConfig: any content type")
        << "getConfig" << 200 << QByteArray("text/html") << accepted << true << true
        << QStringLiteral("获取成功");
    // A non-2xx status wins over a body that would otherwise be accepted, giving the fixed
    // network-failure text.
    QTest::newRow("getConfig: 404 with a valid envelope")
        << "getConfig" << 404 << json << accepted << false << false << kNetworkFailure;
    QTest::newRow("getConfig: 500 with a valid envelope")
        << "getConfig" << 500 << json << accepted << false << false << kNetworkFailure;
    // The four unreadable cases that follow (not JSON, data not Base64, sealed to the wrong key,
    // data of the wrong shape) all give success true, no record and an empty message.
    QTest::newRow("getConfig: body not JSON")
        << "getConfig" << 200 << json << notJson << true << false << QString();
    QTest::newRow("getConfig: data not Base64")
        << "getConfig" << 200 << json << QByteArray(R"({"data": "abc$"})") << true << false
        << QString();
    QTest::newRow("getConfig: sealed for another key")
        << "getConfig" << 200 << json
        << sealedBody({{QStringLiteral("code"), 0}, {QStringLiteral("data"), config}},
                      m_otherKey->publicKey())
        << true << false << QString();
    // config is a plain string here rather than an object, so the reply opens but cannot fill a
    // StatusModel.
    QTest::newRow("getConfig: data that does not fit the record")
        << "getConfig" << 200 << json
        << sealed({{QStringLiteral("code"), 0},
                   {QStringLiteral("data"), QJsonObject{{QStringLiteral("config"), "flat"}}}})
        << true << false << QString();
    QTest::newRow("saveConfig: confirmation")
        << "saveConfig" << 200 << json
        << sealed({{QStringLiteral("code"), 0},
                   {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("message"), QStringLiteral("保存成功")}}}})
        << true << true << QStringLiteral("保存成功");
    QTest::newRow("saveConfig: refusal")
        << "saveConfig" << 200 << json << refusal(5, QStringLiteral("空间名错误")) << false << false
        << QStringLiteral("空间名错误");
    // checkUpdate's message is always its fixed text, not anything from the reply, and row 332
    // shows this holds even for a reply that cannot be opened.
    QTest::newRow("checkUpdate: success")
        << "checkUpdate" << 200 << json
        << sealed({{QStringLiteral("code"), 0},
                   {QStringLiteral("data"), QJsonObject{{QStringLiteral("contactMessage"), "QQ"}}}})
        << true << true << kRequestSucceeded;
    QTest::newRow("checkUpdate: reply that cannot be opened")
        << "checkUpdate" << 200 << json << notJson << true << false << kRequestSucceeded;
    QTest::newRow("checkUpdate: refusal")
        << "checkUpdate" << 200 << json << refusal(1, QStringLiteral("维护中")) << false << false
        << QStringLiteral("维护中");
    QTest::newRow("checkUpdate: 500")
        << "checkUpdate" << 500 << json << accepted << false << false << kNetworkFailure;
    // Code 0 with a msg: deleteOneDay reports success with msg as its message, and no record
    // because start drops it.
    QTest::newRow("deleteOneDay: done")
        << "deleteOneDay" << 200 << json << refusal(0, QStringLiteral("清理完成")) << true << false
        << QStringLiteral("清理完成");
    QTest::newRow("deleteOneDay: refused, code as text")
        << "deleteOneDay" << 200 << json << refusal(QStringLiteral("3"), QStringLiteral("无权限"))
        << false << false << QStringLiteral("无权限");
    // The body is valid JSON but has no data member to open.
    QTest::newRow("deleteOneDay: reply that cannot be opened")
        << "deleteOneDay" << 200 << json << QByteArray("{}") << true << false << QString();
    QTest::newRow("deleteOneDay: 500")
        << "deleteOneDay" << 500 << json << accepted << false << false << kNetworkFailure;
}

void TestNetService::readsReplies()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(bool, hasRecord);
    QFETCH(QString, message);
    // The fields are status, body, content type and extra header lines; redirectIsNotFollowed uses
    // the fourth to add a Location.
    m_server.setReply({status, body, contentType, {}});
    // The request count is taken here because the server keeps requests from earlier tests.
    const qsizetype before = m_server.requests().size();

    // getConfig reads machineText and deleteOneDay reads ak. saveConfig sends both members, and
    // checkUpdate ignores the map.
    const QVariantMap parameters{{QStringLiteral("machineText"), QStringLiteral("MACHINE")},
                                 {QStringLiteral("ak"), QStringLiteral("AK")}};
    const Outcome outcome = run(client(), operation, parameters);
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.onMainThread);
    QCOMPARE(outcome.success, success);
    QCOMPARE(outcome.hasRecord, hasRecord);
    QCOMPARE(outcome.message, message);
    QCOMPARE(m_server.requests().size(), before + 1); // one exchange, never a retry
}

void TestNetService::failureKindsGiveTheirReason_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("listening"); // false: the service address has nobody behind it
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<ServiceReason>("reason");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");

    const RsaPublicKey replyKey = m_replyKey->publicKey();
    // The reply carries both msg and data.message, so acceptedMessage below shows which source
    // each operation reports: getConfig and saveConfig take data.message, deleteOneDay takes msg,
    // and checkUpdate uses its fixed text.
    const QByteArray accepted = sealedBody(
        {{QStringLiteral("code"), 0},
         {QStringLiteral("msg"), QStringLiteral("已完成")},
         {QStringLiteral("data"),
          QJsonObject{{QStringLiteral("message"), QStringLiteral("获取成功")},
                      {QStringLiteral("config"), QJsonObject{{"qiniu_access_key", "AK"}}}}}},
        replyKey);
    const QByteArray refused = sealedBody(
        {{QStringLiteral("code"), 3}, {QStringLiteral("msg"), QStringLiteral("无权限")}}, replyKey);
    // The bytes are neither JSON nor valid UTF-8, so the body cannot even be parsed before any
    // opening is tried.
    const QByteArray garbage("\x01not json at all\xff");

    // Five rows for each of the four operations make twenty rows, named "kind: operation" so every
    // row name is unique.
    for (const char *name : {"getConfig", "saveConfig", "checkUpdate", "deleteOneDay"}) {
        const QString operation = QString::fromLatin1(name);
        const bool update = operation == QLatin1String("checkUpdate");
        const bool cleanUp = operation == QLatin1String("deleteOneDay");
        const auto row = [&](const char *kind) -> QTestData & {
            return QTest::newRow(
                       qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(kind), operation)))
                   << operation;
        };
        const QString acceptedMessage = update    ? kRequestSucceeded
                                        : cleanUp ? QStringLiteral("已完成")
                                                  : QStringLiteral("获取成功");
        row("accepted") << true << 200 << accepted << ServiceReason::Accepted << true
                        << acceptedMessage;
        row("transport, nothing listening")
            << false << 200 << accepted << ServiceReason::Transport << false << kNetworkFailure;
        row("transport, HTTP 500")
            << true << 500 << accepted << ServiceReason::Transport << false << kNetworkFailure;
        row("refused, code 3") << true << 200 << refused << ServiceReason::Refused << false
                               << QStringLiteral("无权限");
        // An unreadable reply still reports success true; only checkUpdate gives a message, its
        // fixed text.
        row("unreadable reply, garbage body")
            << true << 200 << garbage << ServiceReason::UnreadableReply << true
            << (update ? kRequestSucceeded : QString());
    }
}

void TestNetService::failureKindsGiveTheirReason()
{
    QFETCH(QString, operation);
    QFETCH(bool, listening);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(ServiceReason, reason);
    QFETCH(bool, success);
    QFETCH(QString, message);
    // Constructed for every row but used only when listening is false, to give the client an
    // address with nobody behind it.
    const ClosedPort closed;
    if (!listening) {
        // The replacement client lasts only for this row, because init restores the default
        // settings before the next one.
        useSettings(settingsFor(QStringLiteral("http://127.0.0.1:%1/api").arg(closed.port()),
                                m_serviceKey->publicKey().toSpkiPem(), m_replyKey->toPkcs1Pem()));
    }
    // Set even when the client is not pointed at this server; in that case the server simply
    // receives nothing.
    m_server.setReply({status, body, "application/json", {}});

    // ak is read only by deleteOneDay; for the other operations the map only supplies unused
    // members.
    const Outcome outcome = run(client(), operation, {{QStringLiteral("ak"), "AK"}});
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.reason, reason);
    QCOMPARE(outcome.success, success);
    QCOMPARE(outcome.message, message);
    // A record comes with an accepted reply only (the clean-up has none to give).
    const bool record = outcome.status.has_value() || outcome.soft.has_value();
    QCOMPARE(record,
             reason == ServiceReason::Accepted && operation != QLatin1String("deleteOneDay"));
}

void TestNetService::sendsFormEncodedEnvelopes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QVariantMap>("expected"); // every member; a "timestamp" here is exact

    // Comes from the build; the client adds it to every request as soft_version.
    const QString version = QStringLiteral(PLUMEX_VERSION);
    // The secret key holds +, /, =, & and ?. Since the body must still match the form pattern in
    // the test, such characters can only travel inside the sealed data.
    const QVariantMap settings{
        {QStringLiteral("machineText"), QStringLiteral("0A1B2C3D0A1B2C3D0A1B2C3D0A1B2C3D")},
        {QStringLiteral("qiniu_access_key"), QStringLiteral("AK")},
        {QStringLiteral("qiniu_secret_key"), QStringLiteral("SK+/=&?")},
        {QStringLiteral("qiniu_bucket_name"), QStringLiteral("builds")},
        {QStringLiteral("qiniu_base_url"), QStringLiteral("http://cdn.example.com/")},
        {QStringLiteral("qiniu_https_url"), QString()}};
    // A timestamp supplied by the caller is sent as given (42) rather than replaced with the
    // current time.
    QVariantMap savedWithTimestamp = settings;
    savedWithTimestamp.insert(QStringLiteral("timestamp"), 42);
    QVariantMap savedExpected = savedWithTimestamp;
    savedExpected.insert(QStringLiteral("soft_version"), version);
    // deleteOneDay sends ak, sk and bucket under those names plus soft_version. The timestamp is
    // not in expected, so the test checks the one the client adds.
    const QVariantMap cleanUp{{QStringLiteral("ak"), QStringLiteral("AK")},
                              {QStringLiteral("sk"), QStringLiteral("SK")},
                              {QStringLiteral("bucket"), QStringLiteral("builds")}};
    QVariantMap cleanUpExpected = cleanUp;
    cleanUpExpected.insert(QStringLiteral("soft_version"), version);

    QTest::newRow("getConfig") << "getConfig"
                               << QVariantMap{{QStringLiteral("machineText"), QStringLiteral("M1")}}
                               << QByteArray("/api/getConfig.php")
                               << QVariantMap{{QStringLiteral("machineText"), QStringLiteral("M1")},
                                              {QStringLiteral("soft_version"), version}};
    QTest::newRow("saveConfig, its timestamp wins")
        << "saveConfig" << savedWithTimestamp << QByteArray("/api/setConfig.php") << savedExpected;
    // checkUpdate sends nothing but soft_version and a timestamp.
    QTest::newRow("checkUpdate") << "checkUpdate" << QVariantMap()
                                 << QByteArray("/api/plumexInit.php")
                                 << QVariantMap{{QStringLiteral("soft_version"), version}};
    QTest::newRow("deleteOneDay") << "deleteOneDay" << cleanUp
                                  << QByteArray("/api/deleteOneDay.php") << cleanUpExpected;
}

void TestNetService::sendsFormEncodedEnvelopes()
{
    QFETCH(QString, operation);
    QFETCH(QVariantMap, parameters);
    QFETCH(QByteArray, path);
    QFETCH(QVariantMap, expected);
    // A bare code 0 reply is enough for every operation to complete once.
    m_server.setReply({200,
                       sealedBody({{QStringLiteral("code"), 0}}, m_replyKey->publicKey()),
                       "application/json",
                       {}});
    // earliest and latest bracket the whole exchange, so a timestamp the client adds must fall
    // between them. For example, with 1000 and 1001, only 1000 or 1001 passes.
    const qint64 earliest = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(run(client(), operation, parameters).calls, 1);
    const qint64 latest = QDateTime::currentSecsSinceEpoch();

    // The last request recorded is the one this run just made.
    const CannedHttpServer::Request request = m_server.requests().constLast();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, path);
    QCOMPARE(request.contentType, QByteArray("application/x-www-form-urlencoded"));
    // The whole body must be data= followed only by letters, digits, _ and -, so the sealed text
    // may contain no padding, no +, no / and no percent escapes.
    static const QRegularExpression form(QStringLiteral("^data=[A-Za-z0-9_-]+$"));
    QVERIFY2(form.match(QString::fromLatin1(request.body)).hasMatch(), request.body.constData());

    // mid(5) skips the five characters of "data=" before opening the envelope with the service
    // private key.
    const auto plain = openEnvelope(QString::fromLatin1(request.body.mid(5)), *m_serviceKey);
    QVERIFY(plain);
    const QJsonObject sent = QJsonDocument::fromJson(*plain).object();
    // QJsonObject returns its keys sorted, so the expected list is completed with timestamp where
    // the client adds one, and then sorted to compare.
    QStringList expectedMembers = expected.keys();
    if (!expected.contains(QStringLiteral("timestamp")))
        expectedMembers.append(QStringLiteral("timestamp"));
    expectedMembers.sort();
    QCOMPARE(sent.keys(), expectedMembers);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(sent.value(it.key()), QJsonValue::fromVariant(it.value()));
    if (!expected.contains(QStringLiteral("timestamp"))) {
        const QJsonValue timestamp = sent.value(QStringLiteral("timestamp"));
        QVERIFY(timestamp.isDouble());
        // The timestamp must be a whole number of seconds, not a fraction.
        QCOMPARE(timestamp.toDouble(), std::trunc(timestamp.toDouble()));
        QVERIFY(timestamp.toInteger() >= earliest && timestamp.toInteger() <= latest);
    }
}

void TestNetService::fillsRecordsFromReplies()
{
    const RsaPublicKey replyKey = m_replyKey->publicKey();
    // is_close_delete is sent as the number 1 and must read back as the text "1". qiniu_https_url
    // is absent and must read back empty.
    const QJsonObject config{{QStringLiteral("machine"), QStringLiteral("M1")},
                             {QStringLiteral("qiniu_access_key"), QStringLiteral("AK")},
                             {QStringLiteral("qiniu_secret_key"), QStringLiteral("SK")},
                             {QStringLiteral("qiniu_bucket_name"), QStringLiteral("builds")},
                             {QStringLiteral("qiniu_base_url"), QStringLiteral("http://cdn/")},
                             {QStringLiteral("is_close_delete"), 1},
                             {QStringLiteral("qiniuUpToken"), QStringLiteral("AK:sig:policy")}};
    m_server.setReply(
        {200,
         sealedBody({{QStringLiteral("code"), 0},
                     {QStringLiteral("data"), QJsonObject{{QStringLiteral("message"), "ok"},
                                                          {QStringLiteral("config"), config}}}},
                    replyKey),
         "application/json",
         {}});
    // Without parameters, getConfig sends an empty machineText; the canned reply does not depend
    // on it.
    const Outcome fetched = run(client(), QStringLiteral("getConfig"));
    QVERIFY(fetched.status);
    QCOMPARE(fetched.status->config.qiniu_secret_key, QStringLiteral("SK"));
    QCOMPARE(fetched.status->config.qiniu_base_url, QStringLiteral("http://cdn/"));
    QCOMPARE(fetched.status->config.is_close_delete, QStringLiteral("1"));
    QCOMPARE(fetched.status->config.qiniuUpToken, QStringLiteral("AK:sig:policy"));
    QVERIFY(fetched.status->config.qiniu_https_url.isEmpty());

    // The record takes newVersion, newVersionMsg and newVersionUrl into its softNewVersion fields.
    // The reply's own softNewVersion member is not used, since the check below expects "2.0.1".
    // status 0 reads back as the text "0".
    const QJsonObject soft{{QStringLiteral("contactMessage"), QStringLiteral("QQ 10000")},
                           {QStringLiteral("status"), 0},
                           {QStringLiteral("newVersion"), QStringLiteral("2.0.1")},
                           {QStringLiteral("newVersionMsg"), QStringLiteral("修复\n改进")},
                           {QStringLiteral("newVersionUrl"), QStringLiteral("https://dl/p.dmg")},
                           {QStringLiteral("softNewVersion"), QStringLiteral("ignored")}};
    m_server.setReply(
        {200,
         sealedBody({{QStringLiteral("code"), 0}, {QStringLiteral("data"), soft}}, replyKey),
         "application/json",
         {}});
    const Outcome update = run(client(), QStringLiteral("checkUpdate"));
    QVERIFY(update.soft);
    QCOMPARE(update.soft->contactMessage, QStringLiteral("QQ 10000"));
    QCOMPARE(update.soft->status, QStringLiteral("0"));
    QCOMPARE(update.soft->softNewVersion, QStringLiteral("2.0.1"));
    QCOMPARE(update.soft->softNewVersionMsg, QStringLiteral("修复\n改进"));
    QCOMPARE(update.soft->softNewVersionUrl, QStringLiteral("https://dl/p.dmg"));
}

void TestNetService::redirectIsNotFollowed()
{
    const QByteArray valid =
        sealedBody({{QStringLiteral("code"), 0}, {QStringLiteral("msg"), QStringLiteral("ok")}},
                   m_replyKey->publicKey());
    // A 302 whose Location leads back to the same server, with a valid body. Following it would
    // add a second request, and reading the body would report success.
    m_server.setReply({302, valid, "application/json",
                       "Location: " + baseUrl().toLatin1() + "/deleteOneDay.php\r\n"});
    const qsizetype before = m_server.requests().size();
    const Outcome outcome = run(client(), QStringLiteral("deleteOneDay"));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, kNetworkFailure);
    QCOMPARE(m_server.requests().size(), before + 1);
}

void TestNetService::refusedConnectionIsTransportFailure()
{
    // Every operation below goes to an address with nobody behind it.
    const ClosedPort closed;
    useSettings(settingsFor(QStringLiteral("http://127.0.0.1:%1/api").arg(closed.port()),
                            m_serviceKey->publicKey().toSpkiPem(), m_replyKey->toPkcs1Pem()));
    // Each operation gives exactly one completion: no success, no record, and the fixed
    // network-failure text.
    for (const char *operation : {"getConfig", "saveConfig", "checkUpdate", "deleteOneDay"}) {
        const Outcome outcome = run(client(), QString::fromLatin1(operation));
        QCOMPARE(outcome.calls, 1);
        QVERIFY(!outcome.success);
        QVERIFY(!outcome.hasRecord);
        QCOMPARE(outcome.message, kNetworkFailure);
    }

    // The envelope client itself passes the transport error on.
    bool called = false;
    QJsonValue error;
    // Called directly with empty parameters; the completion receives success false with the error
    // text as its value.
    client().envelope().appRSAPost(QStringLiteral("/getConfig.php"), {},
                                   [&](bool success, const QJsonValue &value) {
                                       called = true;
                                       QVERIFY(!success);
                                       error = value;
                                   });
    QVERIFY(QTest::qWaitFor([&] { return called; }, kWaitMs));
    QVERIFY(!error.toString().isEmpty());
}

void TestNetService::unusableSettingsFailWithoutSending_data()
{
    QTest::addColumn<DeploymentSettings>("settings");
    QTest::addColumn<QString>("errorPart");

    const QString servicePem = m_serviceKey->publicKey().toSpkiPem();
    const QString replyPem = m_replyKey->toPkcs1Pem();
    // With no keys at all, the error names a key problem.
    QTest::newRow("empty settings") << DeploymentSettings{} << QStringLiteral("key");
    // Cutting the PEM text to 100 characters makes it unreadable, and the error names which of the
    // two keys failed.
    QTest::newRow("broken service key")
        << settingsFor(baseUrl(), servicePem.left(100), replyPem) << QStringLiteral("service key");
    QTest::newRow("broken reply key")
        << settingsFor(baseUrl(), servicePem, replyPem.left(100)) << QStringLiteral("reply key");
    // The reply private key sits in the service slot and the service public key in the reply slot,
    // so neither reads as the kind expected.
    QTest::newRow("key pair in the wrong places")
        << settingsFor(baseUrl(), replyPem, servicePem) << QStringLiteral("key");
}

void TestNetService::unusableSettingsFailWithoutSending()
{
    QFETCH(DeploymentSettings, settings);
    QFETCH(QString, errorPart);
    useSettings(settings);
    const qsizetype before = m_server.requests().size();

    int calls = 0;
    QJsonValue error;
    client().envelope().appRSAPost(QStringLiteral("/getConfig.php"), {},
                                   [&](bool success, const QJsonValue &value) {
                                       ++calls;
                                       QVERIFY(!success);
                                       error = value;
                                   });
    // Even a failure known before anything is sent is delivered later through the event loop,
    // never inside appRSAPost itself.
    QCOMPARE(calls, 0); // never before appRSAPost returns
    QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, kWaitMs));
    QVERIFY2(error.toString().contains(errorPart), qPrintable(error.toString()));

    // The higher-level operation turns the same failure into the fixed network-failure text.
    const Outcome outcome = run(client(), QStringLiteral("getConfig"));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, kNetworkFailure);
    // Still 1: the earlier appRSAPost completion did not run again during this second operation.
    QCOMPARE(calls, 1);
    // Neither call reached the server.
    QCOMPARE(m_server.requests().size(), before);
}

void TestNetService::sealsAndOpensWithDeploymentKeys()
{
    // The envelope client the ServiceClient sends through, built from the same deployment keys.
    NetworkService &service = client().envelope();
    const QVariantMap parameters{{QStringLiteral("machineText"), QStringLiteral("M1")},
                                 {QStringLiteral("timestamp"), 1700000000}};
    // The static method and the free function must produce the same JSON text for the same map.
    QCOMPARE(NetworkService::dictionaryToJson(parameters), dictionaryToJson(parameters));

    // The sealed form has exactly one member, data, and opening it with the service private key
    // gives back the original map as JSON.
    const auto form = service.rsaEncryption(parameters);
    QVERIFY(form);
    QCOMPARE(form->keys(), QStringList{QStringLiteral("data")});
    const auto plain = openEnvelope(form->value(QStringLiteral("data")).toString(), *m_serviceKey);
    QVERIFY(plain);
    QCOMPARE(QJsonDocument::fromJson(*plain).object(), QJsonObject::fromVariantMap(parameters));

    const QJsonObject reply{{QStringLiteral("code"), 0}, {QStringLiteral("msg"), "好"}};
    const QJsonDocument body = QJsonDocument::fromJson(sealedBody(reply, m_replyKey->publicKey()));
    // rsaDecrypt takes the whole reply body object, {"data": ...}, and returns the reply inside
    // it; given a value that is not an object, it yields nothing.
    const auto opened = service.rsaDecrypt(QJsonValue(body.object()));
    QVERIFY(opened);
    QCOMPARE(*opened, QJsonValue(reply));
    QVERIFY(!service.rsaDecrypt(QJsonValue(QStringLiteral("not an object"))));
}

void TestNetService::savesThenFetchesWithPlumexServer()
{
    // The update block's values reappear in checkUpdate's record below: latestVersion as
    // softNewVersion and contact as contactMessage.
    TestStack stack(
        {.bucket = false,
         .serviceSettings = {{QStringLiteral("update"),
                              QJsonObject{
                                  {QStringLiteral("latestVersion"), "9.0.0"},
                                  {QStringLiteral("notes"), QStringLiteral("新版本")},
                                  {QStringLiteral("downloadUrl"), "https://example.com/plumex.dmg"},
                                  {QStringLiteral("contact"), QStringLiteral("QQ 10000")}}}},
         .keyBits = 1024});
    QVERIFY2(stack.start(), qPrintable(stack.errorString()));
    // The client takes its keys from the stack, so the canned server's keys play no part in this
    // test.
    useSettings(settingsFor(stack.server().httpUrl() + QStringLiteral("/api"),
                            stack.keys().service.publicKey().toSpkiPem(),
                            stack.keys().reply.toPkcs1Pem()));

    const QVariantMap machine{
        {QStringLiteral("machineText"), QStringLiteral("0A1B2C3D0A1B2C3D0A1B2C3D0A1B2C3D")}};
    // A machine with nothing stored still gets an accepted reply, with an empty access key.
    const Outcome unknown = run(client(), QStringLiteral("getConfig"), machine);
    QVERIFY(unknown.success);
    QVERIFY(unknown.status);
    QVERIFY(unknown.status->config.qiniu_access_key.isEmpty());

    QVariantMap stored = machine;
    // Merges the storage settings into the machine map, so saveConfig sends machineText with them.
    stored.insert(
        {{QStringLiteral("qiniu_access_key"), QStringLiteral("AK_e2e")},
         {QStringLiteral("qiniu_secret_key"), QStringLiteral("SK_e2e+/=")},
         {QStringLiteral("qiniu_bucket_name"), QStringLiteral("builds")},
         {QStringLiteral("qiniu_base_url"), QStringLiteral("http://cdn.example.com/")},
         {QStringLiteral("qiniu_https_url"), QStringLiteral("https://cdn.example.com/")}});
    const Outcome saved = run(client(), QStringLiteral("saveConfig"), stored);
    QVERIFY2(saved.success, qPrintable(saved.message));
    QVERIFY(!saved.message.isEmpty());

    // The fetched settings match what was stored, including the +, / and = in the secret key.
    const Outcome fetched = run(client(), QStringLiteral("getConfig"), machine);
    QVERIFY2(fetched.success, qPrintable(fetched.message));
    QVERIFY(fetched.status);
    const ConfigModel &config = fetched.status->config;
    QCOMPARE(config.qiniu_access_key, QStringLiteral("AK_e2e"));
    QCOMPARE(config.qiniu_secret_key, QStringLiteral("SK_e2e+/="));
    QCOMPARE(config.qiniu_bucket_name, QStringLiteral("builds"));
    QCOMPARE(config.qiniu_base_url, QStringLiteral("http://cdn.example.com/"));
    QCOMPARE(config.qiniu_https_url, QStringLiteral("https://cdn.example.com/"));
    // The token is minted with the stored keys for the stored bucket.
    const UploadTokenCheck token = verifyUploadToken(
        config.qiniuUpToken,
        [](const QString &accessKey) -> std::optional<QByteArray> {
            if (accessKey == QLatin1String("AK_e2e"))
                return QByteArrayLiteral("SK_e2e+/=");
            return std::nullopt;
        },
        QDateTime::currentSecsSinceEpoch());
    QVERIFY2(token.ok, qPrintable(token.error));
    QCOMPARE(token.bucket, QStringLiteral("builds"));

    const Outcome update = run(client(), QStringLiteral("checkUpdate"));
    QVERIFY(update.success);
    QVERIFY(update.soft);
    QCOMPARE(update.soft->status, QStringLiteral("0"));
    QCOMPARE(update.soft->softNewVersion, QStringLiteral("9.0.0"));
    QCOMPARE(update.soft->contactMessage, QStringLiteral("QQ 10000"));
}

// Runs the tests under QCoreApplication without a GUI; the moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestNetService)
#include "tst_netservice.moc"
