// The admin routes: injected faults and the request log.

#include "TestDevBucketAdmin.h"

#include "protocol/QiniuEtag.h"

#include <QHttpMultiPart>
#include <QUrl>

// setFault with 2 leaves the first mkblk alone and makes only the second answer 503, so the third
// passes again, as the expected 200, 503, 200 shows.
void TestDevBucketAdmin::faultsAndRequestLog()
{
    const QString token = m_bucket.uploadToken();
    QVERIFY(m_bucket.setFault(QStringLiteral("mkblk"), 2, 503));
    QList<int> statuses;
    for (int i = 0; i < 3; ++i)
        statuses.append(
            send("POST", url(QStringLiteral("/mkblk/4")), "abcd", upToken(token)).status);
    QCOMPARE(statuses, (QList<int>{200, 503, 200}));

    // Qiniu's own codes come with a reason phrase of their own.
    QVERIFY(m_bucket.setFault(QStringLiteral("stat"), 1, 612));
    // Sent raw so that the whole status line, reason phrase included, comes back as the bucket
    // wrote it; x-reqid is checked lower-cased because header names are case-insensitive.
    const QByteArray stat = rawExchange(
        m_bucket.port(), "GET /stat/eA== HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QVERIFY2(stat.startsWith("HTTP/1.1 612 No Such Entry\r\n"), stat.constData());
    QVERIFY(stat.toLower().contains("\r\nx-reqid: "));

    // Sent raw: a client library would send the request again on its own.
    QVERIFY(m_bucket.setDropFault(QStringLiteral("form"), 1));
    // A whole form upload of two blocks of pattern data, so that a stored file would be plain to
    // see.
    const QByteArray form = multipartBody("cut", {{"token", token.toUtf8(), {}, {}},
                                                  {"key", "dropped.bin", {}, {}},
                                                  {"file", pattern(2 * kBlock), "d.bin", {}}});
    const QByteArray dropped = rawExchange(
        m_bucket.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                         "boundary=cut\r\nContent-Length: " +
                             QByteArray::number(form.size()) + "\r\n\r\n" + form);
    // The drop fault closes the connection without answering and without storing: the answer is
    // empty and the key is not there to download.
    QVERIFY2(dropped.isEmpty(), dropped.left(200).constData());
    QCOMPARE(download(QStringLiteral("dropped.bin")).status, 404);

    const QJsonArray log = m_bucket.requestLog();
    // Six entries: the three mkblk, the stat, the dropped form and the download; the admin calls
    // themselves (setFault, requestLog) leave no entry. The dropped form is logged with status 0,
    // as no answer went out.
    QCOMPARE(log.size(), 6);
    const QStringList routes{QStringLiteral("mkblk"), QStringLiteral("mkblk"),
                             QStringLiteral("mkblk"), QStringLiteral("stat"),
                             QStringLiteral("form"),  QStringLiteral("download")};
    const QList<int> logged{200, 503, 200, 612, 0, 404};
    for (int i = 0; i < log.size(); ++i) {
        QCOMPARE(log[i][QLatin1StringView("route")].toString(), routes[i]);
        QCOMPARE(log[i][QLatin1StringView("status")].toInt(), logged[i]);
    }
    // An entry holds exactly these five fields; host is the Host header as sent, port included.
    QCOMPARE(log[0].toObject(), (QJsonObject{{QStringLiteral("route"), QStringLiteral("mkblk")},
                                             {QStringLiteral("method"), QStringLiteral("POST")},
                                             {QStringLiteral("path"), QStringLiteral("/mkblk/4")},
                                             {QStringLiteral("host"),
                                              QStringLiteral("127.0.0.1:%1").arg(m_bucket.port())},
                                             {QStringLiteral("status"), 200}}));
    // Polled, as the staging folder of the dropped upload is emptied by the bucket on its own
    // time.
    QTRY_VERIFY(stagingIsEmpty());

    // resetAdmin clears the request log as well.
    QVERIFY(m_bucket.resetAdmin());
    QVERIFY(m_bucket.requestLog().isEmpty());
}

// A fault given as --fault ROUTE:COUNT:STATUS at start-up works like one set later: form:1:579
// makes the first form post answer 579, even this one with a token part only.
void TestDevBucketAdmin::faultFromCommandLine()
{
    DevBucketProcess other;
    QVERIFY2(other.start({QStringLiteral("--fault"), QStringLiteral("form:1:579")}),
             qPrintable(other.errorString()));
    QNetworkAccessManager network;
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart token;
    token.setRawHeader("Content-Disposition", "form-data; name=\"token\"");
    token.setBody(other.uploadToken().toUtf8());
    form->append(token);
    QNetworkReply *reply =
        network.post(QNetworkRequest(QUrl(other.baseUrl() + QStringLiteral("/"))), form);
    // The multipart body is owned by the reply, so it goes when wait() deletes the reply.
    form->setParent(reply);
    QCOMPARE(wait(reply).status, 579);

    DevBucketProcess refused;
    // An unknown route in --fault makes the bucket refuse to start.
    QVERIFY(!refused.start({QStringLiteral("--fault"), QStringLiteral("nowhere:1:500")}));
}

// Each route that finishes an upload, once with the drop-reply fault set through the admin route,
// and mkfile once more with it given on the command line.
void TestDevBucketAdmin::dropReplyCarriesOutTheRequest_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("fromCommandLine");

    QTest::newRow("mkfile") << "mkfile" << false;
    QTest::newRow("mkfile, from the command line") << "mkfile" << true;
    QTest::newRow("form") << "form" << false;
    QTest::newRow("v2-complete") << "v2-complete" << false;
}

