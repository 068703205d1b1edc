// How objects sit on disk: nothing left by a dropped upload, keys that stay inside the
// data folder, streaming without holding bytes in memory, and what survives a restart.

#include "TestDevBucketStorage.h"

#include "protocol/QiniuEtag.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUrl>

namespace {

// A request whose body stops early: the client goes away mid-upload.
void sendAndVanish(quint16 port, const QByteArray &head, const QByteArray &partialBody)
{
    // A raw socket rather than the network manager, so the request stops at exactly the bytes
    // given and nothing resends or completes it on the test's behalf.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.waitForConnected(10000));
    socket.write(head + partialBody);
    // Every byte of head and partial body must have left the socket before the abort, or the
    // server could see less than intended; each wait fails the test after 10 s, and a failing
    // QVERIFY returns from this helper only.
    while (socket.bytesToWrite() > 0)
        QVERIFY(socket.waitForBytesWritten(10000));
    // abort() resets the connection at once, with no orderly close, so the server meets a client
    // that vanished in the middle of a body whose declared length it never received.
    socket.abort();
}

// Peak resident memory of a process in KiB, read from the VmHWM line of Linux's
// /proc/<pid>/status; -1 when that file cannot be opened or has no such line, so callers check for
// a positive value.
qint64 peakMemoryKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line reads like "VmHWM:    51234 kB": mid(6) drops the label, trimming removes the
    // padding, and the first space-separated field is the number.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

} // namespace

// Each row names one upload route; the same string is the route name the request log records,
// which lastAnswered matches against.
void TestDevBucketStorage::droppedUploadsLeaveNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("form") << "form";
    QTest::newRow("mkblk") << "mkblk";
    QTest::newRow("bput") << "bput";
    QTest::newRow("v2 part") << "v2-part";
}

