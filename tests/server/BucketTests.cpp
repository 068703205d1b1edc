/*
 * Tests the service against a local development bucket process. The upload token handed out
 * through setConfig and getConfig must accept the app's form and resumable uploads, but must
 * refuse to overwrite an object with different bytes. The deleteOneDay cleanup must remove only
 * keys led by a ten-digit stamp older than the retention, and must report failures with nonzero
 * codes. The helpers call the bucket's HTTP routes directly through one keep-alive httplib client
 * per test, and read the bucket's request log to count the list and batch calls the cleanup made.
 * Each test starts its own bucket, and the cleanup tests also start their own server aimed at it.
 */
#include "TestServer.h"

#include "DevBucketProcess.h"
#include "protocol/Base64Codec.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <httplib.h>

namespace {

// Read and write timeout, in seconds, for every request made through bucketClient.
constexpr int kBucketTimeoutSeconds = 120;

std::unique_ptr<httplib::Client> bucketClient(const DevBucketProcess &bucket)
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", bucket.port());
    client->set_read_timeout(kBucketTimeoutSeconds, 0);
    client->set_write_timeout(kBucketTimeoutSeconds, 0);
    // Keep-alive lets the cleanup test send its 1011 uploads over one reused connection instead of
    // one connection each.
    client->set_keep_alive(true);
    return client;
}

// A form upload as the app's client makes it; the HTTP status.
int upload(httplib::Client &client, const QString &token, const QString &key,
           const QByteArray &content)
{
    // Three multipart fields: token and key go as plain values, and the content goes as a file
    // part named "file" with a binary type.
    const httplib::MultipartFormDataItems items{
        {"token", token.toStdString(), "", ""},
        {"key", key.toStdString(), "", ""},
        {"file", content.toStdString(), "file", "application/octet-stream"}};
    const auto result = client.Post("/", items);
    // A falsy result means no HTTP response came back at all, which is reported as 0 so callers
    // can tell it from any real status.
    return result ? result->status : 0;
}

// A resumable (v1) upload as the app's client makes it for large files: one block (mkblk), then
// the file made of it (mkfile); the HTTP status of mkfile, or of mkblk when that failed.
int resumableUpload(httplib::Client &client, const QString &token, const QString &key,
                    const QByteArray &content)
{
    const httplib::Headers headers{{"Authorization", "UpToken " + token.toStdString()}};
    // The whole content is one block, so the same size string is the block size in mkblk and the
    // file size in mkfile.
    const std::string size = std::to_string(content.size());
    const auto block =
        client.Post("/mkblk/" + size, headers, content.toStdString(), "application/octet-stream");
    if (!block || block->status != 200)
        return block ? block->status : 0;
    // The ctx string from mkblk's JSON reply becomes the whole text body of mkfile, naming the one
    // block the file is made of.
    const QString ctx = QJsonDocument::fromJson(QByteArray::fromStdString(block->body))
                            .object()
                            .value(QLatin1StringView("ctx"))
                            .toString();
    // The key goes into the URL path as URL-safe Base64 with its padding kept.
    const QString encodedKey =
        Base64Codec::urlSafeStringFromData(key.toUtf8(), Base64Codec::Padding::Keep);
    const auto file = client.Post("/mkfile/" + size + "/key/" + encodedKey.toStdString(), headers,
                                  ctx.toStdString(), "text/plain");
    return file ? file->status : 0;
}

// The object's bytes, or none when the bucket does not have it.
std::optional<QByteArray> download(httplib::Client &client, const DevBucketProcess &bucket,
                                   const QString &key)
{
    const auto result =
        client.Get((QStringLiteral("/dl/") + bucket.bucket() + u'/' + key).toStdString());
    // A failed request and any status other than 200 both count as the object being absent.
    if (!result || result->status != 200)
        return std::nullopt;
    return QByteArray::fromStdString(result->body);
}

int countRoute(const QJsonArray &log, const QString &route)
{
    int count = 0;
    // Adds one for each log entry whose "route" field equals the given route.
    for (const QJsonValue entry : log)
        count += entry[QLatin1StringView("route")].toString() == route ? 1 : 0;
    return count;
}

QJsonObject managementHosts(const DevBucketProcess &bucket)
{
    // Aims both management hosts at the local bucket, so the server's list and batch calls in the
    // cleanup tests reach it and show up in its request log.
    return {{u"qiniu"_qs,
             QJsonObject{{u"rsHost"_qs, bucket.baseUrl()}, {u"rsfHost"_qs, bucket.baseUrl()}}}};
}

QVariantMap cleanupParameters(const QString &accessKey, const QString &secretKey,
                              const QString &bucket)
{
    // Starts from the common request fields and adds the credentials and bucket name that
    // deleteOneDay.php expects.
    QVariantMap parameters = commonParameters();
    parameters.insert({{u"ak"_qs, accessKey}, {u"sk"_qs, secretKey}, {u"bucket"_qs, bucket}});
    return parameters;
}

} // namespace

