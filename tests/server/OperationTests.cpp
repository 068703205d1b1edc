/*
 * Exercises the service's request operations through a shared running server: saving and fetching
 * per-machine settings, the upload token in a fetched config, refusal of missing or mistyped
 * members, version comparison at start-up, and many clients at once. Each test builds a parameter
 * map with commonParameters, saveParameters or fetchParameters and sends it with m_shared->call.
 * It reads the reply's numeric code through replyCode before looking into the reply's data object.
 * Tests use a fresh randomMachine identifier so that each one writes and reads its own row on the
 * shared server. Data-driven tests pair a _data function that lists rows with a body that reads
 * them through QFETCH.
 */
#include "TestServer.h"

#include "protocol/QiniuAuth.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>
#include <thread>
#include <vector>

namespace {

// Member name that carries the machine identifier in save and fetch requests;
// missingMachineIsRefused_data also removes it by this name.
const QString kMachineText = QStringLiteral("machineText");

// Without a reply, such as when the transport failed, this gives an empty object, so later value()
// lookups yield empty text and the comparisons fail instead of dereferencing nothing.
QJsonObject dataOf(const ServerProcess::Call &call)
{
    return call.reply ? call.reply->value(QLatin1StringView("data")).toObject() : QJsonObject();
}

// An empty machine gives a request whose member is present but empty, which is the "fetch, empty"
// row below.
QVariantMap fetchParameters(const QString &machine)
{
    QVariantMap parameters = commonParameters();
    parameters.insert(kMachineText, machine);
    return parameters;
}

} // namespace

// Saves settings and fetches them again, then checks every field and the upload token built from
// them. The two address fields are not passed here, so the expected addresses are the ones
// saveParameters supplies.
void TestServer::savedSettingsComeBackWithToken()
{
    const QString machine = randomMachine();
    // The secret holds non-ASCII text, so the round trip also checks UTF-8 handling through
    // storage and token signing.
    const QString secret = QStringLiteral("SK_秘密_") + randomMachine();
    int code = -1;
    const auto saved =
        m_shared->call(QStringLiteral("/setConfig.php"),
                       saveParameters(machine, u"AK_round_trip"_qs, secret, u"b1"_qs));
    QVERIFY(replyCode(saved, &code));
    QCOMPARE(code, 0);
    QCOMPARE(dataOf(saved).value(QLatin1StringView("message")).toString(), u"配置保存成功"_qs);

    // The two clock readings bracket the fetch, so the token deadline can be bounded without
    // knowing the server's own clock.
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
    // The lookup knows only AK_round_trip and yields nullopt for any other access key, so a token
    // signed under another key fails; it is checked at the time `after`.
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
    // The scope names the bucket alone, with no object key in it.
    QVERIFY(!check.scopeKey);
    // An upload can add objects but never replace one with other content.
    QVERIFY(check.policy.insertOnly);
    QVERIFY(!check.policy.forceInsertOnly);
    // The token lifetime is 21600 seconds from the fetch: with before = 1000 and after = 1002, the
    // deadline must lie between 22600 and 22602.
    QVERIFY(check.policy.deadline >= before + 21600);
    QVERIFY(check.policy.deadline <= after + 21600);
}

// The clean-up switch is set on the server side with setCloseDelete, not through the API. A later
// save with new keys and a sent is_close_delete of "0" must replace the keys but leave the switch
// at "1".
void TestServer::saveKeepsServerSideSwitch()
{
    const QString machine = randomMachine();
    int code = -1;
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"),
                                     saveParameters(machine, u"AK_first"_qs, u"s1"_qs, u"b1"_qs)),
                      &code));
    QCOMPARE(code, 0);
    QVERIFY(m_shared->setCloseDelete(machine, QStringLiteral("1")));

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

// A machine never saved still gets code 0, and config is an object whose members are empty text,
// not an absent member or an error.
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

// The rows are streamed as values, so changing save afterwards leaves earlier rows as they were.
// The "absent" row lacks the member, and the "null" row has it back as an invalid QVariant.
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
    // commonParameters alone carries no machine member.
    QTest::newRow("fetch, absent") << u"/getConfig.php"_qs << commonParameters();
    QTest::newRow("fetch, empty") << u"/getConfig.php"_qs << fetchParameters(QString());
}