void TestDevBucketAdmin::dropReplyCarriesOutTheRequest()
{
    QFETCH(QString, route);
    QFETCH(bool, fromCommandLine);

    // The shared bucket is started again with the fault; the guard below starts it again without
    // it when the row ends, so later rows and tests do not inherit the fault.
    if (fromCommandLine)
        QVERIFY2(m_bucket.start({u"--fault"_qs, route + u":1:drop-reply"_qs}),
                 qPrintable(m_bucket.errorString()));
    auto restore = qScopeGuard([&] {
        if (fromCommandLine)
            m_bucket.start();
    });
    // The data tag in the key keeps the rows from meeting each other's files.
    const QString key = QStringLiteral("drop-reply/%1.bin").arg(QTest::currentDataTag());
    // kBlock + 1234 bytes make two blocks or parts: a full one and one of 1234 bytes.
    const QByteArray content = pattern(kBlock + 1234);
    const QString token = m_bucket.uploadToken();
    // Host and UpToken authorization for the raw mkfile and v2 requests; the form carries its
    // token in its body instead.
    const QByteArray head = "Host: 127.0.0.1:" + QByteArray::number(m_bucket.port()) +
                            "\r\nAuthorization: UpToken " + token.toUtf8() + "\r\n";

    QByteArray request;
    if (route == QLatin1StringView("form")) {
        const QByteArray form = multipartBody("cut", {{"token", token.toUtf8(), {}, {}},
                                                      {"key", key.toUtf8(), {}, {}},
                                                      {"file", content, "d.bin", {}}});
        request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                  "boundary=cut\r\nContent-Length: " +
                  QByteArray::number(form.size()) + "\r\n\r\n" + form;
    } else if (route == QLatin1StringView("mkfile")) {
        // The blocks go up through the ordinary client; only the finishing mkfile is sent raw.
        const QByteArray ctxs = sendBlocks(content, token).join(u',').toLatin1();
        request = "POST /mkfile/" + QByteArray::number(content.size()) + "/key/" +
                  encoded(key).toLatin1() + " HTTP/1.1\r\n" + head +
                  "Content-Length: " + QByteArray::number(ctxs.size()) + "\r\n\r\n" + ctxs;
    } else {
        // A v2 upload is started and both parts put through the ordinary client, so that only the
        // completing request meets the fault.
        const QString uploadId = send("POST", url(v2Path(key)), {}, upToken(token))
                                     .object()
                                     .value(u"uploadId"_qs)
                                     .toString();
        const QString etag1 = putV2Part(key, uploadId, 1, content.left(kBlock), token);
        const QString etag2 = putV2Part(key, uploadId, 2, content.mid(kBlock), token);
        const QByteArray body =
            QJsonDocument(
                QJsonObject{{u"parts"_qs,
                             QJsonArray{QJsonObject{{u"partNumber"_qs, 1}, {u"etag"_qs, etag1}},
                                        QJsonObject{{u"partNumber"_qs, 2}, {u"etag"_qs, etag2}}}}})
                .toJson(QJsonDocument::Compact);
        request = "POST " + v2Path(key).toLatin1() + '/' + uploadId.toLatin1() + " HTTP/1.1\r\n" +
                  head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // Set only now, after the preparing requests, with a count of 1 so that the raw request is the
    // one hit.
    if (!fromCommandLine)
        QVERIFY(m_bucket.setDropReplyFault(route, 1));
    // Sent raw: a client library would send the request again on its own.
    const QByteArray answer = rawExchange(m_bucket.port(), request);
    QVERIFY2(answer.isEmpty(), answer.left(200).constData());

    // The log shows status 0 for the dropped answer; lastAnswered waits until the entry has been
    // written.
    QCOMPARE(lastAnswered(route).value(u"status"_qs).toInt(-1), 0);
    // The answer was lost, the work was not.
    QCOMPARE(download(key).body, content);
    // The stored hash equals the Qiniu etag of the content, so the object was put together in
    // full.
    QCOMPARE(manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1())
                 .object()
                 .value(u"hash"_qs)
                 .toString(),
             etagOfData(content));
    // No staged blocks or parts stay behind once the upload finished.
    QVERIFY(stagingIsEmpty());
}

// The main of tst_devbucket_admin, whose topics TestDevBucketAdmin.h lists.
DEVBUCKET_TEST_MAIN(TestDevBucketAdmin)
