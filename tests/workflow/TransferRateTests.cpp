// The transfer rate both front ends show, what a run hands its uploads besides the token
// (the checkpoint folder and the bucket's public address), and the stamps runs share.
#include "TestWorkflow.h"

#include "workflow/RunChoices.h"
#include "workflow/StampLedger.h"
#include "workflow/TransferRate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

struct Sample
{
    qint64 ms;
    qint64 bytes;
    qint64 resumed;
};

} // namespace

Q_DECLARE_METATYPE(QList<Sample>)

void TestWorkflow::transferRateCountsResumedBytesAsDoneNotRate_data()
{
    QTest::addColumn<QList<Sample>>("samples");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("secondsLeft");

    QTest::newRow("steady") << QList<Sample>{{0, 0, 0}, {1000, kMiB, 0}, {2000, 2 * kMiB, 0}}
                            << 10 * kMiB << double(kMiB) << qint64(8);
    QTest::newRow("too soon to tell")
        << QList<Sample>{{0, 0, 0}, {500, 4 * kMiB, 0}} << 10 * kMiB << 0.0 << qint64(-1);
    // Block uploads arrive in bursts: the rate spans them.
    QTest::newRow("bursts even out") << QList<Sample>{{0, 0, 0},
                                                      {1000, 4 * kMiB, 0},
                                                      {2000, 4 * kMiB, 0},
                                                      {3000, 8 * kMiB, 0},
                                                      {4000, 8 * kMiB, 0}}
                                     << 16 * kMiB << 2.0 * kMiB << qint64(4);
    // What the bucket held before the upload began is done at once, but it was not sent now.
    QTest::newRow("resumed bytes are no rate")
        << QList<Sample>{{0, 0, 0}, {1100, 40 * kMiB, 40 * kMiB}} << 64 * kMiB << 0.0 << qint64(-1);
    // Measured from the resume, not from the time it took to find the blocks.
    QTest::newRow("after a resume") << QList<Sample>{{0, 0, 0},
                                                     {3000, 40 * kMiB, 40 * kMiB},
                                                     {4000, 41 * kMiB, 40 * kMiB},
                                                     {5000, 42 * kMiB, 40 * kMiB}}
                                    << 64 * kMiB << double(kMiB) << qint64(22);
    QTest::newRow("resume told with new bytes")
        << QList<Sample>{{0, 0, 0}, {4000, 44 * kMiB, 40 * kMiB}} << 64 * kMiB << double(kMiB)
        << qint64(20);
    QTest::newRow("stall") << QList<Sample>{{0, 0, 0},
                                            {1000, 10 * kMiB, 0},
                                            {6000, 10 * kMiB, 0},
                                            {12000, 10 * kMiB, 0}}
                           << 20 * kMiB << 0.0 << qint64(-1);
    QTest::newRow("count went back")
        << QList<Sample>{{0, 0, 0}, {1000, 8 * kMiB, 0}, {2000, 4 * kMiB, 0}, {2500, 5 * kMiB, 0}}
        << 20 * kMiB << 0.0 << qint64(-1);
}

void TestWorkflow::transferRateCountsResumedBytesAsDoneNotRate()
{
    QFETCH(QList<Sample>, samples);
    QFETCH(qint64, total);
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, secondsLeft);
    TransferRate rate;
    for (const Sample &sample : std::as_const(samples))
        rate.add(sample.ms, sample.bytes, sample.resumed);
    QCOMPARE(rate.bytes(), samples.constLast().bytes);
    QCOMPARE(rate.resumedBytes(), samples.constLast().resumed);
    QCOMPARE(rate.bytesPerSecond(), bytesPerSecond);
    QCOMPARE(rate.secondsLeft(total), secondsLeft);
    rate.reset();
    QCOMPARE(rate.bytes(), qint64(0));
    QCOMPARE(rate.secondsLeft(total), qint64(-1));
}

void TestWorkflow::runHandsUploadsCheckpointsAndDownloadBase_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QUrl>("downloadBase");
    QTest::newRow("local bucket") << QStringLiteral("http://127.0.0.1:9100/dl/plumex-local/")
                                  << QUrl(QStringLiteral("http://127.0.0.1:9100/dl/plumex-local"));
    QTest::newRow("domain") << QStringLiteral("https://cdn.example.com/")
                            << QUrl(QStringLiteral("https://cdn.example.com"));
    // Page addresses made of these would not be the objects' either: nothing is asked there.
    QTest::newRow("no closing slash") << QStringLiteral("http://cdn.example.com") << QUrl();
    QTest::newRow("no scheme") << QStringLiteral("cdn.example.com/") << QUrl();
    QTest::newRow("other scheme") << QStringLiteral("ftp://cdn.example.com/") << QUrl();
    QTest::newRow("none") << QString() << QUrl();
}

void TestWorkflow::runHandsUploadsCheckpointsAndDownloadBase()
{
    QFETCH(QString, baseUrl);
    QFETCH(QUrl, downloadBase);
    StorageSettings storage = m_storage;
    storage.baseUrl = baseUrl;
    const RunSettings run = RunChoices(m_service->deployment()).runSettings(storage);
    QCOMPARE(run.upload.downloadBase, downloadBase);
    // One folder for the app and the CLI, in the user's cache folder (this run's own here).
    QCOMPARE(run.upload.checkpointFolder, uploadCheckpointFolder());
    QCOMPARE(uploadCheckpointFolder(),
             QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                 QStringLiteral("/plumex/uploads"));
    QVERIFY2(uploadCheckpointFolder().startsWith(QDir::homePath() + u'/'),
             qPrintable(uploadCheckpointFolder()));
}

// The runs of one machine share the last stamp they took: a run starts after it, unless the
// clock is already past it or the ledger holds something no run wrote.
void TestWorkflow::stampLedgerStartsAfterTheLastStampTaken_data()
{
    QTest::addColumn<QByteArray>("ledger"); // what the file holds; "-" for no file
    QTest::addColumn<qint64>("earliest");
    QTest::addColumn<qint64>("taken");
    const qint64 now = 1797000000;
    QTest::newRow("no ledger yet") << QByteArray("-") << now << now;
    QTest::newRow("last stamp behind the clock") << QByteArray("1796999990\n") << now << now;
    QTest::newRow("last stamp is now") << QByteArray("1797000000\n") << now << now + 1;
    QTest::newRow("last stamp ahead") << QByteArray("1797000007\n") << now << now + 8;
    QTest::newRow("over a day ahead: not a run's") << QByteArray("1797090000") << now << now;
    QTest::newRow("not a number") << QByteArray("garbage") << now << now;
    QTest::newRow("empty") << QByteArray() << now << now;
}

void TestWorkflow::stampLedgerStartsAfterTheLastStampTaken()
{
    QFETCH(QByteArray, ledger);
    QFETCH(qint64, earliest);
    QFETCH(qint64, taken);
    const QString path = newFolder() + QStringLiteral("/cache/plumex/last-stamp");
    if (ledger != "-") {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ledger);
    }
    QCOMPARE(StampLedger::take(path, earliest), taken);
    // The ledger now holds it: the next take is one later, even at the same moment.
    QCOMPARE(StampLedger::take(path, earliest), taken + 1);
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".lock")));
    // No ledger: the earliest stamp as it is.
    QCOMPARE(StampLedger::take(QString(), earliest), earliest);
}