void TestServer::missingMachineIsRefused()
{
    // Every row, save or fetch, must be answered with code 1 and a non-empty msg.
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

    // Parts compare as numbers, not as text: 1.9 is older than 1.10 because 9 < 10. Status "0"
    // means an update is offered; "1" means the client is current.
    QTest::newRow("1.9 is older than 1.10") << QVariant(u"1.9"_qs) << u"0"_qs;
    QTest::newRow("1.9.99") << QVariant(u"1.9.99"_qs) << u"0"_qs;
    QTest::newRow("1.2") << QVariant(u"1.2"_qs) << u"0"_qs;
    QTest::newRow("same") << QVariant(u"1.10.0"_qs) << u"1"_qs;
    // A missing part counts as zero, so 1.10 equals 1.10.0; the leading zeros in 01.010 are
    // ignored in the same way.
    QTest::newRow("same, fewer parts") << QVariant(u"1.10"_qs) << u"1"_qs;
    QTest::newRow("leading zero") << QVariant(u"01.010"_qs) << u"1"_qs;
    QTest::newRow("newer patch") << QVariant(u"1.10.1"_qs) << u"1"_qs;
    QTest::newRow("newer major") << QVariant(u"2"_qs) << u"1"_qs;
    QTest::newRow("more parts") << QVariant(u"1.10.0.1"_qs) << u"1"_qs;
    // A part far beyond 64 bits must still be read as newer, not wrap or be refused.
    QTest::newRow("huge part") << QVariant(u"1.99999999999999999999"_qs) << u"1"_qs;
    // Empty, absent and malformed versions (letters, a suffix, an empty part) are all treated as
    // older and get the update offer.
    QTest::newRow("empty") << QVariant(QString()) << u"0"_qs;
    QTest::newRow("absent") << QVariant() << u"0"_qs;
    QTest::newRow("letters") << QVariant(u"abc"_qs) << u"0"_qs;
    QTest::newRow("suffix") << QVariant(u"1.11-beta"_qs) << u"0"_qs;
    QTest::newRow("empty part") << QVariant(u"1..10"_qs) << u"0"_qs;
    // A version sent as a JSON number, not as text, is accepted and read as 2.
    QTest::newRow("number") << QVariant(2) << u"1"_qs;
}

void TestServer::plumexInitComparesVersions()
{
    QFETCH(QVariant, clientVersion);
    QFETCH(QString, status);
    QVariantMap parameters = commonParameters();
    // The member is removed when the row holds no value, so that a soft_version commonParameters
    // may carry does not leak into the "absent" row.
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
    // Only status "0" carries the announced version fields; status "1" must leave newVersion out
    // entirely, not send it empty.
    if (status == u"0") {
        QCOMPARE(data.value(QLatin1StringView("newVersion")).toString(), u"1.10.0"_qs);
        QCOMPARE(data.value(QLatin1StringView("newVersionMsg")).toString(), u"修复了上传问题"_qs);
        QCOMPARE(data.value(QLatin1StringView("newVersionUrl")).toString(),
                 u"https://plumex.example/dl"_qs);
    } else {
        QVERIFY(!data.contains(QLatin1StringView("newVersion")));
    }
}

// Starts 32 threads that each save and then fetch their own machine at the same time. QCOMPARE
// stays out of the threads: each thread records -1 or empty text in its own Outcome, and the main
// thread checks them after join.
void TestServer::concurrentRequestsAllAnswered()
{
    constexpr int kClients = 32;
    struct Outcome
    {
        int saveCode = -1;
        int fetchCode = -1;
        QString accessKey;
    };
    // Both vectors are sized before any thread starts, so nothing reallocates while threads index
    // into them, and each thread touches only its own element.
    std::vector<Outcome> outcomes(kClients);
    std::vector<QString> machines;
    for (int i = 0; i < kClients; ++i)
        machines.push_back(randomMachine());

    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value so each thread keeps its own index; everything else is shared by
        // reference and outlives the join.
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
        // A wrong access key here would mean a reply carried another concurrent client's row.
        QCOMPARE(outcomes[i].accessKey, QStringLiteral("AK_parallel_%1").arg(i));
    }
}