void TestServer::uploadTokenIsAcceptedByBucket()
{
    // The bucket is owned by madeBucket; the reference below stays valid only while madeBucket
    // lives, which is the whole test.
    const auto madeBucket = m_stack->makeBucket();
    DevBucketProcess &bucket = *madeBucket;
    QVERIFY2(bucket.start(), qPrintable(bucket.errorString()));
    const QString machine = randomMachine();
    int code = -1;
    QVERIFY(replyCode(
        m_shared->call(QStringLiteral("/setConfig.php"),
                       saveParameters(machine, bucket.accessKey(),
                                      QString::fromLatin1(bucket.secretKey()), bucket.bucket())),
        &code));
    QVariantMap fetch = commonParameters();
    fetch.insert(QStringLiteral("machineText"), machine);
    // getConfig returns the token under data.config.qiniuUpToken, built from the keys that
    // setConfig stored for this machine.
    const auto fetched = m_shared->call(QStringLiteral("/getConfig.php"), fetch);
    QVERIFY(replyCode(fetched, &code));
    const QString token = fetched.reply->value(QLatin1StringView("data"))
                              .toObject()
                              .value(QLatin1StringView("config"))
                              .toObject()
                              .value(QLatin1StringView("qiniuUpToken"))
                              .toString();
    QVERIFY(!token.isEmpty());

    const auto client = bucketClient(bucket);
    // The key is the current epoch seconds, a slash and a name, the same layout the cleanup test
    // treats as a dated key.
    const QString key = QString::number(QDateTime::currentSecsSinceEpoch()) + u"/i.html"_qs;
    QCOMPARE(upload(*client, token, key, "<html>安装</html>"), 200);
    QCOMPARE(upload(*client, token, key + u".other"_qs, "second"), 200); // any key in the bucket
    QCOMPARE(download(*client, bucket, key).value_or(QByteArray()),
             QByteArray("<html>安装</html>"));
}

void TestServer::uploadTokenNeverReplacesObjects_data()
{
    QTest::addColumn<bool>("resumable");
    QTest::newRow("form upload") << false;
    QTest::newRow("resumable upload (mkfile)") << true;
}

// With the service's token an upload may repeat an object (a retry) but never replace it with
// other content, whichever way the client uploads.
void TestServer::uploadTokenNeverReplacesObjects()
{
    QFETCH(bool, resumable);
    const auto madeBucket = m_stack->makeBucket();
    DevBucketProcess &bucket = *madeBucket;
    QVERIFY2(bucket.start(), qPrintable(bucket.errorString()));
    const QString machine = randomMachine();
    int code = -1;
    QVERIFY(replyCode(
        m_shared->call(QStringLiteral("/setConfig.php"),
                       saveParameters(machine, bucket.accessKey(),
                                      QString::fromLatin1(bucket.secretKey()), bucket.bucket())),
        &code));
    QCOMPARE(code, 0);
    QVariantMap fetch = commonParameters();
    fetch.insert(QStringLiteral("machineText"), machine);
    const auto fetched = m_shared->call(QStringLiteral("/getConfig.php"), fetch);
    QVERIFY(replyCode(fetched, &code));
    const QString token = fetched.reply->value(QLatin1StringView("data"))
                              .toObject()
                              .value(QLatin1StringView("config"))
                              .toObject()
                              .value(QLatin1StringView("qiniuUpToken"))
                              .toString();
    QVERIFY(!token.isEmpty());

    const auto client = bucketClient(bucket);
    // Sends through the form route or the mkblk/mkfile route, as the data row chooses, so both
    // rows run the same three steps.
    const auto put = [&](const QString &key, const QByteArray &content) {
        return resumable ? resumableUpload(*client, token, key, content)
                         : upload(*client, token, key, content);
    };
    const QString key = QString::number(QDateTime::currentSecsSinceEpoch()) + u"/app520.ipa"_qs;
    QCOMPARE(put(key, "first package"), 200);
    // Sending the same bytes again must still succeed, as a retry would.
    QCOMPARE(put(key, "first package"), 200);
    QCOMPARE(put(key, "other package"), 614);
    // After the refused upload, the stored object must still hold the first content.
    QCOMPARE(download(*client, bucket, key).value_or(QByteArray()), QByteArray("first package"));
}