// Each row starts a request on its route, declares a longer body than it sends and disconnects;
// the server must log an answer other than 200, leave staging empty and store nothing under the
// key.
void TestDevBucketStorage::droppedUploadsLeaveNothing()
{
    QFETCH(QString, kind);
    const QString token = m_bucket.uploadToken();
    // Headers are built by hand because the request goes out through sendAndVanish, not through
    // the network manager.
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(m_bucket.port()) + "\r\n";
    const QByteArray auth = "Authorization: UpToken " + token.toUtf8() + "\r\n";
    const QByteArray partial = pattern(1024 * 1024);
    // The declared Content-Length is the size the server waits for; sending 1 MiB against it keeps
    // the request open until the socket is reset. For mkblk it declares 4194304 bytes and sends
    // 1048576.
    const auto head = [&](const QByteArray &requestLine, qint64 length, const QByteArray &extra) {
        return requestLine + " HTTP/1.1\r\n" + host + extra +
               "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };

    QString ctx;
    if (kind == QLatin1StringView("form")) {
        // With complete set to false the body ends inside the file part with no closing boundary,
        // and the head announces 50 MiB against roughly 1 MiB sent.
        const QByteArray start = multipartBody("cut",
                                               {{"token", token.toUtf8(), {}, {}},
                                                {"key", "vanished.bin", {}, {}},
                                                {"file", partial, "v.bin", {}}},
                                               false);
        sendAndVanish(
            m_bucket.port(),
            head("POST /", 50 * 1024 * 1024, "Content-Type: multipart/form-data; boundary=cut\r\n"),
            start);
    } else if (kind == QLatin1StringView("mkblk")) {
        // The path asks for a block of 4194304 bytes, the same as kBlock, and the declared length
        // matches it, yet only one MiB follows.
        sendAndVanish(m_bucket.port(), head("POST /mkblk/4194304", kBlock, auth), partial);
    } else if (kind == QLatin1StringView("bput")) {
        // The first MiB goes in properly through mkblk so the block has a ctx; the cut bput then
        // continues at offset 1048576, declaring 2 MiB and sending 1.
        ctx = mkblk(kBlock, partial, token).value(QStringLiteral("ctx")).toString();
        sendAndVanish(m_bucket.port(),
                      head("POST /bput/" + ctx.toLatin1() + "/1048576", 2 * 1024 * 1024, auth),
                      partial);
    } else {
        const QString objectPath =
            QStringLiteral("/buckets/%1/objects/%2/uploads")
                .arg(m_bucket.bucket(), encoded(QStringLiteral("vanished.bin")));
        // The v2 upload is opened normally; only the PUT of part 1 is cut, declaring kBlock bytes
        // and sending 1 MiB.
        const QString uploadId = send("POST", url(objectPath), {}, upToken(token))
                                     .object()
                                     .value(QStringLiteral("uploadId"))
                                     .toString();
        sendAndVanish(
            m_bucket.port(),
            head("PUT " + objectPath.toLatin1() + '/' + uploadId.toLatin1() + "/1", kBlock, auth),
            partial);
    }
    // Polling is needed: the server notices the vanished client some time after the abort, and
    // only then does the log entry get its status.
    const QJsonObject last = lastAnswered(kind);
    QVERIFY2(!last.isEmpty(), "the dropped request was not logged as answered");
    // Any status but 200 passes; the test pins down that the dropped request did not succeed, not
    // which error it got.
    QVERIFY(last.value(QStringLiteral("status")).toInt() != 200);
    // The received megabyte must not linger in staging once the connection is gone.
    QVERIFY(stagingIsEmpty());
    QCOMPARE(download(QStringLiteral("vanished.bin")).status, 404);

    // Only the bput row sets ctx, so only that row checks that the block survived the dropped
    // chunk.
    if (!ctx.isEmpty()) {
        // The block lost nothing it had: the chunk can be sent again.
        const HttpReply retry =
            send("POST", url(QStringLiteral("/bput/%1/1048576").arg(ctx)), partial, upToken(token));
        // Re-sending the same megabyte at offset 1048576 succeeds, so the block still stands at
        // the length mkblk left it.
        QCOMPARE(retry.status, 200);
        // The checksum covers the whole block so far, the mkblk chunk then the retried chunk, both
        // the same 1 MiB of pattern; nothing of the dropped request was kept in between.
        QCOMPARE(retry.object().value(QStringLiteral("checksum")).toString(),
                 blockChecksum(partial + partial));
    }
}

// Keys that would climb out of the data folder if used as paths, plus keys with characters that
// need encoding in URLs or file names, and one of 240 wide characters plus ".ipa".
void TestDevBucketStorage::unsafeKeysStayInsideTheDataFolder_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("parent") << "../outside.txt";
    QTest::newRow("deep parent") << "a/../../../outside.txt";
    QTest::newRow("absolute") << "/etc/outside.txt";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("unicode, space, plus") << QStringLiteral("安装包/版本 1.2+3.ipa");
    QTest::newRow("percent and hash-like") << "100%/a%2Fb";
    QTest::newRow("newline") << "line\nbreak";
    QTest::newRow("long") << QString(240, u'长') + QStringLiteral(".ipa");
}

