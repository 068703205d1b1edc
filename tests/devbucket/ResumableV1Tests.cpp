// Resumable upload v1: mkblk, bput and mkfile.

#include "TestDevBucketUpload.h"

#include "protocol/Digest.h"
#include "protocol/QiniuEtag.h"

#include <QDateTime>

// Sends each block whole in a single mkblk, with no bput, then joins them with mkfile, which also
// sets the key, mimeType, fname and a custom variable.
void TestDevBucketUpload::resumableV1()
{
    const QByteArray content = pattern(9437307);
    const QString token = m_bucket.uploadToken();
    QStringList ctxs;
    for (int offset = 0; offset < content.size(); offset += kBlock) {
        const QByteArray block = content.mid(offset, kBlock);
        const QJsonObject reply = mkblk(block.size(), block, token);
        QVERIFY(!reply.value(QStringLiteral("ctx")).toString().isEmpty());
        // Because the whole block came in one request, offset equals the block's size and crc32
        // covers the whole block.
        QCOMPARE(reply.value(QStringLiteral("crc32")).toInteger(), qint64(Crc32::of(block)));
        QCOMPARE(reply.value(QStringLiteral("offset")).toInteger(), qint64(block.size()));
        QCOMPARE(reply.value(QStringLiteral("checksum")).toString(), blockChecksum(block));
        QCOMPARE(reply.value(QStringLiteral("host")).toString(), m_bucket.baseUrl());
        QVERIFY(reply.value(QStringLiteral("expired_at")).toInteger() >
                QDateTime::currentSecsSinceEpoch());
        ctxs.append(reply.value(QStringLiteral("ctx")).toString());
    }
    // 9437307 bytes must span exactly three blocks, the last one short.
    QCOMPARE(ctxs.size(), 3);

    // Parameters in Node's order; the key is given by its URL-safe Base64.
    const QString path = QStringLiteral("/mkfile/9437307/key/%1/mimeType/%2/fname/%3/x:a/%4")
                             .arg(encoded(QStringLiteral("f9m-v1.bin")),
                                  encoded(QStringLiteral("application/octet-stream")),
                                  encoded(QStringLiteral("f9m.bin")), encoded(QStringLiteral("1")));
    // The mkfile body is the ctxs in block order, joined by commas.
    const HttpReply reply = send("POST", url(path), ctxs.join(u',').toLatin1(), upToken(token));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr"));
    QCOMPARE(reply.object().value(QStringLiteral("key")).toString(), QStringLiteral("f9m-v1.bin"));
    QCOMPARE(download(QStringLiteral("f9m-v1.bin")).body, content);

    // The blocks are spent; an empty file needs none.
    QCOMPARE(send("POST", url(path), ctxs.join(u',').toLatin1(), upToken(token)).status, 701);
    // Size 0 with an empty body and no ctxs still makes an object.
    const HttpReply empty =
        send("POST", url(QStringLiteral("/mkfile/0/key/") + encoded(QStringLiteral("empty-v1"))),
             {}, upToken(token));
    QCOMPARE(empty.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("Fto5o-5ea0sNMlW_75VgGJCv2AcJ"));
}

// Each row gives which ctx the third bput uses, how far its offset is moved from 2 * chunk, and
// the status it must get.
void TestDevBucketUpload::bputRefusesStaleContext_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("offsetShift");
    QTest::addColumn<int>("status");

    QTest::newRow("latest ctx, right offset") << "latest" << 0 << 200;
    QTest::newRow("earlier ctx") << "earlier" << 0 << 701;
    QTest::newRow("offset behind") << "latest" << -1 << 701;
    QTest::newRow("offset ahead") << "latest" << 1 << 701;
    QTest::newRow("unknown ctx") << "unknown" << 0 << 701;
}

// A 3 MiB block is sent as three 1 MiB chunks. mkblk declares the full size and carries the first
// chunk, bput adds the second, and the third bput is the case under test.
void TestDevBucketUpload::bputRefusesStaleContext()
{
    QFETCH(QString, which);
    QFETCH(int, offsetShift);
    QFETCH(int, status);

    const QByteArray block = pattern(3 * 1024 * 1024);
    const int chunk = 1024 * 1024;
    const QString token = m_bucket.uploadToken();
    const QJsonObject first = mkblk(block.size(), block.left(chunk), token);
    const QString earlier = first.value(QStringLiteral("ctx")).toString();
    const HttpReply second =
        send("POST", url(QStringLiteral("/bput/%1/%2").arg(earlier).arg(chunk)),
             block.mid(chunk, chunk), upToken(token));
    QCOMPARE(second.status, 200);
    // After the second chunk, offset is 2 MiB and crc32 covers only that chunk. checksum covers
    // every byte received so far.
    QCOMPARE(second.object().value(QStringLiteral("offset")).toInteger(), qint64(2 * chunk));
    QCOMPARE(second.object().value(QStringLiteral("crc32")).toInteger(),
             qint64(Crc32::of(block.mid(chunk, chunk))));
    QCOMPARE(second.object().value(QStringLiteral("checksum")).toString(),
             blockChecksum(block.left(2 * chunk)));
    const QString latest = second.object().value(QStringLiteral("ctx")).toString();

    // "unknown" uses a fixed string the server never issued.
    const QString ctx = which == QLatin1StringView("latest")    ? latest
                        : which == QLatin1StringView("earlier") ? earlier
                                                                : QStringLiteral("bm90LWEtY3R4");
    // Only the latest ctx at exactly 2 * chunk is accepted, so a ctx replaced by a later bput, or
    // an offset off by one either way, is refused.
    const HttpReply third =
        send("POST", url(QStringLiteral("/bput/%1/%2").arg(ctx).arg(2 * chunk + offsetShift)),
             block.mid(2 * chunk), upToken(token));
    QCOMPARE(third.status, status);
    if (status != 200)
        return;
    // A chunk past the block's end is refused and leaves the block as it was.
    const QString done = third.object().value(QStringLiteral("ctx")).toString();
    // The offset is 3 MiB, the size declared at mkblk, so even one more byte would go past the
    // block.
    QCOMPARE(send("POST", url(QStringLiteral("/bput/%1/%2").arg(done).arg(block.size())), "x",
                  upToken(token))
                 .status,
             400);
    // mkfile still accepts done after the refused bput, and the hash covers exactly the 3 MiB
    // block.
    const HttpReply file = send("POST",
                                url(QStringLiteral("/mkfile/%1/key/%2")
                                        .arg(block.size())
                                        .arg(encoded(QStringLiteral("bput.bin")))),
                                done.toLatin1(), upToken(token));
    QCOMPARE(file.status, 200);
    QCOMPARE(file.object().value(QStringLiteral("hash")).toString(), etagOfData(block));
    QCOMPARE(download(QStringLiteral("bput.bin")).body, block);
}
