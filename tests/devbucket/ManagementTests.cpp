// The management routes (list, stat, delete, batch), their signatures, and the region
// query.

#include "TestDevBucketStorage.h"

#include "protocol/QiniuEtag.h"

#include <QDateTime>
#include <QUrl>

// Five keys match the prefix "list/page-". Listed two at a time they come back as 2, 2 and 1, and
// the marker empties after the third page. "list-other/x" and "list/sub/y" do not start with that
// prefix.
void TestDevBucketStorage::listPagesByPrefix()
{
    const QString token = m_bucket.uploadToken();
    QStringList expected;
    for (int i = 1; i <= 5; ++i) {
        expected.append(QStringLiteral("list/page-%1.html").arg(i));
        QCOMPARE(upload(token, expected.last(), QByteArray::number(i)).status, 200);
    }
    QCOMPARE(upload(token, QStringLiteral("list-other/x"), "x").status, 200);
    QCOMPARE(upload(token, QStringLiteral("list/sub/y"), "y").status, 200);

    QStringList keys;
    QString marker;
    int pages = 0;
    do {
        const QStringList page = listKeys(QStringLiteral("list/page-"), 2, &marker);
        QVERIFY(page.size() <= 2);
        keys += page;
        // Stops the loop if the marker never empties, instead of paging forever.
        QVERIFY(++pages <= 3);
    } while (!marker.isEmpty());
    QCOMPARE(keys, expected);
    QCOMPARE(pages, 3);

    // Delimiter: the sub-folder folds into a common prefix.
    const HttpReply folded = manage("GET", "/list?bucket=demo-bucket&prefix=list%2F&delimiter=%2F");
    QCOMPARE(folded.object().value(QStringLiteral("commonPrefixes")).toArray(),
             QJsonArray{QStringLiteral("list/sub/")});
    QCOMPARE(folded.object().value(QStringLiteral("items")).toArray().size(), 5);

    // As Node sends it: POST, every parameter present, Host signed with the port twice.
    const QByteArray nodePath =
        "/list?bucket=demo-bucket&prefix=list%2Fsub%2F&limit=1000&marker=&delimiter=";
    const QByteArray host = "127.0.0.1:" + QByteArray::number(m_bucket.port());
    const QByteArray contentType = "application/x-www-form-urlencoded";
    const QByteArray nodeAuth =
        signQiniuV2(m_bucket.accessKey(), m_bucket.secretKey(), "POST", nodePath,
                    host + host.mid(host.indexOf(':')), contentType, {}, {});
    const HttpReply node = send("POST", url(QString::fromLatin1(nodePath)), {},
                                {{"Authorization", nodeAuth}, {"Content-Type", contentType}});
    QCOMPARE(node.status, 200);
    // Under "list/sub/" only "list/sub/y" exists, so exactly one item comes back.
    QCOMPARE(node.object().value(QStringLiteral("items")).toArray().size(), 1);

    // "%25%25" decodes to "%%", which is not a valid marker, and the list is refused with 640.
    const HttpReply badMarker = manage("GET", "/list?bucket=demo-bucket&marker=%25%25");
    QCOMPARE(badMarker.status, 640);
}

void TestDevBucketStorage::statAndDelete()
{
    QCOMPARE(upload(m_bucket.uploadToken(), QStringLiteral("doomed.txt"), "bye").status, 200);
    const QByteArray doomed = entry(m_bucket.bucket(), QStringLiteral("doomed.txt")).toLatin1();
    QCOMPARE(manage("GET", "/stat/" + doomed).object().value(QStringLiteral("hash")).toString(),
             etagOfData("bye"));

    // A successful delete answers 200 with an empty body but still labels it JSON.
    const HttpReply deleted = manage("POST", "/delete/" + doomed);
    QCOMPARE(deleted.status, 200);
    QVERIFY(deleted.body.isEmpty());
    QCOMPARE(deleted.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(download(QStringLiteral("doomed.txt")).status, 404);
    QCOMPARE(download(QStringLiteral("doomed.txt")).error_text(),
             QStringLiteral("Document not found"));

    // Deleting the same entry again gives 612 "no such file or directory", and so does a stat of
    // it. An entry in an unknown bucket gives 631.
    const HttpReply again = manage("POST", "/delete/" + doomed);
    QCOMPARE(again.status, 612);
    QCOMPARE(again.error_text(), QStringLiteral("no such file or directory"));
    QCOMPARE(manage("GET", "/stat/" + doomed).status, 612);
    QCOMPARE(
        manage("POST", "/delete/" + entry(QStringLiteral("nope"), QStringLiteral("x")).toLatin1())
            .status,
        631);
}

void TestDevBucketStorage::batchDelete()
{
    const QString token = m_bucket.uploadToken();
    for (const char *key : {"batch/1", "batch/2", "batch/3"})
        QCOMPARE(upload(token, QString::fromLatin1(key), key).status, 200);
    const auto op = [&](const char *key) {
        return "/delete/" + entry(m_bucket.bucket(), QString::fromLatin1(key)).toLatin1();
    };

    // Node's encoding: everything percent-encoded.
    const QByteArray nodeBody = "op=" + QUrl::toPercentEncoding(op("batch/1")) +
                                "&op=" + QUrl::toPercentEncoding(op("batch/2"));
    const HttpReply all = manage("POST", "/batch", nodeBody);
    QCOMPARE(all.status, 200);
    QCOMPARE(all.array().size(), 2);
    for (const QJsonValue &result : all.array())
        QCOMPARE(result[QLatin1StringView("code")].toInt(), 200);

    // The C SDK's encoding: raw; one of the three is gone already.
    const QByteArray rawBody = "op=" + op("batch/1") + "&op=" + op("batch/3") + "&op=/stat/" +
                               entry(m_bucket.bucket(), QStringLiteral("batch/3")).toLatin1();
    const HttpReply partial = manage("POST", "/batch", rawBody);
    // A batch whose ops do not all succeed answers 298, with one result per op in the order sent.
    // batch/1 was already deleted (612) and batch/3 is deleted (200). The stat that follows sees
    // batch/3 gone (612), so the ops run in sequence.
    QCOMPARE(partial.status, 298);
    const QJsonArray results = partial.array();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results[0][QLatin1StringView("code")].toInt(), 612);
    QVERIFY(
        !results[0][QLatin1StringView("data")][QLatin1StringView("error")].toString().isEmpty());
    QCOMPARE(results[1][QLatin1StringView("code")].toInt(), 200);
    QCOMPARE(results[2][QLatin1StringView("code")].toInt(), 612);

    // i runs from 0 to 1000, giving 1001 ops, one more than a batch may hold, so the request is
    // refused with 400.
    QByteArray tooMany;
    for (int i = 0; i <= 1000; ++i)
        tooMany += "op=" + op("batch/x") + '&';
    QCOMPARE(manage("POST", "/batch", tooMany).status, 400);
}