namespace {

// A request value of any JSON type; an invalid QVariant stands for a member left out.
QVariant json(const QJsonValue &value)
{
    return QVariant::fromValue(value);
}

// The stored settings as getConfig gives them back, five members in the order of the window.
QStringList fetchedSettings(const ServerProcess &server, const QString &machine)
{
    // Members missing from the reply become empty text, so a failed fetch compares as five empty
    // strings rather than a shorter list.
    const auto fetched = server.call(QStringLiteral("/getConfig.php"), fetchParameters(machine));
    const QJsonObject config = dataOf(fetched).value(QLatin1StringView("config")).toObject();
    QStringList settings;
    for (const char *member : {"qiniu_access_key", "qiniu_secret_key", "qiniu_bucket_name",
                               "qiniu_base_url", "qiniu_https_url"})
        settings.append(config.value(QLatin1StringView(member)).toString());
    return settings;
}

// The first three values are the keys and bucket passed to saveParameters; the two addresses are
// those saveParameters stores itself, as the first test shows.
const QStringList kStoredBefore{u"AK_before"_qs, u"SK_before"_qs, u"b_before"_qs,
                                u"http://cdn.example.com/"_qs, u"https://s.example.com/"_qs};

} // namespace

// Each operation's own members, plus the optional timestamp and soft_version that every operation
// accepts, get one row for each of the four wrong types; required members also get an "absent"
// row. The getConfig request, for example, gets 3 × 4 + 1 + 2 = 15 rows.
void TestServer::badMembersAreRefused_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariant>("value"); // invalid: left out

    // Text is never listed as a wrong type, and a number is accepted for the bucket (see
    // saveStoresMembersAsSent), so only these four kinds are refused for every member.
    const QList<std::pair<const char *, QJsonValue>> wrongTypes{
        {"object", QJsonObject{{u"a"_qs, 1}}},
        {"array", QJsonArray{u"x"_qs}},
        {"true", true},
        {"null", QJsonValue(QJsonValue::Null)},
    };
    struct Member
    {
        const char *name;
        bool required;
    };
    const QList<std::pair<QString, QList<Member>>> operations{
        {u"/getConfig.php"_qs, {{"machineText", true}}},
        {u"/setConfig.php"_qs,
         {{"machineText", true},
          {"qiniu_access_key", true},
          {"qiniu_secret_key", true},
          {"qiniu_bucket_name", true},
          {"qiniu_base_url", true},
          {"qiniu_https_url", false}}},
        {u"/plumexInit.php"_qs, {}},
        {u"/deleteOneDay.php"_qs, {{"ak", true}, {"sk", true}, {"bucket", true}}},
    };
    for (const auto &[operation, members] : operations) {
        QList<Member> all = members;
        // Both are optional, so they get only the wrong-type rows and never an "absent" one.
        all.append({{"timestamp", false}, {"soft_version", false}});
        for (const Member &member : all) {
            const QString name = QString::fromLatin1(member.name);
            for (const auto &[kind, value] : wrongTypes)
                QTest::addRow("%s %s %s", qPrintable(operation), member.name, kind)
                    << operation << name << json(value);
            if (member.required)
                QTest::addRow("%s %s absent", qPrintable(operation), member.name)
                    << operation << name << QVariant();
        }
        // timestamp must be a whole number: a fraction or a text of letters is refused.
        QTest::addRow("%s timestamp not a whole number", qPrintable(operation))
            << operation << u"timestamp"_qs << json(1.5);
        QTest::addRow("%s timestamp text of letters", qPrintable(operation))
            << operation << u"timestamp"_qs << json(u"soon"_qs);
    }
    // A secret key holding a NUL character is refused by the save operation.
    QTest::newRow("/setConfig.php secret key holding U+0000")
        << u"/setConfig.php"_qs << u"qiniu_secret_key"_qs << json(u"SK\u0000tail"_qs);
}

