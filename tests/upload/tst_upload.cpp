// The storage client and the upload batch against the real local bucket on loopback.
#include "PutFile.h"
#include "TestStack.h"

#include "protocol/Base64Codec.h"
#include "protocol/QiniuEtag.h"
#include "upload/QiniuStorageClient.h"
#include "upload/Regions.h"
#include "upload/UploadBatch.h"

#include <QDateTime>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// Registers the enum so it can be a QTest data column and be fetched by QFETCH in failureReasons.
Q_DECLARE_METATYPE(UploadFailureReason)

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kWaitMs = 120'000; // generous: sanitizer builds on a busy machine

// The upload log lines, captured so that tests can see them (and see that no token is in them).
QStringList g_uploadLog;
// The handler that was in place before captureUploadLog, restored in cleanupTestCase; every
// message outside the upload category is passed on to it.
QtMessageHandler g_previousHandler = nullptr;

// Only messages whose category is exactly "plumex.upload" are captured; all others go to the
// previous handler, so test output stays visible.
void captureUploadLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "plumex.upload") == 0)
        g_uploadLog.append(message);
    else
        g_previousHandler(type, context, message);
}

// Counts the captured lines with a given prefix; the tests count "info ===== " lines to learn how
// many files the client has completed.
qsizetype countStartingWith(const QStringList &lines, const QString &prefix)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString &line) { return line.startsWith(prefix); });
}

// What one batch reported. Outlives the batch it watches.
struct BatchRecord
{
    // Equality is defaulted so that QCOMPARE can compare whole lists of failures; toString below
    // gives those comparisons readable output.
    struct Failure
    {
        QString key;
        UploadFailureReason reason;
        bool operator==(const Failure &) const = default;
    };

    QList<UploadProgress> progress;
    QList<QStringList> completions;
    QList<Failure> failures;

    // The lambdas capture the record and have no context object, so each connection lasts until
    // the batch is destroyed.
    void watch(UploadBatch *batch)
    {
        QObject::connect(batch, &UploadBatch::progress,
                         [this](const UploadProgress &value) { progress.append(value); });
        QObject::connect(batch, &UploadBatch::finished,
                         [this](const QStringList &results) { completions.append(results); });
        QObject::connect(batch, &UploadBatch::fileFailed,
                         [this](const QString &key, UploadFailureReason reason) {
                             failures.append({key, reason});
                         });
    }
    // Keeps the order in which fileFailed was emitted.
    QList<UploadFailureReason> reasons() const
    {
        QList<UploadFailureReason> list;
        for (const Failure &failure : failures)
            list.append(failure.reason);
        return list;
    }
};

// QCOMPARE finds this overload for Failure and prints it as "key: reason N" when two values
// differ.
char *toString(const BatchRecord::Failure &failure)
{
    return QTest::toString(
        QStringLiteral("%1: reason %2").arg(failure.key).arg(int(failure.reason)));
}

// Rises strictly, stays at or below 0.95 until a last 1.
bool isSoundProgress(const QList<float> &progress)
{
    // An empty list fails, as does a list whose last value is not exactly 1.
    if (progress.isEmpty() || progress.last() != 1.0f)
        return false;
    // The checks run on every value except the last: {0.3, 0.6, 1.0} passes, {0.3, 0.3, 1.0} fails
    // as not rising, {0.96, 1.0} fails above 0.95, and {1.0} alone passes.
    for (qsizetype i = 0; i + 1 < progress.size(); ++i) {
        if (progress[i] <= 0.0f || progress[i] > 0.95f)
            return false;
        if (i > 0 && progress[i] <= progress[i - 1])
            return false;
    }
    return true;
}

// The package's bytes: always of `size`, rising strictly, at or below 95 % until a last `size`.
bool isSoundProgress(const QList<UploadProgress> &progress, qint64 size)
{
    // The last report must carry every byte of the file.
    if (progress.isEmpty() || progress.last().bytesSent != size)
        return false;
    for (qsizetype i = 0; i < progress.size(); ++i) {
        // totalBytes is checked on every report, the last one included.
        if (progress[i].totalBytes != size)
            return false;
        // Values before the last must be positive and at most 95 % of size: with 5 MiB (5242880
        // bytes) the cap is 4980736, so a middle report of 5000000 fails.
        if (i + 1 < progress.size() &&
            (progress[i].bytesSent <= 0 || double(progress[i].bytesSent) > 0.95 * double(size)))
            return false;
        if (i > 0 && progress[i].bytesSent <= progress[i - 1].bytesSent)
            return false;
    }
    return true;
}

// Renders reports as "sent/total" pairs, for example "2000/2000", for the failure message of
// isSoundProgress.
QString describe(const QList<UploadProgress> &progress)
{
    QStringList parts;
    for (const UploadProgress &value : progress)
        parts.append(QStringLiteral("%1/%2").arg(value.bytesSent).arg(value.totalBytes));
    return parts.join(QLatin1Char(' '));
}

// Collects one member of each logged request, optionally only for one route; toVariant turns a
// numeric status 503 into "503", and a missing member gives an empty string.
QStringList field(const QJsonArray &log, const QString &name, const QString &route = {})
{
    QStringList values;
    for (const QJsonValue &entry : log) {
        const QJsonObject object = entry.toObject();
        if (route.isEmpty() || object.value(QStringLiteral("route")).toString() == route)
            values.append(object.value(name).toVariant().toString());
    }
    return values;
}

