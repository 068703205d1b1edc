// The program itself: its settings file and options, the lifetime of upload contexts, and
// a server that goes when its test process goes.

#include "TestDevBucketAdmin.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QHttpMultiPart>
#include <QProcess>
#include <QTemporaryFile>
#include <QUrl>

namespace {

// A process that is gone, or a zombie nobody has reaped yet.
bool processIsGone(qint64 pid)
{
    // If the stat file cannot be opened, the process is treated as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name sits in parentheses and may itself contain ')' or spaces, so the search
    // starts from the last ')'. The state letter is two characters past it, after the space: in
    // "42 (a b) Z 1", close + 2 lands on 'Z'.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

} // namespace

// Starts a second server whose account, bucket and date check all come from a settings file, then
// checks that the file's account owns the bucket.
void TestDevBucketAdmin::settingsFile()
{
    QTemporaryFile settings;
    QVERIFY(settings.open());
    settings.write(R"json({"accounts": [{"accessKey": "AK_FILE", "secretKey": "SK_FILE"}],
                        "buckets": [{"name": "file-bucket", "accessKey": "AK_FILE"}],
                        "checkRequestDate": false})json");
    // Flushed so that the child process reads the written JSON rather than an empty file.
    settings.flush();
    DevBucketProcess other;
    QVERIFY2(other.start({QStringLiteral("--config"), settings.fileName()}),
             qPrintable(other.errorString()));

    QNetworkAccessManager network;
    const auto put = [&](const QString &token) {
        // A multipart form with a "token" part and a "file" part holding one byte. Each part gets
        // a filename.
        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto &[name, value] : {std::pair{QByteArray("token"), token.toUtf8()},
                                          std::pair{QByteArray("file"), QByteArray("x")}}) {
            QHttpPart part;
            part.setRawHeader("Content-Disposition",
                              "form-data; name=\"" + name + "\"; filename=\"x\"");
            part.setBody(value);
            form->append(part);
        }
        QNetworkReply *reply =
            network.post(QNetworkRequest(QUrl(other.baseUrl() + QStringLiteral("/"))), form);
        // The form gets the reply as its parent, so it lives as long as the request needs it and
        // is deleted with the reply.
        form->setParent(reply);
        return wait(reply).status;
    };
    const QByteArray policy = policyFor(QStringLiteral("file-bucket")).toJson();
    QCOMPARE(put(makeUploadToken(QStringLiteral("AK_FILE"), "SK_FILE", policy)), 200);
    // The bucket belongs to the file's account, not to the one on the command line.
    QCOMPARE(put(makeUploadToken(other.accessKey(), other.secretKey(), policy)), 631);

    // With the date check off, a management call signed an hour ago is still fine.
    const QByteArray path = "/list?bucket=file-bucket";
    // One hour in the past, in the compact UTC form the date header uses. The server would refuse
    // this date if the check were on.
    const QByteArray date = QDateTime::currentDateTimeUtc()
                                .addSecs(-3600)
                                .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                .toLatin1();
    // The signed host must match what the request actually sends, the loopback address with the
    // server's port.
    const QByteArray host = "127.0.0.1:" + QByteArray::number(other.port());
    QNetworkRequest request(QUrl(other.baseUrl() + QString::fromLatin1(path)));
    request.setRawHeader("X-Qiniu-Date", date);
    // The signature covers the method, the path with its query, the host and the date header, with
    // no body.
    request.setRawHeader("Authorization",
                         signQiniuV2(QStringLiteral("AK_FILE"), "SK_FILE", "GET", path, host, {},
                                     {{"X-Qiniu-Date", date}}, {}));
    const HttpReply listed = wait(network.get(request));
    QCOMPARE(listed.status, 200);
    // Only the first put succeeded, so the listing holds exactly its one object.
    QCOMPARE(listed.object().value(QStringLiteral("items")).toArray().size(), 1);
}

void TestDevBucketAdmin::contextLifetime_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings"); // a settings file, when not empty
    QTest::addColumn<qint64>("lifetime");

    // 7 * 24 * 3600 = 604800 seconds.
    QTest::newRow("default: seven days") << QStringList() << QByteArray() << qint64(7 * 24 * 3600);
    QTest::newRow("an hour") << QStringList{u"--context-lifetime-s"_qs, u"3600"_qs} << QByteArray()
                             << qint64(3600);
    QTest::newRow("none") << QStringList{u"--context-lifetime-s"_qs, u"0"_qs} << QByteArray()
                          << qint64(0);
    // The lifetime is set to zero through the file alone, with no command-line flag.
    QTest::newRow("none, from the settings file")
        << QStringList() << QByteArray(R"({"contextLifetimeSeconds": 0})") << qint64(0);
}

