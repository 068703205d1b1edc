// Traffic shaping: latency, bandwidth per connection and one shared link.

#include "TestDevBucketAdmin.h"

#include <QElapsedTimer>
#include <QUrl>

void TestDevBucketAdmin::shapingSlowsAnswers()
{
    // Lower bounds only: the server waits at least this long, however fast the machine.
    QCOMPARE(upload(m_bucket.uploadToken(QStringLiteral("shaped.bin")),
                    QStringLiteral("shaped.bin"), pattern(100 * 1000))
                 .status,
             200);
    QElapsedTimer timer;
    QVERIFY(m_bucket.setShaping(400, 0));
    timer.start();
    QCOMPARE(download(QStringLiteral("missing")).status, 404);
    QVERIFY(timer.elapsed() >= 400);

    QVERIFY(m_bucket.setShaping(0, 800)); // 100 kB/s
    timer.restart();
    QCOMPARE(download(QStringLiteral("shaped.bin")).body, pattern(100 * 1000));
    QVERIFY(timer.elapsed() >= 900);
}

void TestDevBucketAdmin::sharedShapingIsOneLink()
{
    // 8000 kbit/s shared: two uploads at once together move no faster than that one link
    // (a lower bound on their time: each connection on its own would finish in half of it).
    constexpr int size = 600 * 1000;
    constexpr double limitBytesPerSecond = 8000 * 1000 / 8.0;
    QVERIFY(m_bucket.setShaping(0, 8000, true));
    const QString token = m_bucket.uploadToken();
    QElapsedTimer timer;
    timer.start();
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 2; ++i) {
        QNetworkRequest request(QUrl(url(QStringLiteral("/mkblk/%1").arg(size))));
        for (const auto &[name, value] : upToken(token))
            request.setRawHeader(name, value);
        replies.append(m_network.post(request, pattern(size)));
    }
    for (QNetworkReply *reply : replies)
        QCOMPARE(wait(reply).status, 200);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QVERIFY(m_bucket.setShaping(0, 0));
    const double rate = 2 * size / seconds;
    QVERIFY2(rate <= 1.3 * limitBytesPerSecond, qPrintable(QStringLiteral("%1 bytes/s").arg(rate)));
}