void TestDevBucketStorage::unsafeKeysStayInsideTheDataFolder()
{
    QFETCH(QString, key);
    // Content differs per key, so the download check shows that this key's bytes came back and not
    // another row's.
    const QByteArray content = key.toUtf8() + " content";
    const HttpReply stored = upload(m_bucket.uploadToken(), key, content);
    QCOMPARE(stored.status, 200);
    QCOMPARE(stored.object().value(QStringLiteral("key")).toString(), key);

    // Sent byte for byte: a client library might tidy up "..".
    const QByteArray answer =
        rawExchange(m_bucket.port(), "GET /dl/" + m_bucket.bucket().toUtf8() + '/' +
                                         QUrl::toPercentEncoding(key, "/+") +
                                         " HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
    // statusOf and bodyOf parse the raw answer, since rawExchange returns the bytes as the server
    // wrote them.
    QCOMPARE(statusOf(answer), 200);
    QCOMPARE(bodyOf(answer), content);

    // The two paths checked next are where "../outside.txt" would land if it were joined to the
    // data folder or to one level below it.
    QDir data(m_bucket.dataDir());
    QVERIFY(!QFile::exists(data.absoluteFilePath(QStringLiteral("../outside.txt"))));
    QVERIFY(!QFile::exists(data.absoluteFilePath(QStringLiteral("../../outside.txt"))));
    // Objects are named by hashes only.
    static const QRegularExpression objectName(
        QStringLiteral("^buckets/demo-bucket/[0-9a-f]{40}(-[0-9a-f]{16}\\.bin|\\.json)$"));
    // Every file on disk must be a bucket file named by 40 hex digits, the length of a SHA-1 in
    // hex, followed by either a 16-digit suffix and ".bin" or ".json", or lie under sessions/; a
    // file carrying any part of a key fails with its path printed.
    for (const QString &file : filesUnder(m_bucket.dataDir()))
        QVERIFY2(objectName.match(file).hasMatch() ||
                     file.startsWith(QLatin1StringView("sessions/")),
                 qPrintable(file));

    QString marker;
    // The key itself is the prefix, so the listing holds at least that key; the marker is an out
    // parameter the call needs but the test ignores.
    const QStringList listed = listKeys(key, 10, &marker);
    QVERIFY(listed.contains(key));
}

// 160 MiB is written in 4 MiB pieces, 40 writes, while the same pieces feed the etag hasher, so
// the expected hash is known without holding the file in memory.
void TestDevBucketStorage::largeUploadStreams()
{
    // Neither the upload nor the download is held in memory: the server's peak stays put.
    constexpr qint64 size = 160 * 1024 * 1024;
    // The upload source is a file on disk, so the client side also streams instead of building a
    // 160 MiB array.
    QTemporaryFile source;
    QVERIFY(source.open());
    const QByteArray piece = pattern(kBlock);
    QiniuEtagHasher hasher;
    // Each write must return the full piece size, or the file and the hash would disagree.
    for (qint64 written = 0; written < size; written += piece.size()) {
        QCOMPARE(source.write(piece), piece.size());
        hasher.addData(piece);
    }
    QVERIFY(source.flush());
    // seek(0) is needed because the writes left the position at the end and the multipart body is
    // read from the device's current position.
    source.seek(0);
    const QString hash = hasher.result();
    // Baseline before any transfer: the later check measures how far the peak rises from here, not
    // its absolute value.
    const qint64 before = peakMemoryKiB(m_bucket.processId());
    QVERIFY(before > 0);

    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto &[name, value] : {std::pair{"token", m_bucket.uploadToken().toUtf8()},
                                      std::pair{"key", QByteArray("large.bin")}}) {
        QHttpPart field;
        field.setRawHeader("Content-Disposition", "form-data; name=\"" + QByteArray(name) + '"');
        field.setBody(value);
        form->append(field);
    }
    QHttpPart file;
    file.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\"large.bin\"");
    // setBodyDevice makes the network manager read the file as it sends, instead of taking a byte
    // array.
    file.setBodyDevice(&source);
    form->append(file);
    QNetworkReply *post = m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form);
    // The form must live until the reply is done; parenting it to the reply frees it together with
    // the reply, which wait deletes later.
    form->setParent(post);
    const HttpReply stored = wait(post);
    QCOMPARE(stored.status, 200);
    QCOMPARE(stored.object().value(QStringLiteral("hash")).toString(), hash);

    QNetworkReply *get =
        m_network.get(QNetworkRequest(QUrl(m_bucket.downloadBase() + QStringLiteral("large.bin"))));
    QiniuEtagHasher received;
    qint64 receivedSize = 0;
    // Draining on each readyRead keeps the reply's buffer small and hashes the bytes as they
    // arrive; wait then reads whatever is left, which is added to the hash afterwards.
    connect(get, &QNetworkReply::readyRead, this, [&] {
        const QByteArray data = get->readAll();
        receivedSize += data.size();
        received.addData(data);
    });
    const HttpReply downloaded = wait(get);
    QCOMPARE(downloaded.status, 200);
    received.addData(downloaded.body);
    // Bytes seen by the lambda plus the remainder wait read must make up all 160 MiB.
    QCOMPARE(receivedSize + downloaded.body.size(), size);
    QCOMPARE(received.result(), hash);

    // VmHWM only grows, so the difference is the most the server's peak rose during both
    // transfers.
    const qint64 growthKiB = peakMemoryKiB(m_bucket.processId()) - before;
    // 32 * 1024 KiB is 32 MiB, a fifth of the object, so a server that buffered either transfer
    // whole would fail here.
    QVERIFY2(growthKiB < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growthKiB)));
}

