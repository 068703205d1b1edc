// Public download: ranges, HEAD, and an object replaced while it is read.

#include "TestDevBucketStorage.h"

#include "protocol/QiniuEtag.h"

#include <QDir>
#include <QUrl>

// Each row sends one Range header for the 11-byte object "hello world" that downloadRanges stores.
// It lists the status, body and Content-Range expected back.
void TestDevBucketStorage::downloadRanges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");

    QTest::newRow("from") << QByteArray("bytes=6-") << 206 << QByteArray("world")
                          << QByteArray("bytes 6-10/11");
    // An end past the last byte is clipped to it. On 11 bytes, 6-100 serves offsets 6 to 10, which
    // is "world", and reports "6-10".
    QTest::newRow("past the end") << QByteArray("bytes=6-100") << 206 << QByteArray("world")
                                  << QByteArray("bytes 6-10/11");
    // A suffix range counts back from the end. The last 3 of 11 bytes are offsets 8, 9 and 10, so
    // the reply is "rld" with "bytes 8-10/11".
    QTest::newRow("suffix") << QByteArray("bytes=-3") << 206 << QByteArray("rld")
                            << QByteArray("bytes 8-10/11");
    QTest::newRow("one byte") << QByteArray("bytes=0-0") << 206 << QByteArray("h")
                              << QByteArray("bytes 0-0/11");
    QTest::newRow("beyond") << QByteArray("bytes=50-60") << 416 << QByteArray()
                            << QByteArray("bytes */11");
    // More than one range in the header is answered with the whole object and status 200, so no
    // Content-Range header is expected.
    QTest::newRow("several") << QByteArray("bytes=0-1,3-4") << 200 << QByteArray("hello world")
                             << QByteArray();
}

void TestDevBucketStorage::downloadRanges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);

    QCOMPARE(upload(m_bucket.uploadToken(QStringLiteral("range.txt")), QStringLiteral("range.txt"),
                    "hello world")
                 .status,
             200);
    const HttpReply reply =
        send("GET", m_bucket.downloadBase() + QStringLiteral("range.txt"), {}, {{"Range", range}});
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Range"), contentRange);
    // The body of a 416 answer is never compared; only its status and Content-Range are checked.
    if (status != 416)
        QCOMPARE(reply.body, body);
}

// The ranges read a 2*kBlock+1000 byte object stored by putResumable, one mkblk per block, so the
// row names treat each block as a piece. The ranges lie inside a piece, across one or two piece
// boundaries, from a boundary to the end, or on a piece's last byte.
void TestDevBucketStorage::downloadRangesAcrossPieces_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last"); // -1: to the end

    QTest::newRow("inside the first piece") << qint64(10) << qint64(99);
    // kBlock-5 to kBlock+4 is 10 bytes: the last 5 of the first piece and the first 5 of the
    // second.
    QTest::newRow("over one boundary") << qint64(kBlock - 5) << qint64(kBlock + 4);
    QTest::newRow("over two boundaries") << qint64(100) << qint64(2 * kBlock + 99);
    QTest::newRow("from a boundary to the end") << qint64(2 * kBlock) << qint64(-1);
    QTest::newRow("last byte of a piece") << qint64(kBlock - 1) << qint64(kBlock - 1);
}

void TestDevBucketStorage::downloadRangesAcrossPieces()
{
    QFETCH(qint64, first);
    QFETCH(qint64, last);

    const QString key = QStringLiteral("ranges/pieces.bin");
    const QByteArray content = pattern(2 * kBlock + 1000);
    // The object is uploaded only when a download does not already return the same bytes, so the
    // rows after the first reuse what the first row stored.
    if (download(key).body != content)
        QCOMPARE(putResumable(key, content).status, 200);

    const QByteArray range = "bytes=" + QByteArray::number(first) + '-' +
                             (last < 0 ? QByteArray() : QByteArray::number(last));
    const HttpReply reply = send("GET", m_bucket.downloadBase() + key, {}, {{"Range", range}});
    // An open-ended range runs to the last byte. For first = 2*kBlock, end is 2*kBlock+999, and
    // the expected body is the final 1000 bytes.
    const qint64 end = last < 0 ? content.size() - 1 : last;
    QCOMPARE(reply.status, 206);
    QCOMPARE(reply.body, content.mid(first, end - first + 1));
    QCOMPARE(reply.header("Content-Range"), "bytes " + QByteArray::number(first) + '-' +
                                                QByteArray::number(end) + '/' +
                                                QByteArray::number(content.size()));

    // However the object is split into pieces, HEAD must give the full length, and stat must give
    // the full size and the etag of the whole content.
    const HttpReply head = send("HEAD", m_bucket.downloadBase() + key);
    QCOMPARE(head.header("Content-Length").toLongLong(), qint64(content.size()));
    const HttpReply stat = manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1());
    QCOMPARE(stat.object().value(u"fsize"_qs).toInteger(), qint64(content.size()));
    QCOMPARE(stat.object().value(u"hash"_qs).toString(), etagOfData(content));
}

void TestDevBucketStorage::replacedObjectStaysReadableWhileDownloading()
{
    const QString key = QStringLiteral("replaced-while-read.bin");
    const QByteArray before = pattern(kBlock + 100 * 1000);
    QCOMPARE(putResumable(key, before).status, 200);

    // Slow enough that the replacement lands while the download is under way.
    QVERIFY(m_bucket.setShaping(0, 8000));
    // The GET goes straight through m_network rather than send, so bytes can be gathered by
    // readyRead while the replacement happens. Whatever is left over is read by wait afterwards.
    QNetworkReply *get = m_network.get(QNetworkRequest(QUrl(m_bucket.downloadBase() + key)));
    QByteArray received;
    connect(get, &QNetworkReply::readyRead, this, [&] { received += get->readAll(); });
    // Waiting for the first bytes ensures the read of the old object has begun before the upload
    // below replaces it.
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 30000);
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "after").status, 200);
    // Shaping is lifted so the rest of the old content arrives quickly once the replacement is
    // stored.
    QVERIFY(m_bucket.setShaping(0, 0));
    const HttpReply done = wait(get);
    QCOMPARE(done.status, 200);
    // The bytes gathered early plus the rest read by wait must equal the old content exactly, with
    // nothing of "after" mixed in.
    QCOMPARE(received + done.body, before);

    // Once nobody reads the old object, its pieces are gone.
    QCOMPARE(download(key).body, QByteArray("after"));
    // Pieces of a key are files named "<name>-*.bin" in the bucket directory. After the slow read
    // ends, exactly one such file must remain. QTRY allows the old pieces a moment to be removed.
    QTRY_COMPARE(QDir(bucketDir()).entryList({nameOfKey(key) + QStringLiteral("-*.bin")}).size(),
                 1);
}