// A member of the wrong type, or a required one left out, is refused with code 1 and changes
// nothing; the service never reaches the database or the bucket for it.
void TestServer::badMembersAreRefused()
{
    QFETCH(QString, operation);
    QFETCH(QString, member);
    QFETCH(QVariant, value);

    // For a save, known settings are stored first and confirmed, so that after the refused save
    // the row can be shown unchanged.
    const QString machine = randomMachine();
    const bool save = operation == u"/setConfig.php";
    int code = -1;
    if (save) {
        QVariantMap before =
            saveParameters(machine, kStoredBefore.at(0), kStoredBefore.at(1), kStoredBefore.at(2));
        QVERIFY(replyCode(m_shared->call(operation, before), &code));
        QCOMPARE(code, 0);
        QCOMPARE(fetchedSettings(*m_shared, machine), kStoredBefore);
    }

    // A request that is valid for its operation is built first, and then exactly the one member
    // under test is replaced or removed; the /plumexInit.php operation needs only the common
    // parameters.
    QVariantMap parameters = commonParameters();
    if (save)
        parameters = saveParameters(machine, u"AK_after"_qs, u"SK_after"_qs, u"b_after"_qs);
    else if (operation == u"/getConfig.php")
        parameters.insert(kMachineText, machine);
    else if (operation == u"/deleteOneDay.php")
        parameters.insert({{u"ak"_qs, u"AK"_qs}, {u"sk"_qs, u"SK"_qs}, {u"bucket"_qs, u"b"_qs}});
    if (value.isValid())
        parameters.insert(member, value);
    else
        parameters.remove(member);

    const auto call = m_shared->call(operation, parameters);
    QVERIFY(replyCode(call, &code));
    QCOMPARE(code, 1);
    QVERIFY(!call.reply->value(QLatin1StringView("msg")).toString().isEmpty());
    // A refusal carries no data object at all.
    QVERIFY(dataOf(call).isEmpty());
    if (save)
        QCOMPARE(fetchedSettings(*m_shared, machine), kStoredBefore);
}

void TestServer::saveStoresMembersAsSent_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariant>("value"); // invalid: left out
    QTest::addColumn<QString>("stored");

    // Each row names one member, the value sent for it (invalid: left out) and the text getConfig
    // must give back for it.
    QTest::newRow("https address left out") << u"qiniu_https_url"_qs << QVariant() << QString();
    QTest::newRow("https address empty") << u"qiniu_https_url"_qs << json(QString()) << QString();
    QTest::newRow("bucket as a number") << u"qiniu_bucket_name"_qs << json(123) << u"123"_qs;
    QTest::newRow("address as typed")
        << u"qiniu_base_url"_qs << json(u"cdn.example.com"_qs) << u"cdn.example.com"_qs;
    QTest::newRow("secret key empty") << u"qiniu_secret_key"_qs << json(QString()) << QString();
}

// Over settings stored before: a member left out that may be left out is stored as the empty
// text, a number as its decimal text, a text exactly as sent.
void TestServer::saveStoresMembersAsSent()
{
    QFETCH(QString, member);
    QFETCH(QVariant, value);
    QFETCH(QString, stored);

    // Settings are stored first, so that a left-out https address must overwrite the stored one
    // with empty text rather than keep it.
    const QString machine = randomMachine();
    int code = -1;
    QVERIFY(replyCode(m_shared->call(QStringLiteral("/setConfig.php"),
                                     saveParameters(machine, kStoredBefore.at(0),
                                                    kStoredBefore.at(1), kStoredBefore.at(2))),
                      &code));
    QCOMPARE(code, 0);

    QVariantMap parameters = saveParameters(machine, u"AK_after"_qs, u"SK_after"_qs, u"b2"_qs);
    if (value.isValid())
        parameters.insert(member, value);
    else
        parameters.remove(member);
    const auto saved = m_shared->call(QStringLiteral("/setConfig.php"), parameters);
    QVERIFY(replyCode(saved, &code));
    QCOMPARE(code, 0);
    QCOMPARE(dataOf(saved).value(QLatin1StringView("message")).toString(), u"配置保存成功"_qs);

    QStringList expected{u"AK_after"_qs, u"SK_after"_qs, u"b2"_qs, u"http://cdn.example.com/"_qs,
                         u"https://s.example.com/"_qs};
    // The member's position in fetchedSettings order selects the slot to replace. For "bucket as a
    // number", index is 2 and expected becomes AK_after, SK_after, "123" and the two addresses.
    const qsizetype index =
        QStringList{u"qiniu_access_key"_qs, u"qiniu_secret_key"_qs, u"qiniu_bucket_name"_qs,
                    u"qiniu_base_url"_qs, u"qiniu_https_url"_qs}
            .indexOf(member);
    // indexOf gives -1 for a member not in the list, which would otherwise index out of range
    // below.
    QVERIFY(index >= 0);
    expected[index] = stored;
    QCOMPARE(fetchedSettings(*m_shared, machine), expected);
}