void TestDevBucketAdmin::contextLifetime()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(qint64, lifetime);

    QTemporaryFile file;
    if (!settings.isEmpty()) {
        QVERIFY(file.open());
        file.write(settings);
        file.flush();
        // The settings file is passed only when a row supplies one, so the other rows show the
        // command-line option and the default.
        arguments += {QStringLiteral("--config"), file.fileName()};
    }
    DevBucketProcess other;
    QVERIFY2(other.start(arguments), qPrintable(other.errorString()));
    QNetworkAccessManager network;
    const QString token = other.uploadToken();
    const auto post = [&](const QString &path, const QByteArray &body,
                          const QByteArray &verb = "POST") {
        QNetworkRequest request(QUrl(other.baseUrl() + path));
        for (const auto &[name, value] : upToken(token))
            request.setRawHeader(name, value);
        return wait(network.sendCustomRequest(request, verb, body));
    };

    // before and after bracket the request, so expired_at must fall in [before + lifetime, after +
    // lifetime]. With lifetime 3600, before 1000 and after 1001, it must be 4600 or 4601.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const HttpReply block = post(QStringLiteral("/mkblk/4"), "data");
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(block.status, 200);
    const qint64 expiredAt = block.object().value(u"expired_at"_qs).toInteger();
    QVERIFY2(expiredAt >= before + lifetime && expiredAt <= after + lifetime,
             qPrintable(QString::number(expiredAt - before)));
    const QString ctx = block.object().value(u"ctx"_qs).toString();
    const QString objectPath = QStringLiteral("/buckets/%1/objects/%2/uploads")
                                   .arg(other.bucket(), encoded(u"lifetime.bin"_qs));
    const HttpReply init = post(objectPath, {});
    QCOMPARE(init.status, 200);
    const qint64 expireAt = init.object().value(u"expireAt"_qs).toInteger();
    // The upper bound reads the clock again because init came after the mkblk request.
    QVERIFY(expireAt >= before + lifetime &&
            expireAt <= QDateTime::currentSecsSinceEpoch() + lifetime);

    // An expired ctx is refused at bput and mkfile; an expired upload takes no part.
    const bool expired = lifetime == 0;
    // With a lifetime of 0, the ctx has already expired by the time it reaches mkfile.
    QCOMPARE(
        post(QStringLiteral("/mkfile/4/key/") + encoded(u"lifetime.bin"_qs), ctx.toLatin1()).status,
        expired ? 701 : 200);
    // Only the ctx of this block is used, continued by bput at offset 4, just past "data".
    const HttpReply second = post(QStringLiteral("/mkblk/8"), "data");
    QCOMPARE(
        post(QStringLiteral("/bput/%1/4").arg(second.object().value(u"ctx"_qs).toString()), "more")
            .status,
        expired ? 701 : 200);
    const QString uploadId = init.object().value(u"uploadId"_qs).toString();
    // A part sent with PUT through post's verb parameter. Once expired, the upload answers like an
    // unknown one.
    QCOMPARE(post(objectPath + QStringLiteral("/%1/1").arg(uploadId), "part", "PUT").status,
             expired ? 612 : 200);
}

void TestDevBucketAdmin::badOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown fault action")
        << QStringList{u"--fault"_qs, u"mkfile:1:drop-replies"_qs};
    QTest::newRow("unknown shaping mode") << QStringList{u"--shaping"_qs, u"both"_qs};
    QTest::newRow("negative lifetime") << QStringList{u"--context-lifetime-s"_qs, u"-1"_qs};
    QTest::newRow("lifetime not a number") << QStringList{u"--context-lifetime-s"_qs, u"soon"_qs};
}

// Each row holds one bad option, and start must report failure rather than run a server.
void TestDevBucketAdmin::badOptionsAreRefused()
{
    QFETCH(QStringList, arguments);
    DevBucketProcess refused;
    QVERIFY(!refused.start(arguments));
}

// Linux only. Runs this test binary with --hold-devbucket, which must print the server's pid on a
// line and then keep running.
void TestDevBucketAdmin::serverDiesWithTheTestProcess()
{
#ifndef Q_OS_LINUX
    QSKIP("the server follows its parent on Linux only");
#else
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-devbucket")});
    QVERIFY(holder.waitForStarted());
    QDeadlineTimer deadline(60000);
    // Polls once a second for up to 60 seconds, and stops early if the holder exits without
    // printing.
    while (!holder.canReadLine() && holder.state() == QProcess::Running && !deadline.hasExpired())
        holder.waitForReadyRead(1000);
    const qint64 server = holder.readLine().trimmed().toLongLong();
    // toLongLong gives 0 for an unreadable line, which fails here.
    QVERIFY(server > 0);
    QVERIFY(!processIsGone(server));
    holder.kill(); // no chance to stop the server itself
    QVERIFY(holder.waitForFinished());
    // On Unix, kill sends SIGKILL, so the server has to go on its own. It may stay a zombie until
    // reaped, which processIsGone counts as gone.
    QTRY_VERIFY_WITH_TIMEOUT(processIsGone(server), 30000);
#endif
}
