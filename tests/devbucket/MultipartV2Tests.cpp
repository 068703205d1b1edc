// Resumable upload v2 (multipart): init, parts, complete and abort.

#include "TestDevBucketUpload.h"

#include "protocol/Digest.h"

#include <QDateTime>

// Runs the whole multipart flow: it opens an upload, sends the content in kBlock-sized parts with
// their MD5, completes from the collected etags, downloads the object, and then checks that the
// same completion is refused once the upload is spent.
void TestDevBucketUpload::resumableV2()
{
    // The size and the expected hash below match those in resumableV1, so both protocols must
    // build the same object from the same bytes.
    const QByteArray content = pattern(9437307);
    const QString token = m_bucket.uploadToken();
    const QString objectPath = QStringLiteral("/buckets/%1/objects/%2/uploads")
                                   .arg(m_bucket.bucket(), encoded(QStringLiteral("f9m-v2.bin")));
    // Init sends an empty body. The reply must carry a non-empty uploadId and an expireAt, in
    // seconds since the epoch, that lies in the future.
    const HttpReply init = send("POST", url(objectPath), {}, upToken(token));
    QCOMPARE(init.status, 200);
    const QString uploadId = init.object().value(QStringLiteral("uploadId")).toString();
    QVERIFY(!uploadId.isEmpty());
    QVERIFY(init.object().value(QStringLiteral("expireAt")).toInteger() >
            QDateTime::currentSecsSinceEpoch());

    QJsonArray parts;
    // Part numbers start at 1. The loop runs while the part's start offset, (number - 1) * kBlock,
    // is inside the content, so a trailing remainder still gets its own part; mid returns that
    // last part shorter than kBlock.
    for (int number = 1; (number - 1) * kBlock < content.size(); ++number) {
        const QByteArray part = content.mid((number - 1) * kBlock, kBlock);
        Headers headers = upToken(token);
        // The MD5 is sent as hex text, the same form the server echoes back in the md5 field
        // checked below.
        headers.append({"Content-MD5", md5Hex(part).toLatin1()});
        const HttpReply reply =
            send("PUT", url(objectPath + QStringLiteral("/%1/%2").arg(uploadId).arg(number)), part,
                 headers);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.object().value(QStringLiteral("md5")).toString(), md5Hex(part));
        // Etags are collected in ascending part order, the order completion needs; v2Errors shows
        // that a descending list is refused.
        parts.append(
            QJsonObject{{QStringLiteral("etag"), reply.object().value(QStringLiteral("etag"))},
                        {QStringLiteral("partNumber"), number}});
    }
    const QJsonObject complete{
        {QStringLiteral("fname"), QStringLiteral("f9m.bin")},
        {QStringLiteral("mimeType"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("customVars"), QJsonObject()},
        {QStringLiteral("metadata"), QJsonObject()},
        {QStringLiteral("parts"), parts}};
    Headers json = upToken(token);
    // This assumes the header at index 1 of upToken's list is the content type, and overwrites its
    // value for the JSON body.
    json[1].second = "application/json";
    // Completion is a POST to the upload's own path. fname and mimeType travel in the body, while
    // the object key comes from the path.
    const HttpReply reply = send("POST", url(objectPath + u'/' + uploadId),
                                 QJsonDocument(complete).toJson(QJsonDocument::Compact), json);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr"));
    QCOMPARE(download(QStringLiteral("f9m-v2.bin")).body, content);
    // Completed uploads are gone.
    QCOMPARE(send("POST", url(objectPath + u'/' + uploadId),
                  QJsonDocument(complete).toJson(QJsonDocument::Compact), json)
                 .status,
             612);
}

// Each row names the step v2Errors runs and the status it must end with: 612 for an upload ID the
// server does not hold, 400 for a bad request on a live upload.
void TestDevBucketUpload::v2Errors_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("status");

    QTest::newRow("part of unknown upload") << "unknown part" << 612;
    QTest::newRow("complete of unknown upload") << "unknown complete" << 612;
    QTest::newRow("abort of unknown upload") << "unknown abort" << 612;
    QTest::newRow("complete after abort") << "aborted complete" << 612;
    QTest::newRow("Content-MD5 mismatch") << "md5" << 400;
    QTest::newRow("descending parts") << "descending" << 400;
    QTest::newRow("small part before the last") << "small" << 400;
    QTest::newRow("wrong part etag") << "etag" << 400;
}

