// Block uploads that resume from their checkpoints, and make-file replies that get lost, against
// the real local bucket on loopback.
#include "IsolatedHome.h"
#include "PutFile.h"
#include "TestStack.h"

#include "protocol/QiniuEtag.h"
#include "upload/QiniuStorageClient.h"
#include "upload/UploadBatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Blocks are 4 MiB, so file sizes give block counts: 64 MiB is 16 blocks, and 5 * kBlock + 1000 is
// 6 blocks, five full ones and one of 1000 bytes.
constexpr qint64 kBlock = 4 * kMiB;
constexpr int kWaitMs = 180'000; // generous: sanitizer builds on a busy machine

// Builds the same bytes for the same seed, so a fixture can be rebuilt and compared exactly
// against what the bucket returns.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    // fillRange writes whole 32-bit words, size / 4 of them; for size 10 that is 2 words, covering
    // bytes 0 to 7.
    random.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    // The tail starts at size rounded down to a multiple of 4: for size 10 the loop fills bytes 8
    // and 9 one at a time.
    for (qint64 i = size / 4 * 4; i < size; ++i)
        data[i] = char(random.generate());
    return data;
}

// What one batch reported about its package.
struct BatchRecord
{
    // Every progress report of the batch, in the order it was emitted.
    QList<UploadProgress> progress;
    // How many times the batch emitted finished; the test waits for finished plus failures to
    // reach 1, then demands that this is 1.
    int finished = 0;
    // The reason from each fileFailed signal.
    QList<UploadFailureReason> failures;
};

// The package's bytes: always of `size`, rising strictly, at or below 95 % until a last `size`,
// and `resumed` of them counted as resumed from the first report on.
bool isSoundResumedProgress(const QList<UploadProgress> &progress, qint64 size, qint64 resumed)
{
    // An empty list fails. The first report must already equal `resumed`: with 3 recorded 4 MiB
    // blocks the first bytesSent must be 12582912, and the last must be the whole size, 67108864
    // for 64 MiB.
    if (progress.isEmpty() || progress.last().bytesSent != size ||
        progress.first().bytesSent != resumed)
        return false;
    for (qsizetype i = 0; i < progress.size(); ++i) {
        const UploadProgress &value = progress[i];
        if (value.totalBytes != size || value.resumedBytes != resumed)
            return false;
        // Every report but the last must stay at or below 95 %: for 64 MiB, any earlier report
        // above 63753420.8 bytes fails the check.
        if (i + 1 < progress.size() && double(value.bytesSent) > 0.95 * double(size))
            return false;
        // Strictly rising, so a repeated report with the same bytesSent also fails.
        if (i > 0 && value.bytesSent <= progress[i - 1].bytesSent)
            return false;
    }
    return true;
}

// Formats each report as "sent/total (resumed resumed)", such as "12582912/67108864 (12582912
// resumed)", separated by spaces, as the message of a failed progress check.
QString describe(const QList<UploadProgress> &progress)
{
    QStringList parts;
    for (const UploadProgress &value : progress)
        parts.append(QStringLiteral("%1/%2 (%3 resumed)")
                         .arg(value.bytesSent)
                         .arg(value.totalBytes)
                         .arg(value.resumedBytes));
    return parts.join(QLatin1Char(' '));
}

// The log entries of `route` from index `from` on, by status ("200", "701", "0", ...).
QStringList statuses(const QJsonArray &log, qsizetype from, const QString &route)
{
    QStringList values;
    // Starting at `from` skips the entries of earlier uploads; callers pass the size of a log
    // taken before the step they check.
    for (qsizetype i = from; i < log.size(); ++i) {
        // The status goes through QVariant, so a numeric 200 becomes the text "200" that the
        // expected lists hold.
        const QJsonObject entry = log.at(i).toObject();
        if (entry.value(QStringLiteral("route")).toString() == route)
            values.append(entry.value(QStringLiteral("status")).toVariant().toString());
    }
    return values;
}