// An object stored before a stop must still download and list after a start, and staging must be
// emptied on startup.
void TestDevBucketStorage::restartKeepsObjects()
{
    QCOMPARE(upload(m_bucket.uploadToken(), QStringLiteral("kept.txt"), "kept").status, 200);
    // The server is stopped first, so the file written into staging is never seen by a running
    // server, the way a crash mid-upload would leave it.
    m_bucket.stop();
    // What a crash mid-upload leaves behind is cleared on the next start.
    QFile leftover(m_bucket.dataDir() + QStringLiteral("/staging/upload-crashed.part"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    // The start after the leftover file is written is the step whose startup cleaning the test
    // checks.
    QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));
    QCOMPARE(download(QStringLiteral("kept.txt")).body, QByteArray("kept"));
    QVERIFY(stagingIsEmpty());
    QString marker;
    QCOMPARE(listKeys(QStringLiteral("kept"), 10, &marker),
             QStringList{QStringLiteral("kept.txt")});
}

// The bucket files are written by hand while the server is down: one data file and one record
// whose dataFile field names it.
void TestDevBucketStorage::singleFileObjectsStillServe()
{
    // An object as earlier versions kept it: all its bytes in one file the record names.
    const QString key = QStringLiteral("legacy/one-file.bin");
    const QByteArray content = pattern(kBlock + 5);
    const QString stem = nameOfKey(key);
    m_bucket.stop();
    // The name is the key's SHA-1 stem, a dash, 16 hex digits and ".bin", the shape the regex in
    // unsafeKeysStayInsideTheDataFolder accepts.
    QFile data(bucketDir() + u'/' + stem + QStringLiteral("-00000000deadbeef.bin"));
    QVERIFY(data.open(QIODevice::WriteOnly));
    data.write(content);
    data.close();
    // The record is the stem with ".json" and holds the fields the server serves from, with fsize
    // and hash matching the content written above.
    QFile record(bucketDir() + u'/' + stem + QStringLiteral(".json"));
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(QJsonDocument(QJsonObject{{u"key"_qs, key},
                                           {u"fsize"_qs, qint64(content.size())},
                                           {u"hash"_qs, etagOfData(content)},
                                           {u"mimeType"_qs, u"application/octet-stream"_qs},
                                           {u"putTime"_qs, qint64(16e16)},
                                           {u"fname"_qs, QString()},
                                           {u"x-qn-meta"_qs, QJsonObject()},
                                           {u"dataFile"_qs, QFileInfo(data).fileName()}})
                     .toJson());
    record.close();
    // The server must read this hand-made layout on start-up, before any request touches it.
    QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));

    QCOMPARE(download(key).body, content);
    // A suffix range on a one-file object: the last 10 bytes of kBlock + 5.
    const HttpReply range =
        send("GET", m_bucket.downloadBase() + key, {}, {{"Range", "bytes=-10"}});
    QCOMPARE(range.body, content.right(10));
    QCOMPARE(manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1())
                 .object()
                 .value(u"hash"_qs)
                 .toString(),
             etagOfData(content));
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "new").status, 200);
    // Replacing the key must remove the old single data file; QTRY lets the removal happen after
    // the upload's answer.
    QTRY_VERIFY(!data.exists());
    QCOMPARE(download(key).body, QByteArray("new"));
}

// The main of tst_devbucket_storage, whose topics TestDevBucketStorage.h lists.
DEVBUCKET_TEST_MAIN(TestDevBucketStorage)