void TestDevBucketStorage::managementAuth_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("secretKey");
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<int>("status");

    // One hour before now, written in the same yyyyMMdd'T'HHmmss'Z' form as X-Qiniu-Date.
    const QByteArray skewed = QDateTime::currentDateTimeUtc()
                                  .addSecs(-3600)
                                  .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                  .toLatin1();
    QTest::newRow("Qiniu") << "Qiniu" << QByteArray() << QByteArray() << 200;
    QTest::newRow("QBox") << "QBox" << QByteArray() << QByteArray() << 200;
    QTest::newRow("Qiniu, wrong secret") << "Qiniu" << QByteArray("wrong") << QByteArray() << 401;
    QTest::newRow("QBox, wrong secret") << "QBox" << QByteArray("wrong") << QByteArray() << 401;
    QTest::newRow("no authorization") << "none" << QByteArray() << QByteArray() << 401;
    QTest::newRow("an hour off") << "Qiniu" << QByteArray() << skewed << 403;
}

void TestDevBucketStorage::managementAuth()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, secretKey);
    QFETCH(QByteArray, date);
    QFETCH(int, status);

    const QByteArray path = "/list?bucket=demo-bucket&limit=1";
    HttpReply reply;
    // manage signs in the Qiniu v2 way and takes the secret key and date overrides from the row.
    // Empty overrides mean the bucket's own secret and the current time.
    if (scheme == QLatin1StringView("Qiniu")) {
        reply = manage("GET", path, {}, secretKey, date);
    } else {
        // QBox signs the path with the row's secret, or with the bucket's secret when the row
        // gives none. The "none" scheme sends no Authorization header at all.
        const Headers headers =
            scheme == QLatin1StringView("QBox")
                ? Headers{{"Authorization",
                           signQBox(m_bucket.accessKey(),
                                    secretKey.isEmpty() ? m_bucket.secretKey() : secretKey, path,
                                    {}, {})}}
                : Headers{};
        reply = send("GET", url(QString::fromLatin1(path)), {}, headers);
    }
    QCOMPARE(reply.status, status);
    if (status == 401)
        QCOMPARE(reply.error_text(), QStringLiteral("bad token"));
    if (status == 403)
        QCOMPARE(reply.error_text(), QStringLiteral("request time too skewed"));
}

// The region query must point every listed service's first domain at this server's loopback
// address and port. An unknown bucket is answered with 631.
void TestDevBucketStorage::regionQueryPointsHere()
{
    const HttpReply reply = send("GET", url(QStringLiteral("/v4/query?ak=%1&bucket=%2")
                                                .arg(m_bucket.accessKey(), m_bucket.bucket())));
    QCOMPARE(reply.status, 200);
    const QJsonObject region = reply.object().value(QStringLiteral("hosts"))[0].toObject();
    const QString here = QStringLiteral("127.0.0.1:%1").arg(m_bucket.port());
    for (const char *service : {"up", "io", "uc", "rs", "rsf", "api", "s3"})
        QCOMPARE(
            region.value(QLatin1StringView(service))[QLatin1StringView("domains")][0].toString(),
            here);
    QCOMPARE(send("GET", url(QStringLiteral("/v4/query?ak=x&bucket=nope"))).status, 631);
}