// URL-safe Base64 with padding, which is the form the key takes in a make-file path; used to tell
// which file a mkfile request belongs to.
QString encodedKey(const QString &key)
{
    return Base64Codec::urlSafeStringFromData(key.toUtf8(), Base64Codec::Padding::Keep);
}

} // namespace

class TestUpload : public QObject
{
    Q_OBJECT

private:
    // The stack runs with the service switched off, so only the local bucket is started.
    TestStack m_stack{TestStack::Options{.service = false}};
    QTemporaryDir m_files;
    // A fresh upload token from the bucket, set by init before each test.
    QString m_token;

    // Builds "name:port" with the bucket's port, so the same bucket is reached under two host
    // names.
    QString hostPort(const char *name) const
    {
        return QStringLiteral("%1:%2").arg(QLatin1String(name)).arg(m_stack.bucket().port());
    }

    // Main host 127.0.0.1, backup host localhost: the log tells which one a request went to.
    HostModel loopbackRegion() const
    {
        // The two ip lists are left empty.
        return {QStringLiteral("loopback"), hostPort("127.0.0.1"), hostPort("localhost"), {}, {}};
    }

    // Only the zone is set; every other member of the config keeps its default.
    QiniuConfig configFor(const HostModel &region) const
    {
        QiniuConfig config;
        config.zone = QiniuZone::fromHostModel(region);
        return config;
    }

    QiniuConfig loopbackConfig() const { return configFor(loopbackRegion()); }

    // A batch on the loopback zone with the bucket's token, watched by `record`, started.
    std::unique_ptr<UploadBatch> startBatch(const QList<UploadFile> &files, BatchRecord &record,
                                            const QiniuConfig &config, const QString &token)
    {
        auto batch = std::make_unique<UploadBatch>(config, token);
        // The record is connected before start, so no report of the batch can be missed.
        record.watch(batch.get());
        batch->start(files);
        return batch;
    }
    std::unique_ptr<UploadBatch> startBatch(const QList<UploadFile> &files, BatchRecord &record)
    {
        return startBatch(files, record, loopbackConfig(), m_token);
    }

