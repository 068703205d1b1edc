// The storage client and the upload batch against the real local bucket on loopback.
#include "DevBucketProcess.h"

#include "protocol/Base64Codec.h"
#include "protocol/QiniuEtag.h"
#include "service/TSVQiniuManager.h"
#include "upload/QiNiuUploadHelper.h"
#include "upload/QiniuStorageClient.h"
#include "upload/Regions.h"

#include <QDateTime>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <type_traits>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kWaitMs = 120'000; // generous: sanitizer builds on a busy machine

// The upload log lines, captured so that tests can see them (and see that no token is in them).
QStringList g_uploadLog;
QtMessageHandler g_previousHandler = nullptr;

void captureUploadLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "plumex.upload") == 0)
        g_uploadLog.append(message);
    else
        g_previousHandler(type, context, message);
}

qsizetype countStartingWith(const QStringList &lines, const QString &prefix)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString &line) { return line.startsWith(prefix); });
}

// What one batch reported.
struct BatchRecord
{
    QList<float> progress;
    QList<QStringList> completions;
    int failures = 0;

    TSVQiniuManager::UploadProgress progressHandler()
    {
        return [this](float percent) { progress.append(percent); };
    }
    TSVQiniuManager::UploadComplete completeHandler()
    {
        return [this](const QStringList &results) { completions.append(results); };
    }
    TSVQiniuManager::UploadFailure failureHandler()
    {
        return [this] { ++failures; };
    }
};

// What one putFile reported.
struct PutRecord
{
    bool done = false;
    QiniuResponseInfo info;
    QJsonObject resp;
    QList<float> progress;
};

// Rises strictly, stays at or below 0.95 until a last 1.
bool isSoundProgress(const QList<float> &progress)
{
    if (progress.isEmpty() || progress.last() != 1.0f)
        return false;
    for (qsizetype i = 0; i + 1 < progress.size(); ++i) {
        if (progress[i] <= 0.0f || progress[i] > 0.95f)
            return false;
        if (i > 0 && progress[i] <= progress[i - 1])
            return false;
    }
    return true;
}

QVariantMap fileEntry(const QString &path, const QString &key)
{
    return {{QStringLiteral("filePath"), path}, {QStringLiteral("fileKey"), key}};
}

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

} // namespace

class TestUpload : public QObject
{
    Q_OBJECT

private:
    DevBucketProcess m_bucket;
    QTemporaryDir m_files;
    QNetworkAccessManager m_network;

    QString hostPort(const char *name) const
    {
        return QStringLiteral("%1:%2").arg(QLatin1String(name)).arg(m_bucket.port());
    }

    // Main host 127.0.0.1, backup host localhost: the log tells which one a request went to.
    HostModel loopbackRegion() const
    {
        return {QStringLiteral("loopback"), hostPort("127.0.0.1"), hostPort("localhost"), {}, {}};
    }

    QiniuConfig loopbackConfig() const
    {
        QiniuConfig config;
        config.zone = QiniuZone::fromHostModel(loopbackRegion());
        return config;
    }