void TestServer::cleanupRemovesOnlyExpiredPageSets()
{
    const auto madeBucket = m_stack->makeBucket();
    DevBucketProcess &bucket = *madeBucket;
    QVERIFY2(bucket.start(), qPrintable(bucket.errorString()));
    // Each cleanup test runs its own server so that the management hosts can point at this test's
    // bucket.
    auto server = startServer(managementHosts(bucket));
    QVERIFY(server);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // 86400 seconds per day, so these keys are stamped two days back.
    const QString twoDaysAgo = QString::number(now - 2 * 86400);
    // More than one listing page and more than one batch.
    QStringList expired{u"1600000000/i.html"_qs, u"1600000000/app520.ipa"_qs};
    for (int i = 0; i < 999; ++i)
        expired.append(twoDaysAgo + QStringLiteral("/f%1.png").arg(i, 4, 10, QLatin1Char('0')));
    const QStringList kept{
        QString::number(now) + u"/i.html"_qs,        // new
        QString::number(now - 3600) + u"/i.html"_qs, // within the retention
        u"9999999999/i.html"_qs,                     // a stamp from the future
        u"photos/a.png"_qs,                          // not ours
        u"16000000001/x"_qs,                         // 11 digits
        u"160000000/x"_qs,                           // 9 digits
        u"1600000000"_qs,                            // no segment after the stamp
        u"1600000000x/y"_qs,                         // not only digits
        u"abc/1600000000/i.html"_qs,                 // stamp not first
        u"16000000٠0/x"_qs,                          // a digit that is not ASCII
    };

    const auto client = bucketClient(bucket);
    // The bucket's own token is used here, not one from the service, so the test does not depend
    // on the service's upload rules.
    const QString token = bucket.uploadToken();
    for (const QString &key : expired + kept)
        QCOMPARE(upload(*client, token, key, key.toUtf8()), 200);
    QVERIFY(bucket.resetAdmin());

    const auto cleaned =
        server->call(QStringLiteral("/deleteOneDay.php"),
                     cleanupParameters(bucket.accessKey(), QString::fromLatin1(bucket.secretKey()),
                                       bucket.bucket()));
    int code = -1;
    QVERIFY(replyCode(cleaned, &code));
    QCOMPARE(code, 0);
    // The reply message must carry the count of deleted keys, 1001.
    QVERIFY(cleaned.reply->value(QLatin1StringView("msg")).toString().contains(u"1001"));

    const QJsonArray log = bucket.requestLog();
    // Two of each, matching the comment above: the 1001 keys need more than one listing page and
    // more than one batch.
    QCOMPARE(countRoute(log, u"batch"_qs), 2);
    QCOMPARE(countRoute(log, u"list"_qs), 2);
    for (const QString &key : kept)
        QVERIFY2(download(*client, bucket, key), qPrintable(key));
    // Samples the two fixed keys, the first generated key and the last one, f0998, rather than
    // downloading all 1001.
    for (const QString &key : {expired.at(0), expired.at(1), expired.at(2), expired.constLast()})
        QVERIFY2(!download(*client, bucket, key), qPrintable(key));
    QCOMPARE(server->stop(), 0);
}

void TestServer::cleanupReportsFailures_data()
{
    // Each row sets at most one fault: a failing bucket route, a replaced secret key or a replaced
    // bucket name, together with the reply code the server must give.
    QTest::addColumn<QString>("faultRoute"); // empty: none
    QTest::addColumn<int>("faultStatus");
    QTest::addColumn<QString>("secretKey");  // empty: the bucket's own
    QTest::addColumn<QString>("bucketName"); // empty: the bucket's own
    QTest::addColumn<int>("code");

    QTest::newRow("wrong secret key") << QString() << 0 << u"SK_wrong"_qs << QString() << 2;
    QTest::newRow("unknown bucket") << QString() << 0 << QString() << u"no-such-bucket"_qs << 2;
    QTest::newRow("listing fails") << u"list"_qs << 599 << QString() << QString() << 2;
    QTest::newRow("deletion fails") << u"batch"_qs << 503 << QString() << QString() << 2;
    // A single space is mapped below to a null secret, so the request carries no secret key; this
    // row expects code 1 where every other fault expects 2.
    QTest::newRow("no secret key") << QString() << 0 << u" "_qs << QString() << 1;
}

void TestServer::cleanupReportsFailures()
{
    QFETCH(QString, faultRoute);
    QFETCH(int, faultStatus);
    QFETCH(QString, secretKey);
    QFETCH(QString, bucketName);
    QFETCH(int, code);

    const auto madeBucket = m_stack->makeBucket();
    DevBucketProcess &bucket = *madeBucket;
    QVERIFY2(bucket.start(), qPrintable(bucket.errorString()));
    auto server = startServer(managementHosts(bucket));
    QVERIFY(server);
    const auto client = bucketClient(bucket);
    const QString key = u"1600000000/i.html"_qs;
    QCOMPARE(upload(*client, bucket.uploadToken(), key, "old"), 200);
    // Makes the bucket answer the named route with the row's status, so the server sees that step
    // of the cleanup fail.
    if (!faultRoute.isEmpty())
        QVERIFY(bucket.setFault(faultRoute, 1, faultStatus));

    // " " gives a null string, empty gives the bucket's real key, and any other value is sent as
    // it is.
    const QString secret = secretKey == u" "     ? QString()
                           : secretKey.isEmpty() ? QString::fromLatin1(bucket.secretKey())
                                                 : secretKey;
    const auto cleaned =
        server->call(QStringLiteral("/deleteOneDay.php"),
                     cleanupParameters(bucket.accessKey(), secret,
                                       bucketName.isEmpty() ? bucket.bucket() : bucketName));
    int replied = -1;
    QVERIFY(replyCode(cleaned, &replied));
    QCOMPARE(replied, code);
    // Every failure must come with a message.
    QVERIFY(!cleaned.reply->value(QLatin1StringView("msg")).toString().isEmpty());
    // Whatever failed, the expired object uploaded above must still be in the bucket.
    QVERIFY(download(*client, bucket, key));
    QCOMPARE(server->stop(), 0);
}