// Each row opens a fresh upload for the key "v2-error" before its step, so the rows that need a
// live upload have one.
void TestDevBucketUpload::v2Errors()
{
    QFETCH(QString, step);
    QFETCH(int, status);

    const QString token = m_bucket.uploadToken();
    const QString objectPath = QStringLiteral("/buckets/%1/objects/%2/uploads")
                                   .arg(m_bucket.bucket(), encoded(QStringLiteral("v2-error")));
    const QString uploadId = send("POST", url(objectPath), {}, upToken(token))
                                 .object()
                                 .value(QStringLiteral("uploadId"))
                                 .toString();
    QVERIFY(!uploadId.isEmpty());
    // When md5 is empty, no Content-MD5 header is sent, so only the "md5" row sends one.
    const auto putPart = [&](int number, const QByteArray &data, const QByteArray &md5 = {}) {
        Headers headers = upToken(token);
        if (!md5.isEmpty())
            headers.append({"Content-MD5", md5});
        return send("PUT", url(objectPath + QStringLiteral("/%1/%2").arg(uploadId).arg(number)),
                    data, headers);
    };
    // The completion body holds only the parts list, with no fname or mimeType, and goes out with
    // upToken's headers as they are.
    const auto complete = [&](const QString &id, const QList<std::pair<int, QString>> &parts) {
        QJsonArray list;
        for (const auto &[number, etag] : parts)
            list.append(QJsonObject{{QStringLiteral("partNumber"), number},
                                    {QStringLiteral("etag"), etag}});
        return send("POST", url(objectPath + u'/' + id),
                    QJsonDocument(QJsonObject{{QStringLiteral("parts"), list}}).toJson(),
                    upToken(token));
    };
    // A well-formed ID that the server never issued.
    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");

    HttpReply reply;
    if (step == QLatin1StringView("unknown part")) {
        reply = send("PUT", url(objectPath + u'/' + unknown + QStringLiteral("/1")), "x",
                     upToken(token));
    } else if (step == QLatin1StringView("unknown complete")) {
        reply = complete(unknown, {});
    } else if (step == QLatin1StringView("unknown abort")) {
        reply = send("DELETE", url(objectPath + u'/' + unknown), {}, upToken(token));
    } else if (step == QLatin1StringView("aborted complete")) {
        // Abort answers 200 with an empty body, and the same ID must afterwards be refused as
        // though it were unknown.
        const HttpReply abort =
            send("DELETE", url(objectPath + u'/' + uploadId), {}, upToken(token));
        QCOMPARE(abort.status, 200);
        QVERIFY(abort.body.isEmpty());
        reply = complete(uploadId, {});
    } else if (step == QLatin1StringView("md5")) {
        // The header carries the hash of other bytes than the body.
        reply = putPart(1, "data", md5Hex("other").toLatin1());
    } else {
        // The three remaining rows upload two parts. Part 2 is always the small one, and part 1 is
        // kBlock long except in the "small" row.
        const QByteArray big = pattern(kBlock);
        const QByteArray small = "small part";
        const QString one = putPart(1, step == QLatin1StringView("small") ? small : big)
                                .object()
                                .value(QStringLiteral("etag"))
                                .toString();
        const QString two = putPart(2, small).object().value(QStringLiteral("etag")).toString();
        // "descending" lists 2 before 1, "small" lists the right order over a short part 1, and
        // "etag" gives part 1 the etag of part 2.
        if (step == QLatin1StringView("descending"))
            reply = complete(uploadId, {{2, two}, {1, one}});
        else if (step == QLatin1StringView("small"))
            reply = complete(uploadId, {{1, one}, {2, two}});
        else
            reply = complete(uploadId, {{1, two}, {2, two}});
        // The refused completion leaves the upload open: the right list still completes it.
        if (step != QLatin1StringView("small"))
            QCOMPARE(complete(uploadId, {{1, one}, {2, two}}).status, 200);
    }
    QCOMPARE(reply.status, status);
    // Every refusal, whatever its status, must carry error text.
    QVERIFY(!reply.error_text().isEmpty());
}