    // A file of pseudo-random bytes (so that a misplaced block shows), returned with its bytes.
    QString makeFile(const QString &name, qint64 size, QByteArray *content = nullptr)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator random(quint32(size) ^ 0x5eed);
        for (char &byte : data)
            byte = char(random.generate() & 0xFF);
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != size)
            qFatal("cannot write the fixture %s", qPrintable(path));
        if (content)
            *content = data;
        return path;
    }

    std::optional<QByteArray> download(const QString &key)
    {
        QNetworkReply *reply = m_network.get(QNetworkRequest(QUrl(m_bucket.downloadBase() + key)));
        const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, kWaitMs);
        reply->deleteLater();
        if (!finished || reply->error() != QNetworkReply::NoError)
            return std::nullopt;
        return reply->readAll();
    }

    PutRecord put(const QString &path, const QString &key, const QString &token)
    {
        QiniuStorageClient client(loopbackConfig());
        PutRecord record;
        QiniuUploadOptions options;
        options.progressHandler = [&record](const QString &, float percent) {
            record.progress.append(percent);
        };
        client.putFile(
            path, key, token, options,
            [&record](const QiniuResponseInfo &info, const QString &, const QJsonObject &resp) {
                record.done = true;
                record.info = info;
                record.resp = resp;
            });
        (void)QTest::qWaitFor([&record] { return record.done; }, kWaitMs);
        return record;
    }

    // Waits until every logged request has its answer (or its dropped connection).
    QJsonArray settledLog(qsizetype atLeast)
    {
        QJsonArray log;
        (void)QTest::qWaitFor(
            [&] {
                log = m_bucket.requestLog();
                return log.size() >= atLeast &&
                       !field(log, QStringLiteral("status")).contains(QString());
            },
            kWaitMs);
        return log;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));
        g_previousHandler = qInstallMessageHandler(captureUploadLog);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init()
    {
        QVERIFY(m_bucket.resetAdmin());
        g_uploadLog.clear();
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setIsCancelUpload(false);
        state.setUploadToken(m_bucket.uploadToken());
    }

    // Runs first: no region has been chosen in this process yet.
    void uploadWithoutRegionFailsEachFile()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        QVERIFY2(!state.hostModel(), "this test must run before any region is chosen");
        const QString path = makeFile(QStringLiteral("small.bin"), 100);

        for (const bool emptyHostRow : {false, true}) {
            if (emptyHostRow)
                state.setHostModel(HostModel{QStringLiteral("empty"), {}, {}, {}, {}});
            BatchRecord batch;
            state.uploadFiles({fileEntry(path, QStringLiteral("t/a.ipa")),
                               fileEntry(path, QStringLiteral("t/b"))},
                              batch.progressHandler(), batch.completeHandler(),
                              batch.failureHandler());
            QTRY_COMPARE_WITH_TIMEOUT(batch.failures, 2, kWaitMs);
            QVERIFY(batch.completions.isEmpty());
            QVERIFY(batch.progress.isEmpty());
        }
        QVERIFY(m_bucket.requestLog().isEmpty());
    }

    void regionRows()
    {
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
        QCOMPARE(zone.up.baseUrl, QUrl(QStringLiteral("http://up-z1.qiniup.com")));
        QCOMPARE(zone.upBackup.baseUrl, QUrl(QStringLiteral("http://up-z1.qbox.me")));
        QCOMPARE(zone.up.ips, ips);
        QCOMPARE(zone.upBackup.ips, ips);
    }

    void retryClassification_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("retry");
        QTest::newRow("no answer") << QiniuResponseInfo::kNetworkError << true;
        for (const int status : {500, 502, 503, 504, 599})
            QTest::addRow("%d", status) << status << true;
        for (const int status :
             {501, 509, 573, 579, 608, 612, 614, 616, 618, 630, 631, 632, 640, 701})
            QTest::addRow("final %d", status) << status << false;
        for (const int status : {200, 400, 401, 403, 404, 406, 413, 419})
            QTest::addRow("%d", status) << status << false;
        QTest::newRow("cancelled") << QiniuResponseInfo::kCancelled << false;
    }

    void retryClassification()
    {
        QFETCH(int, status);
        QFETCH(bool, retry);
        QCOMPARE(qiniuShouldRetry(status), retry);
    }

    void helperIsOneInstance()
    {
        static_assert(!std::is_copy_constructible_v<QiNiuUploadHelper>);
        static_assert(!std::is_copy_assignable_v<QiNiuUploadHelper>);
        static_assert(!std::is_default_constructible_v<QiNiuUploadHelper>);
        QCOMPARE(&QiNiuUploadHelper::sharedInstance(), &QiNiuUploadHelper::sharedInstance());
    }

    void formOrBlockAtTheEdge_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("blockPaths"); // empty: one form request
        QTest::newRow("empty file") << qint64(0) << QStringList{};
        QTest::newRow("exactly 4 MiB") << 4 * kMiB << QStringList{};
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

        const PutRecord record = put(path, key, m_bucket.uploadToken());
        QVERIFY(record.done);
        QVERIFY2(record.info.isOk(), qPrintable(record.info.toString()));
        QCOMPARE(record.resp.value(QStringLiteral("key")).toString(), key);
        QCOMPARE(record.resp.value(QStringLiteral("hash")).toString(), etagOfData(data));
        QVERIFY2(isSoundProgress(record.progress), qPrintable(QDebug::toString(record.progress)));

        const QJsonArray log = settledLog(1);
        const QStringList routes = field(log, QStringLiteral("route"));
        if (blockPaths.isEmpty()) {
            QCOMPARE(routes, QStringList{QStringLiteral("form")});
        } else {
            QStringList sent = field(log, QStringLiteral("path"), QStringLiteral("mkblk"));
            sent.sort();
            QCOMPARE(sent, blockPaths);
            QCOMPARE(routes.size(), blockPaths.size() + 1);
            QCOMPARE(routes.last(), QStringLiteral("mkfile"));
            const QString encodedKey =
                Base64Codec::urlSafeStringFromData(key.toUtf8(), Base64Codec::Padding::Keep);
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
        QTest::addColumn<QList<int>>("faults"); // statuses of the route's first requests
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("hosts"); // of the route's requests, in order
        QTest::addColumn<QStringList>("statuses");
        const QString a = QStringLiteral("127.0.0.1");
        const QString b = QStringLiteral("localhost");
        QTest::newRow("form 503") << "form" << qint64(1000) << QList<int>{503} << true
                                  << QStringList{a, b} << QStringList{"503", "200"};
        QTest::newRow("form 599 twice") << "form" << qint64(1000) << QList<int>{599, 599} << true
                                        << QStringList{a, b, a} << QStringList{"599", "599", "200"};
        QTest::newRow("mkfile 503") << "mkfile" << 9 * kMiB << QList<int>{503} << true
                                    << QStringList{a, b} << QStringList{"503", "200"};
        QTest::newRow("attempts run out")
            << "form" << qint64(1000) << QList<int>{503, 503, 503, 503} << false
            << QStringList{a, b, a, b} << QStringList{"503", "503", "503", "503"};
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
            QVERIFY(m_bucket.setFault(route, int(i + 1), faults[i]));
        QByteArray data;
        const QString path = makeFile(QStringLiteral("retry.bin"), size, &data);
        const QString key = QStringLiteral("retry/") + QLatin1String(QTest::currentDataTag());

        const PutRecord record = put(path, key, m_bucket.uploadToken());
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
        const int nth = route == QLatin1String("mkblk") ? 2 : 1;
        QVERIFY(m_bucket.setDropFault(route, nth));
        QByteArray data;
        const QString path = makeFile(QStringLiteral("drop.bin"), size, &data);
        const QString key = QStringLiteral("drop/") + route;

        const PutRecord record = put(path, key, m_bucket.uploadToken());
        QVERIFY2(record.info.isOk(), qPrintable(record.info.toString()));
        QCOMPARE(record.resp.value(QStringLiteral("hash")).toString(), etagOfData(data));
        const QStringList statuses = field(settledLog(1), QStringLiteral("status"), route);
        QCOMPARE(statuses.count(QStringLiteral("0")), 1);
        QCOMPARE(download(key), std::optional<QByteArray>(data));
    }

    void threeFilesArriveOnce()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        const QString path = makeFile(QStringLiteral("three.bin"), 2000);
        BatchRecord batch;
        state.startUploadFiles({fileEntry(path, QStringLiteral("1700000000/app.ipa")),
                                fileEntry(path, QStringLiteral("1700000000/sub/index.html")),
                                fileEntry(path, QStringLiteral("plain-key"))},
                               batch.progressHandler(), batch.completeHandler(),
                               batch.failureHandler());
        QTRY_COMPARE_WITH_TIMEOUT(batch.completions.size(), 1, kWaitMs);
        QStringList results = batch.completions.first();
        results.sort();
        QCOMPARE(results, (QStringList{"1700000000", "1700000000", "plain-key"}));
        QCOMPARE(batch.failures, 0);
        QVERIFY(isSoundProgress(batch.progress));

        // One pair of log lines per file, none of them carrying the token.
        QCOMPARE(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 3);
        QCOMPARE(countStartingWith(g_uploadLog, QStringLiteral("resp ===== ")), 3);
        for (const QString &line : std::as_const(g_uploadLog))
            QVERIFY(!line.contains(state.uploadToken()));

        // A stop after everything arrived changes nothing.
        state.setIsCancelUpload(true);
        QTest::qWait(300);
        QCOMPARE(batch.completions.size(), 1);
        QCOMPARE(batch.failures, 0);
    }

    void absentHandlersAreNotCalled()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        const QString path = makeFile(QStringLiteral("quiet.bin"), 2000);
        state.startUploadFiles({fileEntry(path, QStringLiteral("q/app.ipa"))}, {}, {}, {});
        state.setUploadToken(QString());
        state.startUploadFiles({fileEntry(path, QStringLiteral("q/app.ipa"))}, {}, {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 2,
                                  kWaitMs);
        QCOMPARE(download(QStringLiteral("q/app.ipa")).has_value(), true);
    }

    void emptyListReportsNothing()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        BatchRecord batch;
        state.uploadFiles({}, batch.progressHandler(), batch.completeHandler(),
                          batch.failureHandler());
        QTest::qWait(200);
        QCOMPARE(batch.failures, 0);
        QVERIFY(batch.completions.isEmpty());
        QVERIFY(m_bucket.requestLog().isEmpty());
    }

    void refusedTokens_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::addColumn<int>("requests");
        QTest::newRow("empty: refused before sending") << true << 0;
        QTest::newRow("wrong signature: rejected by the bucket") << false << 3;
    }

    void refusedTokens()
    {
        QFETCH(bool, emptyToken);
        QFETCH(int, requests);
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        QiniuPutPolicy policy;
        policy.scope = m_bucket.bucket();
        policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
        state.setUploadToken(
            emptyToken ? QString()
                       : makeUploadToken(m_bucket.accessKey(), "not the secret", policy.toJson()));
        const QString path = makeFile(QStringLiteral("refused.bin"), 100);
        BatchRecord batch;
        state.uploadFiles({fileEntry(path, QStringLiteral("r/app.ipa")),
                           fileEntry(path, QStringLiteral("r/a.png")),
                           fileEntry(path, QStringLiteral("r/b.png"))},
                          batch.progressHandler(), batch.completeHandler(), batch.failureHandler());
        QTRY_COMPARE_WITH_TIMEOUT(batch.failures, 3, kWaitMs);
        const QJsonArray log = settledLog(requests);
        QCOMPARE(log.size(), requests);
        QCOMPARE(field(log, QStringLiteral("status")).count(QStringLiteral("401")), requests);
        QVERIFY(batch.completions.isEmpty());
    }

    void oneOfThreeRejected()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        QVERIFY(m_bucket.setFault(QStringLiteral("form"), 2, 403));
        const QString path = makeFile(QStringLiteral("one-of-three.bin"), 3000);
        const QStringList keys{"t3/app.ipa", "t3/index.html", "t3/icon.png"};
        BatchRecord batch;
        state.uploadFiles(
            {fileEntry(path, keys[0]), fileEntry(path, keys[1]), fileEntry(path, keys[2])},
            batch.progressHandler(), batch.completeHandler(), batch.failureHandler());
        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 3,
                                  kWaitMs);
        QTest::qWait(100);
        QCOMPARE(batch.failures, 1);
        QVERIFY(batch.completions.isEmpty());
        int stored = 0;
        for (const QString &key : keys)
            stored += download(key).has_value() ? 1 : 0;
        QCOMPARE(stored, 2);
    }

    void packageProgressOnly_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("reported");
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
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        const QString path = makeFile(QStringLiteral("progress.bin"), 5 * kMiB);
        BatchRecord batch;
        state.uploadFiles({fileEntry(path, key)}, batch.progressHandler(), batch.completeHandler(),
                          batch.failureHandler());
        QTRY_COMPARE_WITH_TIMEOUT(batch.completions.size(), 1, kWaitMs);
        if (reported)
            QVERIFY2(isSoundProgress(batch.progress), qPrintable(QDebug::toString(batch.progress)));
        else
            QVERIFY(batch.progress.isEmpty());
    }

    void stopWhileSending()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        QVERIFY(m_bucket.setShaping(0, 4000)); // 0.5 MB/s: 9 MiB would take many seconds
        const QString path = makeFile(QStringLiteral("stop.bin"), 9 * kMiB);
        BatchRecord batch;
        state.uploadFiles(
            {fileEntry(path, QStringLiteral("s/app.ipa"))},
            [&](float percent) {
                batch.progress.append(percent);
                state.setIsCancelUpload(true); // the user presses stop
            },
            batch.completeHandler(), batch.failureHandler());
        QTRY_VERIFY_WITH_TIMEOUT(batch.failures >= 2, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 1,
                                  kWaitMs);
        QTest::qWait(200);
        QVERIFY(batch.completions.isEmpty());
        QVERIFY(!field(m_bucket.requestLog(), QStringLiteral("route"))
                     .contains(QStringLiteral("mkfile")));
        QVERIFY(!download(QStringLiteral("s/app.ipa")).has_value());
    }

    // A slow file of an earlier batch fails after a later batch began: the later batch neither
    // counts it nor hears of its failure.
    void earlierBatchNeverReportsIntoLater()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        state.setHostModel(loopbackRegion());
        QVERIFY(m_bucket.setShaping(0, 40000));
        QVERIFY(m_bucket.setFault(QStringLiteral("mkfile"), 1, 400));
        const QString slow = makeFile(QStringLiteral("slow.bin"), 9 * kMiB);
        const QString quick = makeFile(QStringLiteral("quick.bin"), 1000);

        BatchRecord earlier;
        state.uploadFiles({fileEntry(slow, QStringLiteral("b1/app.ipa"))},
                          earlier.progressHandler(), earlier.completeHandler(),
                          earlier.failureHandler());
        BatchRecord later;
        state.uploadFiles({fileEntry(quick, QStringLiteral("b2/index.html"))},
                          later.progressHandler(), later.completeHandler(), later.failureHandler());

        QTRY_COMPARE_WITH_TIMEOUT(countStartingWith(g_uploadLog, QStringLiteral("info ===== ")), 2,
                                  kWaitMs);
        QTest::qWait(100);
        QCOMPARE(field(m_bucket.requestLog(), QStringLiteral("status"), QStringLiteral("mkfile")),
                 QStringList{QStringLiteral("400")});
        QCOMPARE(later.completions, QList<QStringList>{QStringList{QStringLiteral("b2")}});
        QCOMPARE(later.failures, 0);
        QVERIFY(later.progress.isEmpty());
        QCOMPARE(earlier.failures, 0);
        QVERIFY(earlier.completions.isEmpty());
    }

    // The region is read when a file's upload is set up: a change applies to the next batch.
    void regionChosenDuringBatchAppliesToNextBatch()
    {
        TSVQiniuManager &state = TSVQiniuManager::shareManager();
        const HostModel first{QStringLiteral("first"), hostPort("127.0.0.1"), {}, {}, {}};
        const HostModel second{QStringLiteral("second"), hostPort("localhost"), {}, {}, {}};
        const QString path = makeFile(QStringLiteral("region.bin"), 5 * kMiB);

        state.setHostModel(first);
        BatchRecord running;
        state.uploadFiles({fileEntry(path, QStringLiteral("g1/app.ipa")),
                           fileEntry(path, QStringLiteral("g1/index.html"))},
                          running.progressHandler(), running.completeHandler(),
                          running.failureHandler());
        state.setHostModel(second);
        QTRY_COMPARE_WITH_TIMEOUT(running.completions.size(), 1, kWaitMs);
        QStringList hosts = field(settledLog(1), QStringLiteral("host"));
        hosts.removeDuplicates();
        QCOMPARE(hosts, QStringList{hostPort("127.0.0.1")});

        QVERIFY(m_bucket.resetAdmin());
        BatchRecord next;
        state.uploadFiles({fileEntry(path, QStringLiteral("g2/app.ipa"))}, next.progressHandler(),
                          next.completeHandler(), next.failureHandler());
        QTRY_COMPARE_WITH_TIMEOUT(next.completions.size(), 1, kWaitMs);
        hosts = field(settledLog(1), QStringLiteral("host"));
        hosts.removeDuplicates();
        QCOMPARE(hosts, QStringList{hostPort("localhost")});
    }
};

QTEST_GUILESS_MAIN(TestUpload)
#include "tst_upload.moc"