// Returns true only when utimensat succeeds.
bool setModificationTime(const QString &path, const timespec &time)
{
    // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
    // set.
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    // AT_FDCWD resolves a relative path from the current directory, and flags 0 follow symbolic
    // links.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Returns nullopt when stat fails. Otherwise it returns st_mtim with its nanoseconds, so writing
// it back restores the exact time.
std::optional<timespec> modificationTime(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info.st_mtim;
}

// Keeps the permission bits together with setuid, setgid and sticky (07777). On a stat failure it
// returns -1, which never equals 0700 or 0600.
int modeOf(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace

// A Qt Test object. initTestCase runs once; then init, the test slot and cleanup run for each test
// and for each data row. One stack and its bucket serve every test except expiredBlocksGoAgain,
// and init resets that bucket and the checkpoint folder before each run.
class TestUploadResume : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase; m_stack.bucket() is the shared bucket that most tests upload
    // to and read logs from.
    TestStack m_stack{TestStack::Options{.service = false}};
    // Fixture files written by writeFile; a file name reused by a later row is overwritten.
    QTemporaryDir m_files;
    // init removes the folder, so each test begins with no checkpoints from a previous one.
    QTemporaryDir m_state; // the checkpoint folder goes inside: the client creates it

    // The folder every config() hands to the client, "uploads" inside m_state.
    QString checkpointFolder() const { return m_state.filePath(QStringLiteral("uploads")); }

    // Returns names only, not paths. QDir::Hidden also counts checkpoints whose names begin with a
    // dot.
    QStringList checkpointFiles() const
    {
        return QDir(checkpointFolder())
            .entryList({QStringLiteral("*.checkpoint")}, QDir::Files | QDir::Hidden);
    }

    // The block indexes recorded in the only checkpoint.
    QSet<int> recordedBlocks() const
    {
        const QStringList files = checkpointFiles();
        // Zero or several checkpoints yield an empty set, which makes the callers' isEmpty checks
        // fail.
        if (files.size() != 1)
            return {};
        QFile file(QDir(checkpointFolder()).filePath(files.first()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        QSet<int> blocks;
        // The last piece is skipped too. A file ending in a newline gives an empty last piece, and
        // a torn line without a newline is dropped the same way: "{}\n{block 0}\n{block 2}\n"
        // splits into 4 pieces, and i runs over 1 and 2, giving {0, 2}.
        for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
            // A line that is not valid JSON gives an empty object, which lacks "block" and so is
            // skipped.
            const QJsonObject line = QJsonDocument::fromJson(lines[i]).object();
            if (line.contains(QStringLiteral("block")))
                blocks.insert(line.value(QStringLiteral("block")).toInt());
        }
        return blocks;
    }

    // Static and bucket-parameterised, so expiredBlocksGoAgain can aim a config at the bucket it
    // starts itself. Both hosts reach the bucket's port on loopback, one by address and one by
    // name; the two remaining fields are left empty.
    static QiniuConfig configFor(const DevBucketProcess &bucket, const QString &folder)
    {
        const QString port = QString::number(bucket.port());
        QiniuConfig config;
        config.zone = QiniuZone::fromHostModel({QStringLiteral("loopback"),
                                                QStringLiteral("127.0.0.1:") + port,
                                                QStringLiteral("localhost:") + port,
                                                {},
                                                {}});
        config.checkpointFolder = folder;
        return config;
    }
    // The shared bucket with the test's checkpoint folder.
    QiniuConfig config() const { return configFor(m_stack.bucket(), checkpointFolder()); }

    // A failed open or a short write ends the whole run with qFatal, not just the current test.
    QString writeFile(const QString &name, const QByteArray &data)
    {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            qFatal("cannot write the fixture %s", qPrintable(path));
        return path;
    }

    // An upload of `path` stopped at about 40 %. One block at a time, so that the stop leaves
    // some accepted blocks and some missing ones.
    static bool interrupt(QiniuConfig config, const QString &path, const QString &key,
                          const QString &token)
    {
        // config is taken by value, so setting one block at a time changes only this upload, not
        // the caller's config.
        config.concurrentBlocks = 1;
        const PutRecord record = putFile(config, path, key, token, 0.4f);
        // The upload must both have ended and ended as cancelled, meaning it was stopped rather
        // than finished or failed.
        return record.done && record.info.isCancelled();
    }

private slots:
    // If either temporary folder or the stack cannot be set up, no test runs.
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        QVERIFY(m_state.isValid());
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    }

    // Runs after every test and every data row.
    void cleanup() { m_stack.keepLogsIfFailed(); }

    // QDir::removeRecursively also returns true when the folder does not exist, so the first test
    // passes this check.
    void init()
    {
        QVERIFY(m_stack.bucket().resetAdmin());
        QVERIFY(QDir(checkpointFolder()).removeRecursively());
    }

    // Stopped at about 40 %, the package goes up again under a new key with a new client: only
    // the blocks the checkpoint lacks are sent, and the object is the file.
    void resumeSendsOnlyMissingBlocks()
    {
        // 64 MiB gives 16 blocks, the 16 used in the checks below.
        const QByteArray data = randomBytes(64 * kMiB, 0x64);
        const QString path = writeFile(QStringLiteral("resume.ipa"), data);
        const QString token = m_stack.bucket().uploadToken();

        // The first upload, with the default four blocks at once, stopped from its progress.
        const PutRecord first =
            putFile(config(), path, QStringLiteral("1700000001/app.ipa"), token, 0.4f);
        // The upload must stop as cancelled, not finish, or there would be nothing to resume.
        QVERIFY2(first.info.isCancelled(), qPrintable(first.info.toString()));
        // Its size marks where the second upload's log entries begin.
        const QJsonArray firstLog = m_stack.bucket().settledRequestLog();
        const qsizetype firstAccepted =
            statuses(firstLog, 0, QStringLiteral("mkblk")).count(QStringLiteral("200"));

        const QStringList files = checkpointFiles();
        // Exactly one checkpoint: the one for this file.
        QCOMPARE(files.size(), 1);
        const QString checkpoint = QDir(checkpointFolder()).filePath(files.first());
        // The folder must be owner-only (0700) and the checkpoint owner read/write only (0600).
        QCOMPARE(modeOf(checkpointFolder()), 0700);
        QCOMPARE(modeOf(checkpoint), 0600);
        QFile file(checkpoint);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // No colon-separated part of the token may appear anywhere in the checkpoint text.
        for (const QString &part : token.split(QLatin1Char(':')))
            QVERIFY2(!text.contains(part.toUtf8()), "the checkpoint holds part of the token");
        const QSet<int> recorded = recordedBlocks();
        // Some blocks must be recorded, but not all 16, so the resume has blocks left to send.
        QVERIFY2(!recorded.isEmpty() && recorded.size() < 16, qPrintable(QString::fromUtf8(text)));
        // The checkpoint may not record more blocks than the bucket accepted with 200 in the first
        // run.
        QVERIFY(recorded.size() <= firstAccepted);

        // The second upload: a new run, a new key.
        const QString key = QStringLiteral("1700000002/app.ipa");
        BatchRecord record;
        {
            // The batch lives only inside this scope and is destroyed before record is checked.
            // Its lambdas capture record by reference, and record outlives them.
            UploadBatch batch(config(), token);
            QObject::connect(&batch, &UploadBatch::progress,
                             [&](const UploadProgress &value) { record.progress.append(value); });
            QObject::connect(&batch, &UploadBatch::finished, [&] { ++record.finished; });
            QObject::connect(&batch, &UploadBatch::fileFailed,
                             [&](const QString &, UploadFailureReason reason) {
                                 record.failures.append(reason);
                             });
            batch.start({{path, key}});
            // Waits, for at most kWaitMs, until the batch either finished or reported one failure.
            QTRY_COMPARE_WITH_TIMEOUT(record.finished + record.failures.size(), 1, kWaitMs);
        }
        QCOMPARE(record.finished, 1);
        // With 3 recorded blocks, resumed is 3 * 4194304 = 12582912 bytes.
        const qint64 resumed = recorded.size() * kBlock;
        QVERIFY2(isSoundResumedProgress(record.progress, data.size(), resumed),
                 qPrintable(describe(record.progress)));

        const QJsonArray log = m_stack.bucket().settledRequestLog();
        // Counts only the second run's block uploads, starting after the first run's entries.
        QStringList sent = statuses(log, firstLog.size(), QStringLiteral("mkblk"));
        // Only the missing blocks are sent: with 3 recorded, 13 mkblk requests, each answered 200.
        QCOMPARE(sent, QStringList(16 - recorded.size(), QStringLiteral("200")));
        QCOMPARE(statuses(log, firstLog.size(), QStringLiteral("mkfile")),
                 QStringList{QStringLiteral("200")});
        // The object under the new key must be byte-for-byte the file.
        QCOMPARE(m_stack.bucket().download(key), std::optional<QByteArray>(data));
        // The checkpoint is gone once the upload succeeds.
        QVERIFY(checkpointFiles().isEmpty());
    }

    // Any change of the file's identity between the two uploads: everything goes again, and the
    // object is the changed file.
    void changedFileStartsFresh_data()
    {
        // Which identity field the test changes: size, modification time, or one byte in the first
        // or last block.
        QTest::addColumn<QString>("change");
        QTest::newRow("size") << "size";
        QTest::newRow("modification time") << "mtime";
        QTest::newRow("first block") << "first";
        QTest::newRow("last block") << "last";
    }

    void changedFileStartsFresh()
    {
        QFETCH(QString, change);
        // Six equal blocks: shortened by a block, the first and last blocks stay the same.
        const QByteArray block = randomBytes(kBlock, 0xb10c);
        // 6 * 4 MiB = 24 MiB.
        QByteArray data = block.repeated(6);
        const QString path = writeFile(QStringLiteral("changed.apk"), data);
        const QString token = m_stack.bucket().uploadToken();
        // Leaves a checkpoint that would resume if the file were unchanged.
        QVERIFY(interrupt(config(), path, QStringLiteral("c1/app.apk"), token));
        const QSet<int> recorded = recordedBlocks();
        QVERIFY(!recorded.isEmpty());

        // Saved before any write, so the time can be put back afterwards.
        const std::optional<timespec> modified = modificationTime(path);
        QVERIFY(modified);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Chopping one block from both data and file leaves 5 blocks, whose first and last
            // blocks equal the old ones.
            if (change == QLatin1String("size")) {
                data.chop(kBlock);
                QVERIFY(file.resize(data.size()));
            } else if (change == QLatin1String("first") || change == QLatin1String("last")) {
                // Offset 100 lies in block 0, and size - 100 lies in block 5.
                const qint64 at = change == QLatin1String("first") ? 100 : data.size() - 100;
                // Flips every bit of one byte; the file write below mirrors the change in data.
                data[at] = char(~data[at]);
                QVERIFY(file.seek(at));
                QCOMPARE(file.write(data.mid(at, 1)), 1);
            }
        }
        // Every row writes back the saved time, so rows other than "mtime" differ only in size or
        // content. The "mtime" row changes no content and adds one second.
        timespec time = *modified;
        if (change == QLatin1String("mtime"))
            time.tv_sec += 1;
        QVERIFY(setModificationTime(path, time));

        const QJsonArray before = m_stack.bucket().settledRequestLog();
        const QString key = QStringLiteral("c2/app.apk");
        const PutRecord second = putFile(config(), path, key, token);
        QVERIFY2(second.info.isOk(), qPrintable(second.info.toString()));
        // -1 is what the tests expect when nothing is resumed, against recorded.size() * kBlock in
        // checkpointLeftBehind.
        QCOMPARE(second.resumed, qint64(-1));
        const QJsonArray log = m_stack.bucket().settledRequestLog();
        // Every block goes again: 6 requests, or 5 for the "size" row.
        QCOMPARE(statuses(log, before.size(), QStringLiteral("mkblk")),
                 QStringList(data.size() / kBlock, QStringLiteral("200")));
        QCOMPARE(m_stack.bucket().download(key), std::optional<QByteArray>(data));
        QVERIFY(checkpointFiles().isEmpty());
    }

    // Recorded blocks whose contexts expired, or would expire within the safety margin, are sent
    // again. (Wholly expired, the checkpoint is already swept away when the upload starts; within
    // the margin it stays and its blocks are passed over.)
    void expiredBlocksGoAgain_data()
    {
        // Extra arguments for this test's own bucket process.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("marginSeconds");
        QTest::addColumn<int>("laterSeconds"); // how much later the second upload starts
        // Here the bucket's contexts last 5 seconds, the margin is 0, and the client's clock runs
        // 6 seconds ahead, past the expiry.
        QTest::newRow("past the bucket's expiry")
            << QStringList{"--context-lifetime-s", "5"} << 0 << 6;
        // Here the clock is not moved, but the margin is 8 * 24 * 3600 = 691200 seconds.
        QTest::newRow("inside the safety margin") << QStringList{} << 8 * 24 * 3600 << 0;
    }

    void expiredBlocksGoAgain()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, marginSeconds);
        QFETCH(int, laterSeconds);
        // A separate bucket, so the start arguments do not touch the shared one; madeBucket keeps
        // it alive for the whole test.
        const auto madeBucket = m_stack.makeBucket();
        DevBucketProcess &bucket = *madeBucket;
        QVERIFY2(bucket.start(arguments), qPrintable(bucket.errorString()));
        QiniuConfig config = configFor(bucket, checkpointFolder());
        // Applied to both uploads; only the clock changes between them.
        config.contextMarginSeconds = marginSeconds;
        // 6 blocks, the count checked below.
        const QByteArray data = randomBytes(5 * kBlock + 1000, 0xe4);
        const QString path = writeFile(QStringLiteral("expired.ipa"), data);
        const QString token = bucket.uploadToken();
        QVERIFY(interrupt(config, path, QStringLiteral("e1/app.ipa"), token));
        QVERIFY(!recordedBlocks().isEmpty());
        // The client's clock moves on instead of the test waiting for the contexts to expire.
        config.clock = [laterSeconds] { return QDateTime::currentSecsSinceEpoch() + laterSeconds; };

        const QJsonArray before = bucket.settledRequestLog();
        const PutRecord second = putFile(config, path, QStringLiteral("e2/app.ipa"), token);
        QVERIFY2(second.info.isOk(), qPrintable(second.info.toString()));
        QCOMPARE(second.resumed, qint64(-1));
        const QJsonArray log = bucket.settledRequestLog();
        // All 6 blocks are sent again: none of the recorded ones is reused.
        QCOMPARE(statuses(log, before.size(), QStringLiteral("mkblk")),
                 QStringList(6, QStringLiteral("200")));
        QCOMPARE(statuses(log, before.size(), QStringLiteral("mkfile")),
                 QStringList{QStringLiteral("200")});
        QCOMPARE(bucket.download(QStringLiteral("e2/app.ipa")), std::optional<QByteArray>(data));
    }

    // make-file refused with 701: a resumed upload sends every block once more and arrives; a
    // fresh one has nothing to fall back on.
    void forgottenContexts_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("resumed upload: every block again") << true;
        QTest::newRow("fresh upload: refused") << false;
    }

    void forgottenContexts()
    {
        QFETCH(bool, resumed);
        // 6 blocks.
        const QByteArray data = randomBytes(5 * kBlock + 1000, 0x701);
        const QString path = writeFile(QStringLiteral("forgotten.ipa"), data);
        const QString token = m_stack.bucket().uploadToken();
        QSet<int> recorded;
        // Only the resumed row first leaves a checkpoint; the fresh row has an empty recorded set.
        if (resumed) {
            QVERIFY(interrupt(config(), path, QStringLiteral("f1/app.ipa"), token));
            recorded = recordedBlocks();
            QVERIFY(!recorded.isEmpty());
        }
        // this-> is needed because the local name config hides the member function.
        QiniuConfig config = this->config();
        config.downloadBase =
            QUrl(m_stack.bucket().downloadBase()); // the object is asked for first

        const QJsonArray before = m_stack.bucket().settledRequestLog();
        // setFault is called with the route, a count and a status; the log checks below expect one
        // 701 answer to make-file, then a 200.
        QVERIFY(m_stack.bucket().setFault(QStringLiteral("mkfile"), 1, 701));
        const QString key = QStringLiteral("f2/%1.ipa").arg(resumed ? "resumed" : "fresh");
        const PutRecord second = putFile(config, path, key, token);
        QCOMPARE(second.info.isOk(), resumed);
        const QJsonArray log = m_stack.bucket().settledRequestLog();
        // Resumed with 2 recorded blocks: 6 - 2 missing plus 6 sent again after the 701 gives 10.
        // Fresh: 6 - 0 + 0 = 6.
        const qsizetype blocks = 6 - recorded.size() + (resumed ? 6 : 0);
        QCOMPARE(statuses(log, before.size(), QStringLiteral("mkblk")),
                 QStringList(blocks, QStringLiteral("200")));
        if (resumed) {
            QCOMPARE(statuses(log, before.size(), QStringLiteral("mkfile")),
                     (QStringList{QStringLiteral("701"), QStringLiteral("200")}));
            // The hash the bucket returns must equal the etag computed locally from the bytes.
            QCOMPARE(second.resp.value(QStringLiteral("hash")).toString(), etagOfData(data));
            QCOMPARE(m_stack.bucket().download(key), std::optional<QByteArray>(data));
        } else {
            // The fresh upload surfaces the bucket's 701 as its own status code.
            QCOMPARE(second.info.statusCode, 701);
            QCOMPARE(statuses(log, before.size(), QStringLiteral("mkfile")),
                     QStringList{QStringLiteral("701")});
            // Nothing was stored under the fresh key.
            QVERIFY(!m_stack.bucket().download(key).has_value());
        }
        // Neither row leaves a checkpoint, not even the one that failed.
        QVERIFY(checkpointFiles().isEmpty());
    }

    // The bucket carries out the first make-file and loses its answer; the retry then finds the
    // contexts used up (or the key taken). The object the bucket holds decides.
    void lostMakeFileReply_data()
    {
        // Whether the client gets the bucket's download base, which lets it read back the object
        // after the lost reply.
        QTest::addColumn<bool>("withDownloadBase");
        QTest::addColumn<bool>("otherObject"); // of the same size, stored first; insert-only token
        QTest::addColumn<int>("status");
        // Expected statuses of make-file in the log; the first one, whose reply is dropped, is
        // expected as "0".
        QTest::addColumn<QStringList>("makeFiles");
        QTest::newRow("object is this file: published")
            << true << false << 200 << QStringList{"0", "701"};
        QTest::newRow("no download base: refused as before")
            << false << false << 701 << QStringList{"0", "701"};
        QTest::newRow("another object under the key: refused")
            << true << true << 614 << QStringList{"0", "614"};
    }

    void lostMakeFileReply()
    {
        QFETCH(bool, withDownloadBase);
        QFETCH(bool, otherObject);
        QFETCH(int, status);
        QFETCH(QStringList, makeFiles);
        // 3 blocks.
        const QByteArray data = randomBytes(2 * kBlock + 1000, 0x1057);
        const QString path = writeFile(QStringLiteral("lost.ipa"), data);
        // The data tag makes each row's key different, so rows never find each other's objects.
        const QString key = QStringLiteral("lost/%1.ipa").arg(QTest::currentDataTag());
        QString token = m_stack.bucket().uploadToken();
        std::optional<QByteArray> stored;
        // An object of the same size but with its first byte flipped is stored under the key
        // first. The upload after it then uses an insert-only token, scoped to the bucket and
        // valid for an hour.
        if (otherObject) {
            QByteArray other = data;
            other[0] = char(~other[0]);
            const QString otherPath = writeFile(QStringLiteral("other.ipa"), other);
            QVERIFY(putFile(config(), otherPath, key, token).info.isOk());
            stored = other;
            QiniuPutPolicy policy;
            policy.scope = m_stack.bucket().bucket();
            policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
            policy.insertOnly = true;
            token = m_stack.bucket().uploadToken(policy);
        }
        QiniuConfig config = this->config();
        if (withDownloadBase)
            config.downloadBase = QUrl(m_stack.bucket().downloadBase());

        const QJsonArray before = m_stack.bucket().settledRequestLog();
        // The bucket carries out the first make-file but drops its reply, as the comment above the
        // test says.
        QVERIFY(m_stack.bucket().setDropReplyFault(QStringLiteral("mkfile"), 1));
        const PutRecord record = putFile(config, path, key, token);
        // 200 only when the download base is known and the stored object is this file.
        QCOMPARE(record.info.statusCode, status);
        QCOMPARE(
            statuses(m_stack.bucket().settledRequestLog(), before.size(), QStringLiteral("mkfile")),
            makeFiles);
        if (status == 200) {
            // On success the reply is exactly the key and the etag of the data, with no other
            // fields.
            QCOMPARE(record.resp, (QJsonObject{{QStringLiteral("key"), key},
                                               {QStringLiteral("hash"), etagOfData(data)}}));
            // The final progress report must be 1.0 even though the first reply was lost.
            QCOMPARE(record.progress.last(), 1.0f);
            QVERIFY(checkpointFiles().isEmpty());
        } else {
            // A refused upload returns an empty reply.
            QVERIFY(record.resp.isEmpty());
        }
        // The other object must survive the insert-only refusal; in the remaining rows the object
        // is this file.
        QCOMPARE(m_stack.bucket().download(key),
                 otherObject ? stored : std::optional<QByteArray>(data));
    }

    // What another process may have left: a line torn by a kill is ignored; a checkpoint another
    // upload holds is left to it, and this upload goes without one.
    void checkpointLeftBehind_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("torn last line") << false;
        QTest::newRow("held by another upload") << true;
    }

    void checkpointLeftBehind()
    {
        QFETCH(bool, held);
        const QByteArray data = randomBytes(5 * kBlock + 1000, 0x7e);
        const QString path = writeFile(QStringLiteral("left.ipa"), data);
        const QString token = m_stack.bucket().uploadToken();
        QVERIFY(interrupt(config(), path, QStringLiteral("l1/app.ipa"), token));
        const QSet<int> recorded = recordedBlocks();
        QVERIFY(!recorded.isEmpty());
        // One checkpoint exists, because recordedBlocks returned a non-empty set.
        const QString checkpoint = QDir(checkpointFolder()).filePath(checkpointFiles().value(0));
        // O_APPEND makes the torn write land after the last whole line.
        const int fd = ::open(QFile::encodeName(checkpoint).constData(), O_RDWR | O_APPEND);
        QVERIFY(fd >= 0);
        // Closing the descriptor at scope exit also releases the lock, after every check has run.
        const auto closeLater = qScopeGuard([fd] { ::close(fd); });
        if (held) {
            // An exclusive, non-blocking lock, which must be granted right away, stands for
            // another upload holding the checkpoint.
            QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        } else {
            // An unfinished JSON line with no newline, which recordedBlocks also skips.
            const QByteArray torn = "{\"block\":5,\"ctx\":\"half";
            QCOMPARE(::write(fd, torn.constData(), size_t(torn.size())), ssize_t(torn.size()));
        }

        const QJsonArray before = m_stack.bucket().settledRequestLog();
        const QString key = QStringLiteral("l2/app.ipa");
        const PutRecord second = putFile(config(), path, key, token);
        QVERIFY2(second.info.isOk(), qPrintable(second.info.toString()));
        // Held: all 6 blocks go, since there is no checkpoint to use. Torn: only the blocks the
        // whole lines lack.
        QCOMPARE(
            statuses(m_stack.bucket().settledRequestLog(), before.size(), QStringLiteral("mkblk"))
                .size(),
            held ? 6 : 6 - recorded.size());
        // The torn line costs nothing: the resumed bytes equal the recorded blocks times 4 MiB.
        QCOMPARE(second.resumed, held ? qint64(-1) : qint64(recorded.size() * kBlock));
        QCOMPARE(m_stack.bucket().download(key), std::optional<QByteArray>(data));
        // A held checkpoint stays; the one this upload used is removed after success.
        QCOMPARE(QFileInfo::exists(checkpoint), held);
    }

    // A block upload starting clears away the checkpoints whose blocks all expired, unless
    // another upload holds them.
    void expiredCheckpointsAreSwept()
    {
        // init removed the folder, so it is made here with owner-only permissions, 0700.
        QVERIFY(QDir().mkpath(checkpointFolder()));
        QVERIFY(QFile::setPermissions(checkpointFolder(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Writes a "{}" header line and one block line with the given expiredAt.
        const auto write = [&](const QString &name, qint64 expiresAt) {
            const QString path = QDir(checkpointFolder()).filePath(name + ".checkpoint");
            QFile file(path);
            const QByteArray block = QStringLiteral("{\"block\":0,\"ctx\":\"c\",\"expiredAt\":%1}")
                                         .arg(expiresAt)
                                         .toUtf8();
            if (!file.open(QIODevice::WriteOnly) || file.write("{}\n" + block + '\n') <= 0)
                qFatal("cannot write %s", qPrintable(path));
            return path;
        };
        // Expired 10 seconds ago; live for another hour; held is expired too but locked below.
        const QString expired = write(QStringLiteral("expired"), now - 10);
        const QString live = write(QStringLiteral("live"), now + 3600);
        const QString held = write(QStringLiteral("held"), now - 10);
        // Opened only to lock it; nothing is written.
        const int fd = ::open(QFile::encodeName(held).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        const auto closeLater = qScopeGuard([fd] { ::close(fd); });
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);

        // kBlock + 1 bytes gives 2 blocks, so the client takes the block upload path.
        const QString path = writeFile(QStringLiteral("sweep.ipa"), randomBytes(kBlock + 1, 5));
        QVERIFY(putFile(config(), path, QStringLiteral("s/app.ipa"), m_stack.bucket().uploadToken())
                    .info.isOk());
        QVERIFY(!QFileInfo::exists(expired));
        QVERIFY(QFileInfo::exists(live));
        QVERIFY(QFileInfo::exists(held));
        // Only live and held are left; the new upload's own checkpoint is also gone after success.
        QCOMPARE(checkpointFiles().size(), 2);
    }

    // Without a checkpoint folder, or with one other users may enter, nothing is recorded
    // anywhere and an upload again sends every block.
    void noCheckpointsWithoutPrivateFolder_data()
    {
        QTest::addColumn<bool>("openFolder");
        QTest::newRow("no folder") << false;
        QTest::newRow("folder open to others") << true;
    }

    void noCheckpointsWithoutPrivateFolder()
    {
        QFETCH(bool, openFolder);
        QiniuConfig config = this->config();
        // The open folder is 0705: the owner may do everything, and others may read and enter.
        if (openFolder) {
            QVERIFY(QDir().mkpath(checkpointFolder()));
            QVERIFY(QFile::setPermissions(checkpointFolder(),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther));
        } else {
            // An empty checkpointFolder means no folder at all.
            config.checkpointFolder.clear();
        }
        const QByteArray data = randomBytes(5 * kBlock + 1000, 0x0);
        const QString path = writeFile(QStringLiteral("plain.ipa"), data);
        const QString token = m_stack.bucket().uploadToken();
        QVERIFY(interrupt(config, path, QStringLiteral("n1/app.ipa"), token));

        const QJsonArray before = m_stack.bucket().settledRequestLog();
        // The stopped upload really did send blocks before this one starts over.
        QVERIFY(!statuses(before, 0, QStringLiteral("mkblk")).isEmpty());
        const QString key = QStringLiteral("n2/app.ipa");
        const PutRecord second = putFile(config, path, key, token);
        QVERIFY2(second.info.isOk(), qPrintable(second.info.toString()));
        // Nothing resumed, in both rows.
        QCOMPARE(second.resumed, qint64(-1));
        QCOMPARE(
            statuses(m_stack.bucket().settledRequestLog(), before.size(), QStringLiteral("mkblk")),
            QStringList(6, QStringLiteral("200")));
        QCOMPARE(m_stack.bucket().download(key), std::optional<QByteArray>(data));

        // Nothing in the (isolated) home, where the run keeps its checkpoints, in the folder,
        // nor here.
        QStringList written;
        // Walks the whole home tree, hidden and system files included, for any file the uploads
        // may have written.
        QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            written.append(files.next());
        written += checkpointFiles();
        written += QDir::current().entryList({QStringLiteral("*.checkpoint")}, QDir::Files);
        QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char(' '))));
        // The open folder is neither removed nor recreated, and with no folder configured none
        // appears.
        QCOMPARE(QFileInfo::exists(checkpointFolder()), openFolder);
    }
};

int main(int argc, char *argv[])
{
    // Constructed before the application and kept alive through qExec; the last test searches
    // QDir::homePath(), which its comment calls the isolated home.
    const IsolatedHome home;
    QCoreApplication app(argc, argv);
    TestUploadResume test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_upload_resume.moc"
