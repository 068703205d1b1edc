// What resumable uploads (v1 and v2) keep between requests: their blocks and parts, moved
// into the object rather than copied, and contexts that survive a restart of the server.

#include "TestDevBucketUpload.h"

#include "protocol/QiniuEtag.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <sys/stat.h>

namespace {

// The inode numbers of the files under dir whose names end in suffix: a renamed file keeps its
// number, a copy gets another.
QSet<quint64> inodesUnder(const QString &dir, const QString &suffix)
{
    QSet<quint64> inodes;
    for (const QString &file : filesUnder(dir)) {
        struct stat info
        {
        };
        if (file.endsWith(suffix) &&
            ::stat(QFile::encodeName(dir + u'/' + file).constData(), &info) == 0)
            inodes.insert(static_cast<quint64>(info.st_ino));
    }
    return inodes;
}

// The sizes of the pieces an upload of size bytes is sent in: whole pieces of pieceSize, then
// the rest.
QList<int> pieceSizes(int size, int pieceSize)
{
    QList<int> sizes;
    for (int offset = 0; offset < size; offset += pieceSize)
        sizes.append(std::min(pieceSize, size - offset));
    return sizes;
}

} // namespace

void TestDevBucketUpload::resumableUploadsMoveTheirPieces_data()
{
    QTest::addColumn<bool>("v2");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieceSize");

    QTest::newRow("v1 blocks") << false << 2 * kBlock + 1000 << kBlock;
    QTest::newRow("v2, parts of whole blocks") << true << 2 * kBlock + 1000 << kBlock;
    QTest::newRow("v2, parts across blocks") << true << 3 * kBlock + 7 << 5 * 1024 * 1024;
}

void TestDevBucketUpload::resumableUploadsMoveTheirPieces()
{
    QFETCH(bool, v2);
    QFETCH(int, size);
    QFETCH(int, pieceSize);

    const QString key = QStringLiteral("moved/%1.bin").arg(QTest::currentDataTag());
    const QByteArray content = pattern(size);
    const QString token = m_bucket.uploadToken();
    const QString sessions = m_bucket.dataDir() + QStringLiteral("/sessions");
    const QString pieceSuffix = v2 ? QStringLiteral(".part") : QStringLiteral(".blk");
    const QSet<quint64> bucketBefore = inodesUnder(bucketDir(), QStringLiteral(".bin"));
    const QSet<quint64> sessionsBefore = inodesUnder(sessions, pieceSuffix);

    QStringList ctxs;
    QStringList etags;
    QString uploadId;
    if (v2) {
        uploadId = send("POST", url(v2Path(key)), {}, upToken(token))
                       .object()
                       .value(u"uploadId"_qs)
                       .toString();
        QVERIFY(!uploadId.isEmpty());
        int offset = 0;
        for (const int partSize : pieceSizes(size, pieceSize)) {
            etags.append(putV2Part(key, uploadId, int(etags.size()) + 1,
                                   content.mid(offset, partSize), token));
            QVERIFY(!etags.last().isEmpty());
            offset += partSize;
        }
    } else {
        ctxs = sendBlocks(content, token);
        QCOMPARE(ctxs.size(), pieceSizes(size, pieceSize).size());
    }
    const QSet<quint64> pieces = inodesUnder(sessions, pieceSuffix) - sessionsBefore;
    QCOMPARE(pieces.size(), pieceSizes(size, pieceSize).size());

    const HttpReply made =
        v2 ? completeV2(key, uploadId, etags, token) : makeFile(key, size, ctxs, token);
    QCOMPARE(made.status, 200);
    QCOMPARE(made.object().value(u"hash"_qs).toString(), etagOfData(content));

    // The object is made of the very files that arrived: moved, not copied, and spent.
    QCOMPARE(inodesUnder(bucketDir(), QStringLiteral(".bin")) - bucketBefore, pieces);
    QCOMPARE(inodesUnder(sessions, pieceSuffix), sessionsBefore);
    QCOMPARE(download(key).body, content);
    const HttpReply again =
        v2 ? completeV2(key, uploadId, etags, token) : makeFile(key, size, ctxs, token);
    QCOMPARE(again.status, v2 ? 612 : 701);

    // Replaced by a one-piece object, its pieces go.
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "small").status, 200);
    QCOMPARE(inodesUnder(bucketDir(), QStringLiteral(".bin")).size(), bucketBefore.size() + 1);
    QCOMPARE(download(key).body, QByteArray("small"));
}

void TestDevBucketUpload::contextsSurviveRestart()
{
    const QString token = m_bucket.uploadToken();
    const QByteArray content = pattern(kBlock + 3 * 1024 * 1024);
    const int chunk = 1024 * 1024;
    const QDir blockDir(m_bucket.dataDir() + QStringLiteral("/sessions/blocks"));
    const QStringList earlierBlocks = blockDir.entryList({QStringLiteral("*.blk")});
    // v1: one block complete, the next one partly sent.
    const QString whole = mkblk(kBlock, content.left(kBlock), token).value(u"ctx"_qs).toString();
    const QString partial = mkblk(content.size() - kBlock, content.mid(kBlock, chunk), token)
                                .value(u"ctx"_qs)
                                .toString();
    QVERIFY(!whole.isEmpty() && !partial.isEmpty());
    // v2: one part of two.
    const QString key = QStringLiteral("survives/v2.bin");
    const QString uploadId = send("POST", url(v2Path(key)), {}, upToken(token))
                                 .object()
                                 .value(u"uploadId"_qs)
                                 .toString();
    const QString one = putV2Part(key, uploadId, 1, content.left(kBlock), token);
    QVERIFY(!one.isEmpty());

    const quint16 port = m_bucket.port();
    m_bucket.stop();
    // A chunk that reached the disk but was never answered is not part of the block.
    QStringList blocks = blockDir.entryList({QStringLiteral("*.blk")});
    blocks.removeIf([&](const QString &name) { return earlierBlocks.contains(name); });
    QCOMPARE(blocks.size(), 2);
    for (const QString &name : std::as_const(blocks)) {
        QFile block(blockDir.filePath(name));
        if (block.size() < kBlock) {
            QVERIFY(block.open(QIODevice::Append));
            block.write("unanswered chunk");
        }
    }
    QVERIFY2(m_bucket.restart(), qPrintable(m_bucket.errorString()));
    QCOMPARE(m_bucket.port(), port);

    const HttpReply next = send("POST", url(QStringLiteral("/bput/%1/%2").arg(partial).arg(chunk)),
                                content.mid(kBlock + chunk), upToken(token));
    QCOMPARE(next.status, 200);
    const HttpReply file = makeFile(QStringLiteral("survives/v1.bin"), content.size(),
                                    {whole, next.object().value(u"ctx"_qs).toString()}, token);
    QCOMPARE(file.status, 200);
    QCOMPARE(file.object().value(u"hash"_qs).toString(), etagOfData(content));
    QCOMPARE(download(QStringLiteral("survives/v1.bin")).body, content);

    const QString two = putV2Part(key, uploadId, 2, content.mid(kBlock), token);
    QVERIFY(!two.isEmpty());
    const HttpReply completed = completeV2(key, uploadId, {one, two}, token);
    QCOMPARE(completed.status, 200);
    QCOMPARE(download(key).body, content);
    QVERIFY(stagingIsEmpty());
}