    // A file of pseudo-random bytes (so that a misplaced block shows), returned with its bytes.
    QString makeFile(const QString &name, qint64 size, QByteArray *content = nullptr,
                     quint32 seed = 0x5eed)
    {
        QByteArray data(size, Qt::Uninitialized);
        // The seed mixes in the size, so two calls with the same size and seed write the same
        // bytes, and the same size with seed 0xbeef writes other bytes.
        QRandomGenerator random(quint32(size) ^ seed);
        for (char &byte : data)
            byte = char(random.generate() & 0xFF);
        const QString path = m_files.filePath(name);
        QFile file(path);
        // Any failure to write the fixture ends the whole run; a size of 0 writes nothing and
        // passes.
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != size)
            qFatal("cannot write the fixture %s", qPrintable(path));
        if (content)
            *content = data;
        return path;
    }

    std::optional<QByteArray> download(const QString &key)
    {
        // No value means the bucket holds no object under the key; the tests use this to prove
        // that nothing was stored.
        return m_stack.bucket().download(key);
    }

    PutRecord put(const QString &path, const QString &key, const QString &token)
    {
        // Uploads one file through putFile on the loopback zone, with no UploadBatch involved.
        return putFile(loopbackConfig(), path, key, token);
    }

    // Waits until every logged request has its answer (or its dropped connection).
    QJsonArray settledLog(qsizetype atLeast) { return m_stack.bucket().settledRequestLog(atLeast); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
        // The handler is installed once the stack has started, and stays in place until
        // cleanupTestCase restores the previous one.
        g_previousHandler = qInstallMessageHandler(captureUploadLog);
    }

    // Runs after every test function, so a failing test leaves its stack logs behind.
    void cleanup() { m_stack.keepLogsIfFailed(); }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init()
    {
        // Each test starts with an empty request log, as several tests assert; faults and shaping
        // set by one test must not affect the next.
        QVERIFY(m_stack.bucket().resetAdmin());
        g_uploadLog.clear();
        m_token = m_stack.bucket().uploadToken();
    }

    // A zone without a usable host: every file fails before anything is sent.
    void batchWithoutUsableZoneFailsEachFile_data()
    {
        QTest::addColumn<bool>("emptyHostRow");
        // With no region the config keeps its default zone; the second row gives a region whose
        // hosts are all empty.
        QTest::newRow("no region") << false;
        QTest::newRow("region with empty hosts") << true;
    }

    void batchWithoutUsableZoneFailsEachFile()
    {
        QFETCH(bool, emptyHostRow);
        const QString path = makeFile(QStringLiteral("small.bin"), 100);
        QiniuConfig config;
        if (emptyHostRow)
            config.zone =
                QiniuZone::fromHostModel(HostModel{QStringLiteral("empty"), {}, {}, {}, {}});
        BatchRecord record;
        const auto batch =
            startBatch({{path, QStringLiteral("t/a.ipa")}, {path, QStringLiteral("t/b")}}, record,
                       config, m_token);
        // Both files are expected to fail as Refused with no progress, no completion and no
        // request logged.
        QTRY_COMPARE_WITH_TIMEOUT(record.failures.size(), 2, kWaitMs);
        QCOMPARE(record.reasons(), QList<UploadFailureReason>(2, UploadFailureReason::Refused));
        QVERIFY(record.completions.isEmpty());
        QVERIFY(record.progress.isEmpty());
        QVERIFY(m_stack.bucket().requestLog().isEmpty());
    }

    void regionRows()
    {
        // The built-in regions, in this order, with a main host and a backup host each and no
        // known addresses.
        const QList<HostModel> rows = hostSelectArray();
        const QList<HostModel> expected{
            {QStringLiteral("华东"),
             QStringLiteral("up.qiniup.com"),
             QStringLiteral("up.qbox.me"),
             {},
             {}},
            {QStringLiteral("华北"),
             QStringLiteral("up-z1.qiniup.com"),
             QStringLiteral("up-z1.qbox.me"),
             {},
             {}},
            {QStringLiteral("华南"),
             QStringLiteral("up-z2.qiniup.com"),
             QStringLiteral("up-z2.qbox.me"),
             {},
             {}},
            {QStringLiteral("北美"),
             QStringLiteral("up-na0.qiniup.com"),
             QStringLiteral("up-na0.qbox.me"),
             {},
             {}},
        };
        QCOMPARE(rows, expected);

        const QList<HostModel> local = hostSelectArrayWithHosts(QStringLiteral("127.0.0.1:9100"),
                                                                QStringLiteral("localhost:9100"));
        // The variant with given hosts keeps each region's name and order and replaces both hosts.
        QCOMPARE(local.size(), rows.size());
        for (qsizetype i = 0; i < local.size(); ++i) {
            QCOMPARE(local[i].name, rows[i].name);
            QCOMPARE(local[i].host, QStringLiteral("127.0.0.1:9100"));
            QCOMPARE(local[i].backupHost, QStringLiteral("localhost:9100"));
        }
    }

    void zoneFromRegion_data()
    {
        QTest::addColumn<QString>("ip1");
        QTest::addColumn<QString>("ip2");
        QTest::addColumn<QStringList>("ips");
        QTest::newRow("both") << "10.0.0.1"
                              << "10.0.0.2" << QStringList{"10.0.0.1", "10.0.0.2"};
        QTest::newRow("second absent") << "10.0.0.1"
                                       << "" << QStringList{"10.0.0.1"};
        // The address list stops at the first empty address, so an empty first address gives an
        // empty list even though a second one is given.
        QTest::newRow("first absent ends the list") << ""
                                                    << "10.0.0.2" << QStringList{};
    }

    void zoneFromRegion()
    {
        QFETCH(QString, ip1);
        QFETCH(QString, ip2);
        QFETCH(QStringList, ips);
        const QiniuZone zone =
            QiniuZone::fromHostModel({QStringLiteral("r"), QStringLiteral("up-z1.qiniup.com"),
                                      QStringLiteral("up-z1.qbox.me"), ip1, ip2});
        // The host becomes an http base URL, and the main host and the backup host share one
        // address list.
        QCOMPARE(zone.up.baseUrl, QUrl(QStringLiteral("http://up-z1.qiniup.com")));
        QCOMPARE(zone.upBackup.baseUrl, QUrl(QStringLiteral("http://up-z1.qbox.me")));
        QCOMPARE(zone.up.ips, ips);
        QCOMPARE(zone.upBackup.ips, ips);
    }

    void retryClassification_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("retry");
        // A request with no answer is retried, and so are the listed 5xx statuses; 501, 509 and
        // the 5xx–7xx codes in the next loop are final.
        QTest::newRow("no answer") << QiniuResponseInfo::kNetworkError << true;
        for (const int status : {500, 502, 503, 504, 599})
            QTest::addRow("%d", status) << status << true;
        for (const int status :
             {501, 509, 573, 579, 608, 612, 614, 616, 618, 630, 631, 632, 640, 701})
            QTest::addRow("final %d", status) << status << false;
        for (const int status : {200, 400, 401, 403, 404, 406, 413, 419})
            QTest::addRow("%d", status) << status << false;
        // A cancelled request is never retried.
        QTest::newRow("cancelled") << QiniuResponseInfo::kCancelled << false;
    }

    void retryClassification()
    {
        QFETCH(int, status);
        QFETCH(bool, retry);
        QCOMPARE(qiniuShouldRetry(status), retry);
    }

    // The deployment's upload host replaces the region's hosts and known addresses.
    void zoneForDeployment_data()
    {
        QTest::addColumn<QString>("uploadHost");
        QTest::addColumn<QString>("uploadBackupHost");
        QTest::addColumn<QString>("up");
        QTest::addColumn<QString>("upBackup");
        QTest::addColumn<QStringList>("ips");
        QTest::newRow("no override: the region's zone")
            << ""
            << ""
            << "http://up-z1.qiniup.com"
            << "http://up-z1.qbox.me" << QStringList{"10.0.0.1", "10.0.0.2"};
        QTest::newRow("override with a backup") << "127.0.0.1:9100"
                                                << "localhost:9100"
                                                << "http://127.0.0.1:9100"
                                                << "http://localhost:9100" << QStringList{};
        // With no backup override, the override host is used for both the main and the backup
        // role, and the region's addresses are dropped whenever an override applies.
        QTest::newRow("override alone serves both roles")
            << "127.0.0.1:9100"
            << ""
            << "http://127.0.0.1:9100"
            << "http://127.0.0.1:9100" << QStringList{};
    }

    void zoneForDeployment()
    {
        QFETCH(QString, uploadHost);
        QFETCH(QString, uploadBackupHost);
        QFETCH(QString, up);
        QFETCH(QString, upBackup);
        QFETCH(QStringList, ips);
        const QiniuZone zone = zoneFor({QStringLiteral("华北"), QStringLiteral("up-z1.qiniup.com"),
                                        QStringLiteral("up-z1.qbox.me"), QStringLiteral("10.0.0.1"),
                                        QStringLiteral("10.0.0.2")},
                                       uploadHost, uploadBackupHost);
        QCOMPARE(zone.up.baseUrl, QUrl(up));
        QCOMPARE(zone.upBackup.baseUrl, QUrl(upBackup));
        QCOMPARE(zone.up.ips, ips);
        QCOMPARE(zone.upBackup.ips, ips);
    }

    void formOrBlockAtTheEdge_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("blockPaths"); // empty: one form request
        // An empty file and a file of exactly 4 MiB each go as one form request; one byte more
        // switches to blocks.
        QTest::newRow("empty file") << qint64(0) << QStringList{};
        QTest::newRow("exactly 4 MiB") << 4 * kMiB << QStringList{};
        // Blocks are 4 MiB and the path carries each block's size: 4 MiB + 1 gives a 1-byte last
        // block, and 9 MiB gives 4, 4 and 1 MiB.
        QTest::newRow("4 MiB + 1") << 4 * kMiB + 1 << QStringList{"/mkblk/1", "/mkblk/4194304"};
        QTest::newRow("9 MiB") << 9 * kMiB
                               << QStringList{"/mkblk/1048576", "/mkblk/4194304", "/mkblk/4194304"};
    }

    void formOrBlockAtTheEdge()
    {
        QFETCH(qint64, size);
        QFETCH(QStringList, blockPaths);
        QByteArray data;
        const QString path = makeFile(QStringLiteral("edge.bin"), size, &data);
        const QString key = QStringLiteral("edge/%1/app.ipa").arg(size);

        const PutRecord record = put(path, key, m_stack.bucket().uploadToken());
        QVERIFY(record.done);
        QVERIFY2(record.info.isOk(), qPrintable(record.info.toString()));
        QCOMPARE(record.resp.value(QStringLiteral("key")).toString(), key);
        // The hash the bucket reports must match the etag computed locally over the same bytes.
        QCOMPARE(record.resp.value(QStringLiteral("hash")).toString(), etagOfData(data));
        QVERIFY2(isSoundProgress(record.progress), qPrintable(QDebug::toString(record.progress)));

        const QJsonArray log = settledLog(1);
        const QStringList routes = field(log, QStringLiteral("route"));
        if (blockPaths.isEmpty()) {
            QCOMPARE(routes, QStringList{QStringLiteral("form")});
        } else {
            QStringList sent = field(log, QStringLiteral("path"), QStringLiteral("mkblk"));
            // Sorted because the log order of the block requests is not asserted; as text,
            // "/mkblk/1048576" sorts before "/mkblk/4194304".
            sent.sort();
            QCOMPARE(sent, blockPaths);
            // One request per block plus a single make-file request, which comes last.
            QCOMPARE(routes.size(), blockPaths.size() + 1);
            QCOMPARE(routes.last(), QStringLiteral("mkfile"));
            const QString encodedKey =
                Base64Codec::urlSafeStringFromData(key.toUtf8(), Base64Codec::Padding::Keep);
            // The make-file path carries the total size and the encoded key, for example
            // /mkfile/9437184/key/<encoded key>.
            QCOMPARE(field(log, QStringLiteral("path")).last(),
                     QStringLiteral("/mkfile/%1/key/%2").arg(size).arg(encodedKey));
        }
        QCOMPARE(download(key), std::optional<QByteArray>(data));
    }

    // A retryable answer goes again to the other host; a final one is not repeated.
    void retryOnOtherHost_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<qint64>("size");
        // setFault gives the route's first, second and later requests these statuses in turn;
        // requests after them are answered normally.
        QTest::addColumn<QList<int>>("faults"); // statuses of the route's first requests
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("hosts"); // of the route's requests, in order
        QTest::addColumn<QStringList>("statuses");
        const QString a = QStringLiteral("127.0.0.1");
        const QString b = QStringLiteral("localhost");
        QTest::newRow("form 503") << "form" << qint64(1000) << QList<int>{503} << true
                                  << QStringList{a, b} << QStringList{"503", "200"};
        // Retries alternate between the hosts: two 599s go to a and b, and the third attempt, on
        // a, succeeds.
        QTest::newRow("form 599 twice") << "form" << qint64(1000) << QList<int>{599, 599} << true
                                        << QStringList{a, b, a} << QStringList{"599", "599", "200"};
        QTest::newRow("mkfile 503") << "mkfile" << 9 * kMiB << QList<int>{503} << true
                                    << QStringList{a, b} << QStringList{"503", "200"};
        // Four attempts is the limit: four 503s leave the file rejected after a, b, a, b.
        QTest::newRow("attempts run out")
            << "form" << qint64(1000) << QList<int>{503, 503, 503, 503} << false
            << QStringList{a, b, a, b} << QStringList{"503", "503", "503", "503"};
        // A final status is sent once only, to the main host.
        QTest::newRow("614 is final") << "form" << qint64(1000) << QList<int>{614} << false
                                      << QStringList{a} << QStringList{"614"};
        QTest::newRow("4xx is final") << "form" << qint64(1000) << QList<int>{400} << false
                                      << QStringList{a} << QStringList{"400"};
    }

    void retryOnOtherHost()
    {
        QFETCH(QString, route);
        QFETCH(qint64, size);
        QFETCH(QList<int>, faults);
        QFETCH(bool, accepted);
        QFETCH(QStringList, hosts);
        QFETCH(QStringList, statuses);
        for (qsizetype i = 0; i < faults.size(); ++i)
            QVERIFY(m_stack.bucket().setFault(route, int(i + 1), faults[i]));
        QByteArray data;
        const QString path = makeFile(QStringLiteral("retry.bin"), size, &data);
        const QString key = QStringLiteral("retry/") + QLatin1String(QTest::currentDataTag());

        const PutRecord record = put(path, key, m_stack.bucket().uploadToken());
        QVERIFY(record.done);
        QCOMPARE(record.info.isOk(), accepted);
        QCOMPARE(record.resp.isEmpty(), !accepted);

        const QJsonArray log = settledLog(hosts.size());
        QStringList sentTo;
        for (const QString &host : field(log, QStringLiteral("host"), route))
            sentTo.append(host.section(QLatin1Char(':'), 0, 0));
        QCOMPARE(sentTo, hosts);
        QCOMPARE(field(log, QStringLiteral("status"), route), statuses);
        if (accepted)
            QCOMPARE(download(key), std::optional<QByteArray>(data));
    }

    // A connection lost while a request body travels costs that request, not the file.
    void droppedConnectionIsRetried_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<qint64>("size");
        QTest::newRow("second block") << "mkblk" << 9 * kMiB;
        QTest::newRow("form") << "form" << 3 * kMiB;
    }

    void droppedConnectionIsRetried()
    {
        QFETCH(QString, route);
        QFETCH(qint64, size);
        // For the block route the second block request loses its connection; for the form route
        // the first request does.
        const int nth = route == QLatin1String("mkblk") ? 2 : 1;
        QVERIFY(m_stack.bucket().setDropFault(route, nth));
        QByteArray data;
        const QString path = makeFile(QStringLiteral("drop.bin"), size, &data);
        const QString key = QStringLiteral("drop/") + route;

        const PutRecord record = put(path, key, m_stack.bucket().uploadToken());
        QVERIFY2(record.info.isOk(), qPrintable(record.info.toString()));
        QCOMPARE(record.resp.value(QStringLiteral("hash")).toString(), etagOfData(data));
        const QStringList statuses = field(settledLog(1), QStringLiteral("status"), route);
        // A dropped request is logged with status 0; exactly one such entry means the lost request
        // was retried once and the file still arrived whole.
        QCOMPARE(statuses.count(QStringLiteral("0")), 1);
        QCOMPARE(download(key), std::optional<QByteArray>(data));
    }

    void threeFilesArriveOnce()
    {
        const QString path = makeFile(QStringLiteral("three.bin"), 2000);
        BatchRecord record;
        const auto batch = startBatch({{path, QStringLiteral("1700000000/app.ipa")},
                                       {path, QStringLiteral("1700000000/sub/index.html")},
                                       {path, QStringLiteral("plain-key")}},
                                      record);
        QTRY_COMPARE_WITH_TIMEOUT(record.completions.size(), 1, kWaitMs);
        QStringList results = record.completions.first();
        results.sort();
        // A result is a key's first path segment, or the whole key when it has no slash; results
        // are sorted because files may finish in any order.
        QCOMPARE(results, (QStringList{"1700000000", "1700000000", "plain-key"}));
        QVERIFY(record.failures.isEmpty());
        // Progress covers only the .ipa file, whose 2000 bytes are the whole total.
        QVERIFY2(isSoundProgress(record.progress, 2000), qPrintable(describe(record.progress)));

        // One pair of log lines per file, none of them carrying the token.
        QCOMPARE(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 3);
        QCOMPARE(countStartingWith(g_uploadLog, QStringLiteral("resp ===== ")), 3);
        for (const QString &line : std::as_const(g_uploadLog))
            QVERIFY(!line.contains(m_token));

        // A stop after everything arrived changes nothing: nothing is in flight to report later.
        batch->stop();
        settledLog(3);
        QCOMPARE(record.completions.size(), 1);
        QVERIFY(record.failures.isEmpty());
    }

    // Nobody listening: the files still go up, and each completion is logged.
    void unwatchedBatchesStillRun()
    {
        const QString path = makeFile(QStringLiteral("quiet.bin"), 2000);
        // Neither batch is watched: one has the real token, and the other has an empty token and
        // is refused.
        UploadBatch uploading(loopbackConfig(), m_token);
        uploading.start({{path, QStringLiteral("q/app.ipa")}});
        UploadBatch refused(loopbackConfig(), QString());
        refused.start({{path, QStringLiteral("q/app.ipa")}});
        // Two "info" lines show that the refused file's completion is logged as well as the
        // uploaded one's.
        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 2,
                                  kWaitMs);
        QCOMPARE(download(QStringLiteral("q/app.ipa")).has_value(), true);
    }

    void emptyListReportsNothing()
    {
        BatchRecord record;
        const auto batch = startBatch({}, record);
        // An empty batch makes no client: anything it could report is already queued.
        QCoreApplication::processEvents();
        QVERIFY(record.failures.isEmpty());
        QVERIFY(record.completions.isEmpty());
        QVERIFY(m_stack.bucket().requestLog().isEmpty());
    }

    void refusedTokens_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::addColumn<int>("requests");
        // An empty token fails each file before any request is made; a token signed with a wrong
        // secret costs one request per file, each answered 401 and not retried.
        QTest::newRow("empty: refused before sending") << true << 0;
        QTest::newRow("wrong signature: rejected by the bucket") << false << 3;
    }

    void refusedTokens()
    {
        QFETCH(bool, emptyToken);
        QFETCH(int, requests);
        QiniuPutPolicy policy;
        policy.scope = m_stack.bucket().bucket();
        policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
        const QString token = emptyToken ? QString()
                                         : makeUploadToken(m_stack.bucket().accessKey(),
                                                           "not the secret", policy.toJson());
        const QString path = makeFile(QStringLiteral("refused.bin"), 100);
        BatchRecord record;
        const auto batch = startBatch({{path, QStringLiteral("r/app.ipa")},
                                       {path, QStringLiteral("r/a.png")},
                                       {path, QStringLiteral("r/b.png")}},
                                      record, loopbackConfig(), token);
        QTRY_COMPARE_WITH_TIMEOUT(record.failures.size(), 3, kWaitMs);
        QCOMPARE(record.reasons(), QList<UploadFailureReason>(3, UploadFailureReason::Refused));
        const QJsonArray log = settledLog(requests);
        QCOMPARE(log.size(), requests);
        // Every logged request must carry 401, so the count equals the number of requests expected
        // for the row.
        QCOMPARE(field(log, QStringLiteral("status")).count(QStringLiteral("401")), requests);
        QVERIFY(record.completions.isEmpty());
    }

    void oneOfThreeRejected()
    {
        // The second form request is answered 403; which file that is depends on sending order, so
        // only key membership is checked.
        QVERIFY(m_stack.bucket().setFault(QStringLiteral("form"), 2, 403));
        const QString path = makeFile(QStringLiteral("one-of-three.bin"), 3000);
        const QStringList keys{"t3/app.ipa", "t3/index.html", "t3/icon.png"};
        BatchRecord record;
        const auto batch = startBatch({{path, keys[0]}, {path, keys[1]}, {path, keys[2]}}, record);
        // Each completion is logged, then reported, in one call.
        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 3,
                                  kWaitMs);
        QCOMPARE(record.failures.size(), 1);
        QCOMPARE(record.failures.first().reason, UploadFailureReason::Refused);
        QVERIFY(keys.contains(record.failures.first().key));
        // A failed file means the batch never emits finished, even though the other two files
        // arrived.
        QVERIFY(record.completions.isEmpty());
        int stored = 0;
        for (const QString &key : keys)
            stored += download(key).has_value() ? 1 : 0;
        // Exactly two of the three keys are stored, and the failed one is not.
        QCOMPARE(stored, 2);
        QVERIFY(!download(record.failures.first().key).has_value());
    }

    // How a file that did not arrive is reported.
    void failureReasons_data()
    {
        QTest::addColumn<QList<int>>("faults"); // statuses of the first form requests
        QTest::addColumn<bool>("missingFile");
        QTest::addColumn<UploadFailureReason>("reason");
        // Four 503s exhaust the retries and count as Transport; a 400 is Refused on the first
        // answer.
        QTest::newRow("server errors outlast the retries")
            << QList<int>{503, 503, 503, 503} << false << UploadFailureReason::Transport;
        QTest::newRow("bad request") << QList<int>{400} << false << UploadFailureReason::Refused;
        // A missing local file fails as FileError with no request made, so the settled log is
        // empty.
        QTest::newRow("local file missing")
            << QList<int>{} << true << UploadFailureReason::FileError;
    }

    void failureReasons()
    {
        QFETCH(QList<int>, faults);
        QFETCH(bool, missingFile);
        QFETCH(UploadFailureReason, reason);
        for (qsizetype i = 0; i < faults.size(); ++i)
            QVERIFY(m_stack.bucket().setFault(QStringLiteral("form"), int(i + 1), faults[i]));
        const QString path = missingFile ? m_files.filePath(QStringLiteral("absent.bin"))
                                         : makeFile(QStringLiteral("reason.bin"), 1000);
        BatchRecord record;
        const auto batch = startBatch({{path, QStringLiteral("why/app.apk")}}, record);
        QTRY_COMPARE_WITH_TIMEOUT(record.failures.size(), 1, kWaitMs);
        QCOMPARE(record.failures.first(),
                 (BatchRecord::Failure{QStringLiteral("why/app.apk"), reason}));
        QCOMPARE(settledLog(faults.size()).size(), faults.size());
        QVERIFY(record.completions.isEmpty());
    }

    // An insert-only token meeting a stored key: equal content arrives, other content is refused
    // as already there, and the stored object stays.
    void insertOnlyMeetsExistingKey_data()
    {
        QTest::addColumn<bool>("sameContent");
        QTest::newRow("other content") << false;
        QTest::newRow("same content") << true;
    }

    void insertOnlyMeetsExistingKey()
    {
        QFETCH(bool, sameContent);
        const QString key = QStringLiteral("1700000001/%1.ipa").arg(sameContent ? "same" : "other");
        QByteArray stored;
        const QString first = makeFile(QStringLiteral("first.bin"), 3000, &stored);
        // The first upload uses the ordinary token and must succeed before the insert-only case is
        // tried.
        QVERIFY(put(first, key, m_token).info.isOk());
        const QString second =
            sameContent ? first : makeFile(QStringLiteral("second.bin"), 3000, nullptr, 0xbeef);
        // Clears the log of the first upload, so that only the second upload's requests are
        // checked below.
        QVERIFY(m_stack.bucket().resetAdmin());

        QiniuPutPolicy policy;
        policy.scope = m_stack.bucket().bucket();
        policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
        // With insertOnly set, the bucket refuses a different object under a key that already
        // exists.
        policy.insertOnly = true;
        BatchRecord record;
        const auto batch = startBatch({{second, key}}, record, loopbackConfig(),
                                      m_stack.bucket().uploadToken(policy));
        QTRY_COMPARE_WITH_TIMEOUT(record.completions.size() + record.failures.size(), 1, kWaitMs);
        if (sameContent) {
            // Equal content completes normally and reports the key's first segment.
            QCOMPARE(record.completions, QList<QStringList>{QStringList{"1700000001"}});
            QVERIFY(record.failures.isEmpty());
        } else {
            QCOMPARE(record.failures,
                     (QList<BatchRecord::Failure>{{key, UploadFailureReason::Exists}}));
            QVERIFY(record.completions.isEmpty());
            // Final: asked once, not retried.
            QCOMPARE(field(settledLog(1), QStringLiteral("status")),
                     QStringList{QStringLiteral("614")});
        }
        // In both rows the object first stored stays unchanged.
        QCOMPARE(download(key), std::optional<QByteArray>(stored));
    }

    void packageProgressOnly_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("reported");
        // Progress is expected only for keys ending exactly in ".ipa" or ".apk"; the match is
        // case-sensitive and looks at the end of the whole key.
        QTest::newRow("ipa") << "p/app.ipa" << true;
        QTest::newRow("apk") << "p/app.apk" << true;
        QTest::newRow("capital IPA") << "p/app.IPA" << false;
        QTest::newRow("mixed Apk") << "p/app.Apk" << false;
        QTest::newRow("no dot") << "p/ipa" << false;
        QTest::newRow("page") << "p/index.html" << false;
        QTest::newRow("dot before the last segment") << "p.ipa/manifest" << false;
    }

    void packageProgressOnly()
    {
        QFETCH(QString, key);
        QFETCH(bool, reported);
        // 5 MiB makes the package go in blocks, so several progress reports are expected.
        const QString path = makeFile(QStringLiteral("progress.bin"), 5 * kMiB);
        BatchRecord record;
        const auto batch = startBatch({{path, key}}, record);
        QTRY_COMPARE_WITH_TIMEOUT(record.completions.size(), 1, kWaitMs);
        if (reported)
            QVERIFY2(isSoundProgress(record.progress, 5 * kMiB),
                     qPrintable(describe(record.progress)));
        else
            QVERIFY(record.progress.isEmpty());
    }

    // The user stops (or the run drops the batch) while the package's data is on its way.
    void stopWhileSending_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("stop") << false;
        QTest::newRow("destroyed from its own progress") << true;
    }

    void stopWhileSending()
    {
        QFETCH(bool, destroy);
        QVERIFY(m_stack.bucket().setShaping(0, 4000)); // 0.5 MB/s: 9 MiB would take many seconds
        const QString path = makeFile(QStringLiteral("stop.bin"), 9 * kMiB);
        BatchRecord record;
        auto batch = std::make_unique<UploadBatch>(loopbackConfig(), m_token);
        record.watch(batch.get());
        // The handler runs on the first progress report; one row stops the batch, and the other
        // destroys it from inside its own signal.
        QObject::connect(batch.get(), &UploadBatch::progress, [&] {
            if (destroy)
                batch.reset(); // the user presses stop and the run lets the batch go
            else if (!batch->isStopped())
                batch->stop(); // the user presses stop
        });
        batch->start({{path, QStringLiteral("s/app.ipa")}});
        QTRY_VERIFY_WITH_TIMEOUT(!record.progress.isEmpty(), kWaitMs);
        if (destroy) {
            // The batch was destroyed from its own progress report.
            QVERIFY(!batch);
            // The aborted request has reached the bucket: nothing travels that could report.
            settledLog(1);
            QVERIFY(record.failures.isEmpty());
        } else {
            QVERIFY(batch->isStopped());
            // A stopped batch reports its file as Stopped.
            QCOMPARE(record.failures,
                     (QList<BatchRecord::Failure>{
                         {QStringLiteral("s/app.ipa"), UploadFailureReason::Stopped}}));
            // The client abandons the file and completes it without a reply body.
            QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")),
                                      1, kWaitMs);
            settledLog(1);
            QCOMPARE(record.failures.size(), 1);
        }
        // Exactly one progress report in both rows shows that nothing was reported after the stop
        // or the destruction.
        QCOMPARE(record.progress.size(), 1);
        QVERIFY(record.completions.isEmpty());
        // No make-file request was sent, and the package was not stored.
        QVERIFY(!field(m_stack.bucket().requestLog(), QStringLiteral("route"))
                     .contains(QStringLiteral("mkfile")));
        QVERIFY(!download(QStringLiteral("s/app.ipa")).has_value());
    }

    // A slow file of an earlier batch fails after a later batch began: the later batch neither
    // counts it nor hears of its failure; the earlier one hears of it only while it exists.
    void earlierBatchNeverReportsIntoLater_data()
    {
        QTest::addColumn<bool>("dropEarlier");
        QTest::newRow("earlier batch kept") << false;
        QTest::newRow("earlier batch destroyed") << true;
    }

    void earlierBatchNeverReportsIntoLater()
    {
        QFETCH(bool, dropEarlier);
        // Shaping slows the 9 MiB package, so the quick file finishes while the package is still
        // travelling.
        QVERIFY(m_stack.bucket().setShaping(0, 40000));
        // The quick 1000-byte file goes as a form request, so the only make-file request, and the
        // 400 it gets, belong to the earlier batch.
        QVERIFY(m_stack.bucket().setFault(QStringLiteral("mkfile"), 1, 400));
        const QString slow = makeFile(QStringLiteral("slow.bin"), 9 * kMiB);
        const QString quick = makeFile(QStringLiteral("quick.bin"), 1000);

        BatchRecord earlier;
        auto earlierBatch = startBatch({{slow, QStringLiteral("b1/app.ipa")}}, earlier);
        BatchRecord later;
        const auto laterBatch = startBatch({{quick, QStringLiteral("b2/index.html")}}, later);

        QTRY_COMPARE_WITH_TIMEOUT(later.completions.size(), 1, kWaitMs);
        if (dropEarlier) {
            QVERIFY(earlier.completions.isEmpty());
            // Destroying the earlier batch aborts its block requests before any make-file request
            // can follow.
            earlierBatch.reset();
            // Its aborted blocks have reached the bucket: no make-file can follow them.
            settledLog(1);
            QVERIFY(field(m_stack.bucket().requestLog(), QStringLiteral("status"),
                          QStringLiteral("mkfile"))
                        .isEmpty());
            // Only the later batch's file was completed and logged.
            QCOMPARE(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 1);
            QVERIFY(earlier.failures.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")),
                                      2, kWaitMs);
            settledLog(2);
            QCOMPARE(field(m_stack.bucket().requestLog(), QStringLiteral("status"),
                           QStringLiteral("mkfile")),
                     QStringList{QStringLiteral("400")});
            // Kept alive, the earlier batch hears of its own file's failure as Refused after the
            // 400.
            QCOMPARE(earlier.failures,
                     (QList<BatchRecord::Failure>{
                         {QStringLiteral("b1/app.ipa"), UploadFailureReason::Refused}}));
        }
        QCOMPARE(later.completions, QList<QStringList>{QStringList{QStringLiteral("b2")}});
        QVERIFY(later.failures.isEmpty());
        // The later batch's only file is a page, so it reports no progress, and it hears nothing
        // of the earlier batch's failure.
        QVERIFY(later.progress.isEmpty());
        QVERIFY(earlier.completions.isEmpty());
    }

    // Each batch carries its own zone: a batch started while another one with another zone is
    // uploading sends its files to its own hosts, and the running one keeps to its own.
    void concurrentBatchesKeepTheirZones()
    {
        QVERIFY(m_stack.bucket().setShaping(0, 40000));
        // Neither zone has a backup host, so every request goes to its batch's single host.
        const HostModel first{QStringLiteral("first"), hostPort("127.0.0.1"), {}, {}, {}};
        const HostModel second{QStringLiteral("second"), hostPort("localhost"), {}, {}, {}};
        const QString path = makeFile(QStringLiteral("region.bin"), 5 * kMiB);
        const QString page = makeFile(QStringLiteral("page.bin"), 1000);

        BatchRecord running;
        const auto runningBatch = startBatch(
            {{path, QStringLiteral("g1/app.ipa")}, {page, QStringLiteral("g1/index.html")}},
            running, configFor(first), m_token);
        // Waiting for the first progress ensures the running batch is mid-upload when the second
        // batch starts.
        QTRY_VERIFY_WITH_TIMEOUT(!running.progress.isEmpty(), kWaitMs);
        QVERIFY(running.completions.isEmpty());
        BatchRecord next;
        const auto nextBatch =
            startBatch({{path, QStringLiteral("g2/app.ipa")}}, next, configFor(second), m_token);
        QTRY_COMPARE_WITH_TIMEOUT(running.completions.size(), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(next.completions.size(), 1, kWaitMs);
        QVERIFY(running.failures.isEmpty());
        QVERIFY(next.failures.isEmpty());

        // Both files of the running batch, and only they, went to its host.
        const QJsonArray log = settledLog(7);
        QStringList firstHost;
        QStringList secondHost;
        for (const QJsonValue &entry : log) {
            const QJsonObject request = entry.toObject();
            const QString route = request.value(QStringLiteral("route")).toString();
            const QString sent = request.value(QStringLiteral("path")).toString();
            QString what = route;
            // Make-file requests are told apart by the encoded key their path carries.
            if (route == QLatin1String("mkfile"))
                what = sent.contains(encodedKey(QStringLiteral("g1/app.ipa"))) ? "mkfile g1"
                                                                               : "mkfile g2";
            if (request.value(QStringLiteral("host")).toString() == hostPort("127.0.0.1"))
                firstHost.append(what);
            else
                secondHost.append(what);
        }
        firstHost.sort();
        secondHost.sort();
        QCOMPARE(firstHost, (QStringList{"form", "mkblk", "mkblk", "mkfile g1"}));
        QCOMPARE(secondHost, (QStringList{"mkblk", "mkblk", "mkfile g2"}));
    }
};

QTEST_GUILESS_MAIN(TestUpload)
#include "tst_upload.moc"
