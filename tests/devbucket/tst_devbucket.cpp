// The local bucket, run as the real program and talked to over loopback.

#include "DevBucketProcess.h"
#include "protocol/Base64Codec.h"
#include "protocol/Digest.h"
#include "protocol/QiniuAuth.h"
#include "protocol/QiniuEntry.h"
#include "protocol/QiniuEtag.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// 4 MiB, the block size of v1 uploads; v2 parts, block counts and range boundaries in these tests
// are sized by it.
constexpr int kBlock = 4 * 1024 * 1024;
// wait gives up after two minutes and reports TimeoutError for a reply still running.
constexpr int kReplyTimeoutMs = 120000;

// A snapshot of a finished reply; status stays 0 when no HTTP status came back, as when the server
// dropped the connection.
struct HttpReply
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    // Names are stored lower-cased, and header() lower-cases its argument, so lookups ignore case.
    QMap<QByteArray, QByteArray> headers; // lower-case names

    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
    // A body that is not a JSON object yields an empty object, so callers reading fields get
    // undefined values instead of a crash.
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
    QJsonArray array() const { return QJsonDocument::fromJson(body).array(); }
    // The server's error message, or an empty string when the body has no "error" field.
    QString error_text() const { return object().value(QStringLiteral("error")).toString(); }
};

// One field of a form; a null fileName makes it a plain field, an empty contentType sends no
// Content-Type for the part.
struct FormPart
{
    QByteArray name;
    QByteArray value;
    QByteArray fileName; // set for the file part
    QByteArray contentType;
};

// Pattern content: byte i is (7 i + 3) mod 256 ("f9m" in the protocol notes).
QByteArray pattern(int size)
{
    // Filled byte by byte: bytes 0, 1, 2 are 3, 10, 17; since 7 is odd the sequence repeats only
    // every 256 bytes, so a shifted or dropped chunk changes the content.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((7 * i + 3) & 0xFF);
    return data;
}

QiniuPutPolicy policyFor(const QString &scope)
{
    // The deadline is an hour from now, long enough for any test; tokenChecks edits it into the
    // past for the expired row.
    QiniuPutPolicy policy;
    policy.scope = scope;
    policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
    return policy;
}

QString encoded(const QString &text)
{
    // URL-safe Base64 with padding kept, the form keys and mkfile parameters take in paths.
    return Base64Codec::urlSafeStringFromData(text.toUtf8(), Base64Codec::Padding::Keep);
}

QString entry(const QString &bucket, const QString &key)
{
    // The bucket and key in the encoded form stat and delete paths expect.
    return QiniuEntry{bucket, key}.encoded();
}

QString blockChecksum(const QByteArray &data)
{
    // SHA-1 of the data in URL-safe Base64, the value mkblk and bput answer in their checksum
    // field for the block so far.
    return Base64Codec::urlSafeStringFromData(
        QCryptographicHash::hash(data, QCryptographicHash::Sha1), Base64Codec::Padding::Keep);
}

// Bytes to the server exactly as given, and whatever it answers until it closes.
QByteArray rawExchange(quint16 port, const QByteArray &request)
{
    // Plain TCP so the request reaches the server byte for byte, with no normalising, retrying or
    // added headers.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // An empty answer means the connection failed; callers comparing statuses then get 0.
    if (!socket.waitForConnected(10000))
        return {};
    socket.write(request);
    QByteArray answer;
    // Reads until the server closes or stays silent for 30 s; requests carry "Connection: close"
    // so the server's close ends the loop.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    // A last readAll picks up bytes that arrived together with the close.
    return answer + socket.readAll();
}

// A request whose body stops early: the client goes away mid-upload.
void sendAndVanish(quint16 port, const QByteArray &head, const QByteArray &partialBody)
{
    // Raw socket, so the test decides exactly where the body ends and no library sends the request
    // again.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.waitForConnected(10000));
    socket.write(head + partialBody);
    // All queued bytes must be written before the abort, or the server would see less than the
    // partial body given.
    while (socket.bytesToWrite() > 0)
        QVERIFY(socket.waitForBytesWritten(10000));
    // A reset rather than a close, so the server sees the client disappear mid-body.
    socket.abort();
}

// A multipart/form-data body; without the closing boundary when it is to be cut short.
QByteArray multipartBody(const QByteArray &boundary, const QList<FormPart> &parts,
                         bool complete = true)
{
    // Each part is a boundary line, its Content-Disposition, a blank line, the value and CRLF; the
    // part's contentType is not written into this raw body. With boundary "cut" and a token part
    // T, a complete body reads "--cut\r\n...name=\"token\"\r\n\r\nT\r\n--cut--\r\n".
    QByteArray body;
    for (const FormPart &part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + '"';
        if (!part.fileName.isNull())
            body += "; filename=\"" + part.fileName + '"';
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    // When cut short, chop(2) removes the CRLF after the last value, so the body ends inside the
    // last part with no boundary after it.
    if (complete)
        body += "--" + boundary + "--\r\n";
    else
        body.chop(2);
    return body;
}

int statusOf(const QByteArray &rawAnswer)
{
    // In "HTTP/1.1 612 No Such Entry" the three characters from index 9 are the code; an empty
    // answer gives 0.
    return rawAnswer.mid(9, 3).toInt();
}

QByteArray bodyOf(const QByteArray &rawAnswer)
{
    // The body starts after the first blank line, which ends the header block.
    return rawAnswer.mid(rawAnswer.indexOf("\r\n\r\n") + 4);
}

// Peak resident memory in KiB from VmHWM in /proc/<pid>/status; -1 when the file or the line is
// missing.
qint64 peakMemoryKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

// Every file below dir, hidden ones included, as paths relative to dir; a missing folder yields an
// empty list.
QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    return files;
}

// The inode numbers of the files under dir whose names end in suffix: a renamed file keeps its
// number, a copy gets another.
QSet<quint64> inodesUnder(const QString &dir, const QString &suffix)
{
    // Inode numbers let the tests tell a moved file from a copied one, which names alone cannot.
    QSet<quint64> inodes;
    for (const QString &file : filesUnder(dir)) {
        struct stat info
        {
        };
        // Files with other suffixes, and files whose stat fails, perhaps because they vanished
        // meanwhile, are left out.
        if (file.endsWith(suffix) &&
            ::stat(QFile::encodeName(dir + u'/' + file).constData(), &info) == 0)
            inodes.insert(static_cast<quint64>(info.st_ino));
    }
    return inodes;
}

// The 40 hex digits of the SHA-1 of the UTF-8 key, the stem the bucket folder names an object's
// files by.
QString nameOfKey(const QString &key)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// The sizes of the pieces an upload of size bytes is sent in: whole pieces of pieceSize, then
// the rest.
QList<int> pieceSizes(int size, int pieceSize)
{
    // Whole pieces, then the rest: 2 * kBlock + 1000 with kBlock pieces gives kBlock, kBlock,
    // 1000; 3 * kBlock + 7 with 5 MiB pieces gives 5 MiB, 5 MiB, 2 MiB + 7. A size of 0 gives no
    // pieces.
    QList<int> sizes;
    for (int offset = 0; offset < size; offset += pieceSize)
        sizes.append(std::min(pieceSize, size - offset));
    return sizes;
}

// A process that is gone, or a zombie nobody has reaped yet.
bool processIsGone(qint64 pid)
{
    // No /proc entry means the process no longer exists at all.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may itself hold spaces or brackets, so the last ')' marks
    // its end; the state letter follows one space later, and "Z" is a zombie.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// Run as "tst_devbucket --hold-devbucket": starts a devbucket, prints its process id and waits to
// be killed. A test kills this process and checks the server goes with it.
int holdDevBucket(int argc, char *argv[])
{
    // An application object of its own, since this mode runs instead of the test runner.
    QCoreApplication app(argc, argv);
    DevBucketProcess bucket;
    if (!bucket.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(bucket.errorString()));
        return 1;
    }
    // The server's process id goes to stdout, flushed at once, so the parent test can read it
    // while this process keeps running.
    std::printf("%lld\n", static_cast<long long>(bucket.processId()));
    std::fflush(stdout);
    // pause() sleeps until a signal arrives; the test ends this process with kill, so the function
    // never returns.
    for (;;)
        ::pause();
}

} // namespace

// The tests talk to one devbucket process started in initTestCase; each test runs after init,
// which restarts the server if needed and resets its admin state.
class TestDevBucket : public QObject
{
    Q_OBJECT

private:
    // The server process the tests address; some tests stop, restart or start it with other
    // options.
    DevBucketProcess m_bucket;
    // One network manager for all requests to m_bucket; tests that start another server make their
    // own.
    QNetworkAccessManager m_network;

    // Paths are joined to the server's base URL as given, so callers pass them already encoded.
    QString url(const QString &path) const { return m_bucket.baseUrl() + path; }

    HttpReply wait(QNetworkReply *reply)
    {
        // A local event loop lets the test block while the network manager keeps working; it quits
        // on finished or after kReplyTimeoutMs.
        QEventLoop loop;
        QTimer::singleShot(kReplyTimeoutMs, &loop, &QEventLoop::quit);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit finished again, so the loop is entered
        // only for a running one.
        if (!reply->isFinished())
            loop.exec();
        HttpReply result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply still unfinished after the wait is reported as TimeoutError whatever its own
        // error says.
        result.error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
        result.body = reply->readAll();
        for (const auto &[name, value] : reply->rawHeaderPairs())
            result.headers.insert(name.toLower(), value);
        // abort ends a transfer still running after the timeout, and deleteLater frees the reply
        // once control returns to the event loop.
        reply->abort();
        reply->deleteLater();
        return result;
    }

    // The one path for plain requests: headers are set raw, HEAD goes through head(), every other
    // verb through sendCustomRequest with the body.
    HttpReply send(const QByteArray &method, const QString &address, const QByteArray &body = {},
                   const Headers &headers = {})
    {
        QNetworkRequest request{QUrl(address)};
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        if (method == "HEAD")
            return wait(m_network.head(request));
        return wait(m_network.sendCustomRequest(request, method, body));
    }

    // The form is sent as a multipart/form-data POST to "/"; parts keep their order, and the form
    // is parented to the reply so both are freed together.
    HttpReply postForm(const QList<FormPart> &parts)
    {
        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const FormPart &part : parts) {
            QHttpPart httpPart;
            QByteArray disposition = "form-data; name=\"" + part.name + '"';
            if (!part.fileName.isNull())
                disposition += "; filename=\"" + part.fileName + '"';
            httpPart.setRawHeader("Content-Disposition", disposition);
            if (!part.contentType.isEmpty())
                httpPart.setRawHeader("Content-Type", part.contentType);
            httpPart.setBody(part.value);
            form->append(httpPart);
        }
        QNetworkReply *reply =
            m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form);
        form->setParent(reply);
        return wait(reply);
    }

    // A form upload with token, key and file in that order; the file part's name is fixed and only
    // its type varies.
    HttpReply upload(const QString &token, const QString &key, const QByteArray &content,
                     const QByteArray &contentType = "application/octet-stream")
    {
        return postForm({{"token", token.toUtf8(), {}, {}},
                         {"key", key.toUtf8(), {}, {}},
                         {"file", content, "upload.bin", contentType}});
    }

    // Order matters: resumableV2 replaces element 1, the Content-Type, to send JSON with the same
    // token.
    Headers upToken(const QString &token) const
    {
        return {{"Authorization", "UpToken " + token.toUtf8()},
                {"Content-Type", "application/octet-stream"}};
    }

    // A management call signed the way current SDKs sign (Qiniu v2, X-Qiniu-Date now).
    HttpReply manage(const QByteArray &method, const QByteArray &pathWithQuery,
                     const QByteArray &body = {}, const QByteArray &secretKey = {},
                     const QByteArray &date = {})
    {
        const QByteArray contentType = "application/x-www-form-urlencoded";
        const QByteArray qiniuDate = date.isEmpty()
                                         ? QDateTime::currentDateTimeUtc()
                                               .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                               .toLatin1()
                                         : date;
        const Headers signedHeaders{{"X-Qiniu-Date", qiniuDate}};
        const QByteArray host = "127.0.0.1:" + QByteArray::number(m_bucket.port());
        const QByteArray authorization = signQiniuV2(
            m_bucket.accessKey(), secretKey.isEmpty() ? m_bucket.secretKey() : secretKey, method,
            pathWithQuery, host, contentType, signedHeaders, body);
        return send(method, url(QString::fromLatin1(pathWithQuery)), body,
                    {{"Authorization", authorization},
                     {"Content-Type", contentType},
                     {"X-Qiniu-Date", qiniuDate}});
    }

    // The key is percent-encoded with "/" and "+" left as they are: "a b/c+d" becomes "a%20b/c+d".
    HttpReply download(const QString &key)
    {
        const QByteArray path =
            "/dl/" + m_bucket.bucket().toUtf8() + '/' + QUrl::toPercentEncoding(key, "/+");
        return send("GET", url(QString::fromLatin1(path)));
    }

    // marker works both ways: empty asks for the first page, a value continues after it; on return
    // it holds the server's next marker, empty when no page follows.
    QStringList listKeys(const QString &prefix, int limit, QString *marker)
    {
        QByteArray path = "/list?bucket=" + m_bucket.bucket().toUtf8() +
                          "&prefix=" + QUrl::toPercentEncoding(prefix) +
                          "&limit=" + QByteArray::number(limit);
        if (!marker->isEmpty())
            path += "&marker=" + QUrl::toPercentEncoding(*marker);
        const HttpReply reply = manage("GET", path);
        QStringList keys;
        for (const QJsonValue &item : reply.object().value(QStringLiteral("items")).toArray())
            keys.append(item[QLatin1StringView("key")].toString());
        *marker = reply.object().value(QStringLiteral("marker")).toString();
        return keys;
    }

    // On any status but 200 the result is an empty object, so callers test the ctx for emptiness.
    QJsonObject mkblk(int blockSize, const QByteArray &chunk, const QString &token)
    {
        const HttpReply reply =
            send("POST", url(QStringLiteral("/mkblk/%1").arg(blockSize)), chunk, upToken(token));
        return reply.status == 200 ? reply.object() : QJsonObject();
    }

    // Hidden entries count too; a missing staging folder lists nothing and so counts as empty.
    bool stagingIsEmpty() const
    {
        return QDir(m_bucket.dataDir() + QStringLiteral("/staging"))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
            .isEmpty();
    }

    // The log entry of the last request, once it is a request of this route with an answer.
    QJsonObject lastAnswered(const QString &route)
    {
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            const QJsonArray log = m_bucket.requestLog();
            const QJsonObject last = log.isEmpty() ? QJsonObject() : log.last().toObject();
            if (last.value(QStringLiteral("route")).toString() == route &&
                last.contains(QStringLiteral("status")))
                return last;
            QTest::qWait(50);
        }
        return {};
    }

    // Blocks of v1 (one mkblk each) for content; their ctxs, empty when one was refused.
    QStringList sendBlocks(const QByteArray &content, const QString &token)
    {
        // One mkblk per kBlock of content: 2 * kBlock + 1000 bytes makes three blocks of kBlock,
        // kBlock and 1000; a single refusal returns an empty list instead of a partial one.
        QStringList ctxs;
        for (int offset = 0; offset < content.size(); offset += kBlock) {
            const QByteArray block = content.mid(offset, kBlock);
            const QString ctx = mkblk(block.size(), block, token).value(u"ctx"_qs).toString();
            if (ctx.isEmpty())
                return {};
            ctxs.append(ctx);
        }
        return ctxs;
    }

    HttpReply makeFile(const QString &key, qint64 size, const QStringList &ctxs,
                       const QString &token)
    {
        // The ctxs go comma-separated in the body, in block order; the key travels URL-safe Base64
        // in the path.
        return send("POST", url(QStringLiteral("/mkfile/%1/key/%2").arg(size).arg(encoded(key))),
                    ctxs.join(u',').toLatin1(), upToken(token));
    }

    // A v1 upload of content as key: mkblk per 4 MiB block, then mkfile.
    HttpReply putResumable(const QString &key, const QByteArray &content)
    {
        // A token scoped to the key, which allows overwriting an existing object under that key.
        const QString token = m_bucket.uploadToken(key);
        return makeFile(key, content.size(), sendBlocks(content, token), token);
    }

    QString v2Path(const QString &key) const
    {
        // The v2 uploads path for a key, which initiate posts to and parts and completion extend
        // with the upload id.
        return QStringLiteral("/buckets/%1/objects/%2/uploads")
            .arg(m_bucket.bucket(), encoded(key));
    }

    // A v2 part; its etag, empty when refused.
    QString putV2Part(const QString &key, const QString &uploadId, int number,
                      const QByteArray &data, const QString &token)
    {
        // Parts go to <uploads>/<uploadId>/<number>; the etag answered for each one is what
        // completion must list.
        const HttpReply reply =
            send("PUT", url(v2Path(key) + QStringLiteral("/%1/%2").arg(uploadId).arg(number)), data,
                 upToken(token));
        return reply.status == 200 ? reply.object().value(u"etag"_qs).toString() : QString();
    }

    HttpReply completeV2(const QString &key, const QString &uploadId, const QStringList &etags,
                         const QString &token)
    {
        // Parts are numbered 1, 2, ... in list order, so the etags must be passed in upload order.
        QJsonArray parts;
        for (qsizetype i = 0; i < etags.size(); ++i)
            parts.append(QJsonObject{{u"partNumber"_qs, int(i + 1)}, {u"etag"_qs, etags[i]}});
        return send("POST", url(v2Path(key) + u'/' + uploadId),
                    QJsonDocument(QJsonObject{{u"parts"_qs, parts}}).toJson(QJsonDocument::Compact),
                    upToken(token));
    }

    QString bucketDir() const
    {
        // The folder of the default bucket; its name is written out here and must match
        // m_bucket.bucket().
        return m_bucket.dataDir() + QStringLiteral("/buckets/demo-bucket");
    }

private slots:
    // One server for the whole run; a start failure reports the process's own error string.
    void initTestCase() { QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString())); }
    void init()
    {
        // A test that failed while the server was stopped does not take the next ones along.
        if (!m_bucket.isRunning())
            QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));
        // The reset empties the request log, as faultsAndRequestLog checks, so lastAnswered and
        // the log counts see only the current test's requests.
        QVERIFY(m_bucket.resetAdmin());
    }

    // Each _data slot fills the rows that its test slot of the same name runs once per row.
    void tokenChecks_data();
    void tokenChecks();
    void formUploadThenDownload_data();
    void formUploadThenDownload();
    void downloadRanges_data();
    void downloadRanges();
    void formUploadChecksCrc32();
    void formUploadAcceptsChunkedBody();
    void malformedFormIsRefused_data();
    void malformedFormIsRefused();
    void returnBodyIsRendered();
    void uploadWithoutKey_data();
    void uploadWithoutKey();
    void parallelUploads();
    void resumableV1();
    void insertOnlyUploads_data();
    void insertOnlyUploads();
    void bputRefusesStaleContext_data();
    void bputRefusesStaleContext();
    void resumableV2();
    void v2Errors_data();
    void v2Errors();
    void listPagesByPrefix();
    void statAndDelete();
    void batchDelete();
    void managementAuth_data();
    void managementAuth();
    void regionQueryPointsHere();
    void faultsAndRequestLog();
    void faultFromCommandLine();
    void settingsFile();
    void shapingSlowsAnswers();
    void droppedUploadsLeaveNothing_data();
    void droppedUploadsLeaveNothing();
    void unsafeKeysStayInsideTheDataFolder_data();
    void unsafeKeysStayInsideTheDataFolder();
    void largeUploadStreams();
    void restartKeepsObjects();
    void resumableUploadsMoveTheirPieces_data();
    void resumableUploadsMoveTheirPieces();
    void downloadRangesAcrossPieces_data();
    void downloadRangesAcrossPieces();
    void replacedObjectStaysReadableWhileDownloading();
    void singleFileObjectsStillServe();
    void contextsSurviveRestart();
    void contextLifetime_data();
    void contextLifetime();
    void dropReplyCarriesOutTheRequest_data();
    void dropReplyCarriesOutTheRequest();
    void badOptionsAreRefused_data();
    void badOptionsAreRefused();
    void sharedShapingIsOneLink();
    void serverDiesWithTheTestProcess();
};

void TestDevBucket::tokenChecks_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");

    // Builds a signed upload token for a scope, after letting the row change any policy field
    // first.
    const auto token = [&](const QString &scope,
                           const std::function<void(QiniuPutPolicy &)> &edit = {}) {
        QiniuPutPolicy policy = policyFor(scope);
        if (edit)
            edit(policy);
        return m_bucket.uploadToken(policy);
    };
    const QString bucket = m_bucket.bucket();
    const QString good = token(bucket);
    QString badSignature = good;
    // The token is "<accessKey>:<signature>:<policy>", so the character three past the access key
    // lies in the signature; swapping between A and B always changes it.
    badSignature[m_bucket.accessKey().size() + 3] =
        badSignature[m_bucket.accessKey().size() + 3] == u'A' ? u'B' : u'A';
    // Signed with the right secret but an access key the server does not know.
    const QString strangerToken = makeUploadToken(QStringLiteral("STRANGER"), m_bucket.secretKey(),
                                                  policyFor(bucket).toJson());

    // "taken.txt" holds "hello world" (see tokenChecks).
    const QByteArray same = "hello world";
    const QByteArray other = "other content";
    QTest::newRow("missing") << QString() << "a.txt" << same << 401 << "token not specified";
    QTest::newRow("bad signature") << badSignature << "a.txt" << same << 401 << "bad token";
    QTest::newRow("unknown access key") << strangerToken << "a.txt" << same << 401 << "bad token";
    // Only the first two colon-separated fields are kept, dropping the policy.
    QTest::newRow("not three parts")
        << good.section(u':', 0, 1) << "a.txt" << same << 401 << "bad token";
    QTest::newRow("expired") << token(bucket,
                                      [](QiniuPutPolicy &p) {
                                          p.deadline = QDateTime::currentSecsSinceEpoch() - 10;
                                      })
                             << "a.txt" << same << 401 << "token out of date";
    QTest::newRow("unknown bucket")
        << token(QStringLiteral("no-such-bucket")) << "a.txt" << same << 631 << "no such bucket";
    QTest::newRow("key outside scope") << token(bucket + QStringLiteral(":one.txt")) << "two.txt"
                                       << same << 403 << "key doesn't match scope";
    QTest::newRow("key outside prefix")
        << token(bucket + QStringLiteral(":builds/"),
                 [](QiniuPutPolicy &p) { p.isPrefixalScope = true; })
        << "pages/x.html" << same << 403 << "key doesn't match scope";
    QTest::newRow("key inside prefix") << token(bucket + QStringLiteral(":builds/"),
                                                [](QiniuPutPolicy &p) { p.isPrefixalScope = true; })
                                       << "builds/x.ipa" << same << 200 << QString();
    // With bucket scope an existing key is not replaced by other content (614), while the same
    // content is accepted as a no-op.
    QTest::newRow("bucket scope never overwrites")
        << good << "taken.txt" << other << 614 << "file exists";
    QTest::newRow("bucket scope, equal content") << good << "taken.txt" << same << 200 << QString();
    QTest::newRow("key scope overwrites")
        << token(bucket + QStringLiteral(":taken.txt")) << "taken.txt" << other << 200 << QString();
    QTest::newRow("insertOnly") << token(bucket + QStringLiteral(":taken.txt"),
                                         [](QiniuPutPolicy &p) { p.insertOnly = true; })
                                << "taken.txt" << other << 614 << "file exists";
    // forceInsertOnly refuses even content equal to what is stored.
    QTest::newRow("forceInsertOnly, equal content")
        << token(bucket, [](QiniuPutPolicy &p) { p.forceInsertOnly = true; }) << "taken.txt" << same
        << 614 << "file exists";
    // "hello world" is 11 bytes: a limit of 10 refuses it with 413, a limit of 11 accepts it, so
    // the limit is inclusive.
    QTest::newRow("over fsizeLimit") << token(bucket, [](QiniuPutPolicy &p) { p.fsizeLimit = 10; })
                                     << "big.txt" << same << 413 << "request entity too large";
    QTest::newRow("at fsizeLimit") << token(bucket, [](QiniuPutPolicy &p) { p.fsizeLimit = 11; })
                                   << "fits.txt" << same << 200 << QString();
}

void TestDevBucket::tokenChecks()
{
    QFETCH(QString, token);
    QFETCH(QString, key);
    QFETCH(QByteArray, content);
    QFETCH(int, status);
    QFETCH(QString, error);

    // Each row first stores "hello world" under taken.txt with a key-scoped token, which may
    // overwrite whatever an earlier row left there.
    QCOMPARE(upload(m_bucket.uploadToken(QStringLiteral("taken.txt")), QStringLiteral("taken.txt"),
                    "hello world")
                 .status,
             200);
    // A null token sends a form with no token field at all, which the server answers with "token
    // not specified".
    const HttpReply reply =
        token.isNull()
            ? postForm({{"key", key.toUtf8(), {}, {}}, {"file", content, "f.txt", "text/plain"}})
            : upload(token, key, content);
    QCOMPARE(reply.status, status);
    // Every answer, refusals included, carries a request id and a JSON content type.
    QVERIFY(!reply.header("X-Reqid").isEmpty());
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    if (status == 200) {
        QCOMPARE(reply.object().value(QStringLiteral("key")).toString(), key);
        QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(), etagOfData(content));
    } else {
        QCOMPARE(reply.error_text(), error);
    }
    // Whatever was refused left the stored object as it was.
    const QByteArray expected =
        status == 200 && key == QLatin1StringView("taken.txt") ? content : "hello world";
    QCOMPARE(download(QStringLiteral("taken.txt")).body, expected);
}

void TestDevBucket::formUploadThenDownload_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("partType");
    QTest::addColumn<QByteArray>("servedType");

    // servedType is the Content-Type the download and stat must report: derived from the extension
    // when the part says octet-stream or nothing, taken from the part when it names a type of its
    // own.
    const QByteArray octets = "application/octet-stream";
    QTest::newRow("html") << "pages/index.html" << QByteArray("<p>\xe5\xae\x89\xe8\xa3\x85</p>")
                          << octets << QByteArray("text/html; charset=utf-8");
    QTest::newRow("plist") << "pages/manifest.plist" << QByteArray("<plist/>") << QByteArray()
                           << QByteArray("text/xml");
    QTest::newRow("png") << "pages/icon.png" << QByteArray("\x89PNG\r\n\x1a\n", 8) << octets
                         << QByteArray("image/png");
    QTest::newRow("ipa") << "builds/app.ipa" << pattern(70000) << octets << octets;
    QTest::newRow("apk") << "builds/app.apk" << pattern(5000) << octets
                         << QByteArray("application/vnd.android.package-archive");
    QTest::newRow("uploader's type wins")
        << "data.bin" << QByteArray("{}") << QByteArray("text/x-plumex")
        << QByteArray("text/x-plumex");
    QTest::newRow("empty") << "empty.txt" << QByteArray() << QByteArray("text/plain")
                           << QByteArray("text/plain");
    QTest::newRow("more than a block") << "big.bin" << pattern(kBlock + 1) << octets << octets;
}

void TestDevBucket::formUploadThenDownload()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, partType);
    QFETCH(QByteArray, servedType);

    // The file first and crc32 last, as the Node SDK orders them.
    const HttpReply reply = postForm({{"file", content, "original name.bin", partType},
                                      {"token", m_bucket.uploadToken().toUtf8(), {}, {}},
                                      {"key", key.toUtf8(), {}, {}},
                                      {"crc32", QByteArray::number(Crc32::of(content)), {}, {}}});
    QCOMPARE(reply.status, 200);
    // The answer is exactly hash and key, no other fields.
    QCOMPARE(reply.object(), (QJsonObject{{QStringLiteral("hash"), etagOfData(content)},
                                          {QStringLiteral("key"), key}}));

    const HttpReply got = download(key);
    QCOMPARE(got.status, 200);
    QCOMPARE(got.body, content);
    QCOMPARE(got.header("Content-Type"), servedType);
    // The ETag header is the object's hash in double quotes.
    QCOMPARE(got.header("ETag"), '"' + etagOfData(content).toLatin1() + '"');
    QVERIFY(!got.header("X-Reqid").isEmpty());

    const HttpReply head = send("HEAD", m_bucket.downloadBase() + key);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length").toLongLong(), qint64(content.size()));
    QVERIFY(head.body.isEmpty());

    const HttpReply stat = manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1());
    QCOMPARE(stat.status, 200);
    QCOMPARE(stat.object().value(QStringLiteral("fsize")).toInteger(), qint64(content.size()));
    QCOMPARE(stat.object().value(QStringLiteral("mimeType")).toString().toLatin1(), servedType);
    // putTime counts 100-nanosecond units, so dividing by 10 000 000 gives seconds; it must lie
    // within ten minutes of now.
    const qint64 putSeconds = stat.object().value(QStringLiteral("putTime")).toInteger() / 10000000;
    QVERIFY(qAbs(putSeconds - QDateTime::currentSecsSinceEpoch()) < 600);
}

void TestDevBucket::downloadRanges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");

    QTest::newRow("from") << QByteArray("bytes=6-") << 206 << QByteArray("world")
                          << QByteArray("bytes 6-10/11");
    QTest::newRow("past the end") << QByteArray("bytes=6-100") << 206 << QByteArray("world")
                                  << QByteArray("bytes 6-10/11");
    QTest::newRow("suffix") << QByteArray("bytes=-3") << 206 << QByteArray("rld")
                            << QByteArray("bytes 8-10/11");
    QTest::newRow("one byte") << QByteArray("bytes=0-0") << 206 << QByteArray("h")
                              << QByteArray("bytes 0-0/11");
    QTest::newRow("beyond") << QByteArray("bytes=50-60") << 416 << QByteArray()
                            << QByteArray("bytes */11");
    QTest::newRow("several") << QByteArray("bytes=0-1,3-4") << 200 << QByteArray("hello world")
                             << QByteArray();
}

void TestDevBucket::downloadRanges()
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
    // A 416 body is not compared, since only its status and Content-Range are fixed.
    if (status != 416)
        QCOMPARE(reply.body, body);
}

void TestDevBucket::formUploadChecksCrc32()
{
    const QByteArray content = "checked content";
    const HttpReply reply =
        postForm({{"token", m_bucket.uploadToken().toUtf8(), {}, {}},
                  {"key", "crc.txt", {}, {}},
                  {"file", content, "crc.txt", "text/plain"},
                  {"crc32", QByteArray::number(Crc32::of(content) ^ 1u), {}, {}}});
    QCOMPARE(reply.status, 406);
    // The refused upload must leave neither an object nor staged bytes behind.
    QCOMPARE(download(QStringLiteral("crc.txt")).status, 404);
    QVERIFY(stagingIsEmpty());
}

void TestDevBucket::formUploadAcceptsChunkedBody()
{
    // curl sends the form with "Transfer-Encoding: chunked" when told to, so the server must read
    // a body with no Content-Length.
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed");
    QTemporaryFile file;
    QVERIFY(file.open());
    const QByteArray content = pattern(300000);
    file.write(content);
    file.flush();

    QProcess process;
    process.start(curl, {QStringLiteral("-s"), QStringLiteral("-H"),
                         QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("-F"),
                         QStringLiteral("token=") + m_bucket.uploadToken(), QStringLiteral("-F"),
                         QStringLiteral("key=chunked.bin"), QStringLiteral("-F"),
                         QStringLiteral("file=@") + file.fileName(), url(QStringLiteral("/"))});
    // -s keeps progress output off stdout, which holds only the server's JSON answer.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(QJsonDocument::fromJson(process.readAllStandardOutput())
                 .object()
                 .value(QStringLiteral("hash"))
                 .toString(),
             etagOfData(content));
    // The request log's last entry is this upload, logged as succeeded.
    QCOMPARE(m_bucket.requestLog().last().toObject().value(QStringLiteral("status")).toInt(), 200);
    QCOMPARE(download(QStringLiteral("chunked.bin")).body, content);
}

void TestDevBucket::malformedFormIsRefused_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // with the token in place of TOKEN
    QTest::addColumn<QByteArray>("error");

    // Each row alters a well-formed form in one place, so each refusal can be traced to that
    // alteration.
    const QByteArray form = multipartBody("cut", {{"token", "TOKEN", {}, {}},
                                                  {"key", "malformed.bin", {}, {}},
                                                  {"file", "content", "m.bin", {}}});
    const QByteArray formType = "multipart/form-data; boundary=cut";
    const QByteArray incomplete = "incomplete multipart body";
    // Everything from the closing boundary on is cut, so the last part is never closed.
    QTest::newRow("no closing boundary")
        << formType << form.left(form.lastIndexOf("--cut--")) << incomplete;
    QTest::newRow("lines without CR")
        << formType << QByteArray(form).replace("\r\n", "\n") << incomplete;
    QTest::newRow("part header without a colon")
        << formType << QByteArray(form).replace("Content-Disposition:", "Content-Disposition")
        << incomplete;
    QTest::newRow("no boundary parameter")
        << QByteArray("multipart/form-data") << form << incomplete;
    QTest::newRow("not a form") << QByteArray("application/octet-stream") << form
                                << QByteArray("multipart/form-data expected");
}

void TestDevBucket::malformedFormIsRefused()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, error);

    body.replace("TOKEN", m_bucket.uploadToken().toUtf8());
    // Sent raw so the malformed bytes reach the server unaltered; Content-Length matches the body,
    // so the only problem is the one the row introduces.
    const QByteArray answer = rawExchange(
        m_bucket.port(),
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QCOMPARE(statusOf(answer), 400);
    QCOMPARE(QJsonDocument::fromJson(bodyOf(answer)).object().value(QStringLiteral("error")),
             QJsonValue(QString::fromLatin1(error)));
    QCOMPARE(download(QStringLiteral("malformed.bin")).status, 404);
    // QTRY allows staging to be emptied shortly after the refusal was answered.
    QTRY_VERIFY(stagingIsEmpty());
}

void TestDevBucket::returnBodyIsRendered()
{
    // Quoted variables are substituted into the strings; unquoted ones must arrive as JSON values:
    // $(hash) and $(fname) as strings, $(fsize) as a number, $(unknown) as null. The key "say
    // \"hi\".txt" must be escaped inside its quotes for the answer to parse.
    const char *const returnBody =
        R"json({"key":"$(key)","etag":"$(etag)","hash":$(hash),"size":$(fsize),"name":$(fname),)json"
        R"json("type":"$(mimeType)","bucket":"$(bucket)","var":"$(x:channel)","none":$(unknown)})json";
    QiniuPutPolicy policy = policyFor(m_bucket.bucket());
    policy.returnBody = QString::fromUtf8(returnBody);
    const QByteArray content = "render me";
    const HttpReply reply = postForm({{"token", m_bucket.uploadToken(policy).toUtf8(), {}, {}},
                                      {"key", "say \"hi\".txt", {}, {}},
                                      {"x:channel", "beta", {}, {}},
                                      {"file", content, "local.txt", "text/plain"}});
    QCOMPARE(reply.status, 200);
    const QJsonObject expected{{QStringLiteral("key"), QStringLiteral("say \"hi\".txt")},
                               {QStringLiteral("etag"), etagOfData(content)},
                               {QStringLiteral("hash"), etagOfData(content)},
                               {QStringLiteral("size"), qint64(content.size())},
                               {QStringLiteral("name"), QStringLiteral("local.txt")},
                               {QStringLiteral("type"), QStringLiteral("text/plain")},
                               {QStringLiteral("bucket"), m_bucket.bucket()},
                               {QStringLiteral("var"), QStringLiteral("beta")},
                               {QStringLiteral("none"), QJsonValue::Null}};
    QCOMPARE(reply.object(), expected);
}

void TestDevBucket::uploadWithoutKey_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("expectedKey"); // empty: the content hash

    // Without a key, a bucket-scoped upload is stored under the content's etag, a key-scoped one
    // under the scope's key.
    QTest::newRow("bucket scope: the hash") << m_bucket.bucket() << QString();
    QTest::newRow("key scope: that key")
        << m_bucket.bucket() + QStringLiteral(":scoped.txt") << QStringLiteral("scoped.txt");
}

void TestDevBucket::uploadWithoutKey()
{
    QFETCH(QString, scope);
    QFETCH(QString, expectedKey);

    const QByteArray content = "no key given";
    const HttpReply reply =
        postForm({{"token", m_bucket.uploadToken(policyFor(scope)).toUtf8(), {}, {}},
                  {"file", content, "nokey.txt", "text/plain"}});
    QCOMPARE(reply.status, 200);
    const QString key = expectedKey.isEmpty() ? etagOfData(content) : expectedKey;
    QCOMPARE(reply.object().value(QStringLiteral("key")).toString(), key);
    QCOMPARE(download(key).body, content);
}

void TestDevBucket::parallelUploads()
{
    // Several connections at once, each streaming its own object.
    constexpr int count = 12;
    const QString token = m_bucket.uploadToken();
    QList<QNetworkReply *> replies;
    for (int i = 0; i < count; ++i) {
        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto &[name, value] :
             {std::pair{QByteArray("token"), token.toUtf8()},
              std::pair{QByteArray("key"), QByteArray("parallel/") + QByteArray::number(i)},
              std::pair{QByteArray("file"), pattern(1024 * 1024 + i)}}) {
            QHttpPart part;
            part.setRawHeader("Content-Disposition",
                              "form-data; name=\"" + name +
                                  (name == "file" ? "\"; filename=\"p\"" : "\""));
            part.setBody(value);
            form->append(part);
        }
        replies.append(m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form));
        // Parented to its reply, each form lives exactly as long as its request.
        form->setParent(replies.last());
    }
    // Waiting in turn still lets all twelve run at once, since each wait spins the event loop that
    // drives every reply.
    for (int i = 0; i < count; ++i) {
        const HttpReply reply = wait(replies[i]);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
                 etagOfData(pattern(1024 * 1024 + i)));
    }
    QString marker;
    // A limit of 1000 exceeds the twelve keys, so one page holds all of them.
    QCOMPARE(listKeys(QStringLiteral("parallel/"), 1000, &marker).size(), count);
}

void TestDevBucket::resumableV1()
{
    // 9437307 bytes are two whole blocks of 4194304 and 1048699 bytes more, so three blocks.
    const QByteArray content = pattern(9437307);
    const QString token = m_bucket.uploadToken();
    QStringList ctxs;
    for (int offset = 0; offset < content.size(); offset += kBlock) {
        const QByteArray block = content.mid(offset, kBlock);
        const QJsonObject reply = mkblk(block.size(), block, token);
        QVERIFY(!reply.value(QStringLiteral("ctx")).toString().isEmpty());
        QCOMPARE(reply.value(QStringLiteral("crc32")).toInteger(), qint64(Crc32::of(block)));
        // A block sent in one mkblk is complete, so the offset reported equals its size.
        QCOMPARE(reply.value(QStringLiteral("offset")).toInteger(), qint64(block.size()));
        QCOMPARE(reply.value(QStringLiteral("checksum")).toString(), blockChecksum(block));
        // The host field must be this server, the place clients are told to send the block's
        // further chunks.
        QCOMPARE(reply.value(QStringLiteral("host")).toString(), m_bucket.baseUrl());
        QVERIFY(reply.value(QStringLiteral("expired_at")).toInteger() >
                QDateTime::currentSecsSinceEpoch());
        ctxs.append(reply.value(QStringLiteral("ctx")).toString());
    }
    QCOMPARE(ctxs.size(), 3);

    // Parameters in Node's order; the key is given by its URL-safe Base64.
    const QString path = QStringLiteral("/mkfile/9437307/key/%1/mimeType/%2/fname/%3/x:a/%4")
                             .arg(encoded(QStringLiteral("f9m-v1.bin")),
                                  encoded(QStringLiteral("application/octet-stream")),
                                  encoded(QStringLiteral("f9m.bin")), encoded(QStringLiteral("1")));
    const HttpReply reply = send("POST", url(path), ctxs.join(u',').toLatin1(), upToken(token));
    QCOMPARE(reply.status, 200);
    // The same hash is expected from the v2 upload of the same content in resumableV2.
    QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr"));
    QCOMPARE(reply.object().value(QStringLiteral("key")).toString(), QStringLiteral("f9m-v1.bin"));
    QCOMPARE(download(QStringLiteral("f9m-v1.bin")).body, content);

    // The blocks are spent; an empty file needs none.
    QCOMPARE(send("POST", url(path), ctxs.join(u',').toLatin1(), upToken(token)).status, 701);
    // A size of 0 with no ctxs makes an empty object.
    const HttpReply empty =
        send("POST", url(QStringLiteral("/mkfile/0/key/") + encoded(QStringLiteral("empty-v1"))),
             {}, upToken(token));
    QCOMPARE(empty.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("Fto5o-5ea0sNMlW_75VgGJCv2AcJ"));
}

void TestDevBucket::insertOnlyUploads_data()
{
    // Rows cross the upload method with the token's scope and insertOnly; content equal to the
    // stored "first" is accepted, other content refused with 614 whenever insertOnly is set.
    QTest::addColumn<bool>("resumable"); // v1 mkblk + mkfile, else a form upload
    QTest::addColumn<bool>("keyScope");  // "<bucket>:<key>", else "<bucket>"
    QTest::addColumn<bool>("insertOnly");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");

    // The key holds "first" (see insertOnlyUploads).
    const QByteArray same = "first";
    const QByteArray other = "second";
    QTest::newRow("form, insertOnly, same content") << false << false << true << same << 200;
    QTest::newRow("form, insertOnly, other content") << false << false << true << other << 614;
    QTest::newRow("form, key scope and insertOnly, same content")
        << false << true << true << same << 200;
    QTest::newRow("form, key scope and insertOnly, other content")
        << false << true << true << other << 614;
    QTest::newRow("mkfile, insertOnly, same content") << true << false << true << same << 200;
    QTest::newRow("mkfile, insertOnly, other content") << true << false << true << other << 614;
    QTest::newRow("mkfile, key scope and insertOnly, other content")
        << true << true << true << other << 614;
    // Without insertOnly a resumable upload with the bucket's scope replaces the object.
    QTest::newRow("mkfile, no insertOnly, other content") << true << false << false << other << 200;
}

void TestDevBucket::insertOnlyUploads()
{
    QFETCH(bool, resumable);
    QFETCH(bool, keyScope);
    QFETCH(bool, insertOnly);
    QFETCH(QByteArray, content);
    QFETCH(int, status);

    // The data tag makes the key unique to each row, so rows never see each other's objects.
    const QString key = QStringLiteral("insert-only/%1.bin").arg(QTest::currentDataTag());
    // Stored with a key-scoped token, which may overwrite, so the row starts from "first" even if
    // the key existed.
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "first").status, 200);

    QiniuPutPolicy policy =
        policyFor(keyScope ? m_bucket.bucket() + u':' + key : m_bucket.bucket());
    policy.insertOnly = insertOnly;
    const QString token = m_bucket.uploadToken(policy);
    HttpReply reply;
    if (resumable) {
        // The whole content fits one block, so one mkblk ctx is the entire mkfile body.
        const QString ctx = mkblk(content.size(), content, token).value(u"ctx"_qs).toString();
        QVERIFY(!ctx.isEmpty());
        reply = send("POST",
                     url(QStringLiteral("/mkfile/%1/key/%2").arg(content.size()).arg(encoded(key))),
                     ctx.toLatin1(), upToken(token));
    } else {
        reply = upload(token, key, content);
    }
    QCOMPARE(reply.status, status);
    if (status == 200) {
        QCOMPARE(reply.object().value(u"key"_qs).toString(), key);
        QCOMPARE(reply.object().value(u"hash"_qs).toString(), etagOfData(content));
    } else {
        QCOMPARE(reply.error_text(), u"file exists"_qs);
    }
    // A refused upload leaves the object as it was.
    QCOMPARE(download(key).body, status == 200 ? content : QByteArray("first"));
}

void TestDevBucket::bputRefusesStaleContext_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("offsetShift");
    QTest::addColumn<int>("status");

    // After two chunks the latest ctx stands at offset 2 MiB; anything but that ctx with that
    // offset must be refused.
    QTest::newRow("latest ctx, right offset") << "latest" << 0 << 200;
    QTest::newRow("earlier ctx") << "earlier" << 0 << 701;
    QTest::newRow("offset behind") << "latest" << -1 << 701;
    QTest::newRow("offset ahead") << "latest" << 1 << 701;
    QTest::newRow("unknown ctx") << "unknown" << 0 << 701;
}

void TestDevBucket::bputRefusesStaleContext()
{
    QFETCH(QString, which);
    QFETCH(int, offsetShift);
    QFETCH(int, status);

    // A 3 MiB block sent in three 1 MiB chunks: mkblk leaves offset 1 MiB, the first bput 2 MiB.
    const QByteArray block = pattern(3 * 1024 * 1024);
    const int chunk = 1024 * 1024;
    const QString token = m_bucket.uploadToken();
    const QJsonObject first = mkblk(block.size(), block.left(chunk), token);
    const QString earlier = first.value(QStringLiteral("ctx")).toString();
    const HttpReply second =
        send("POST", url(QStringLiteral("/bput/%1/%2").arg(earlier).arg(chunk)),
             block.mid(chunk, chunk), upToken(token));
    QCOMPARE(second.status, 200);
    // After the bput the offset counts both chunks while crc32 covers only the chunk just sent.
    QCOMPARE(second.object().value(QStringLiteral("offset")).toInteger(), qint64(2 * chunk));
    QCOMPARE(second.object().value(QStringLiteral("crc32")).toInteger(),
             qint64(Crc32::of(block.mid(chunk, chunk))));
    // The checksum, unlike crc32, covers the block from its start, here the first 2 MiB.
    QCOMPARE(second.object().value(QStringLiteral("checksum")).toString(),
             blockChecksum(block.left(2 * chunk)));
    const QString latest = second.object().value(QStringLiteral("ctx")).toString();

    // "unknown" uses a ctx string the server never issued.
    const QString ctx = which == QLatin1StringView("latest")    ? latest
                        : which == QLatin1StringView("earlier") ? earlier
                                                                : QStringLiteral("bm90LWEtY3R4");
    const HttpReply third =
        send("POST", url(QStringLiteral("/bput/%1/%2").arg(ctx).arg(2 * chunk + offsetShift)),
             block.mid(2 * chunk), upToken(token));
    QCOMPARE(third.status, status);
    if (status != 200)
        return;
    // A chunk past the block's end is refused and leaves the block as it was.
    const QString done = third.object().value(QStringLiteral("ctx")).toString();
    // The block stands at 3 MiB, its full size, so one more byte at that offset is refused with
    // 400.
    QCOMPARE(send("POST", url(QStringLiteral("/bput/%1/%2").arg(done).arg(block.size())), "x",
                  upToken(token))
                 .status,
             400);
    // The refused extra byte left the block whole: mkfile with its last ctx still builds the 3 MiB
    // object.
    const HttpReply file = send("POST",
                                url(QStringLiteral("/mkfile/%1/key/%2")
                                        .arg(block.size())
                                        .arg(encoded(QStringLiteral("bput.bin")))),
                                done.toLatin1(), upToken(token));
    QCOMPARE(file.status, 200);
    QCOMPARE(file.object().value(QStringLiteral("hash")).toString(), etagOfData(block));
    QCOMPARE(download(QStringLiteral("bput.bin")).body, block);
}

void TestDevBucket::resumableV2()
{
    const QByteArray content = pattern(9437307);
    const QString token = m_bucket.uploadToken();
    const QString objectPath = QStringLiteral("/buckets/%1/objects/%2/uploads")
                                   .arg(m_bucket.bucket(), encoded(QStringLiteral("f9m-v2.bin")));
    const HttpReply init = send("POST", url(objectPath), {}, upToken(token));
    QCOMPARE(init.status, 200);
    const QString uploadId = init.object().value(QStringLiteral("uploadId")).toString();
    QVERIFY(!uploadId.isEmpty());
    QVERIFY(init.object().value(QStringLiteral("expireAt")).toInteger() >
            QDateTime::currentSecsSinceEpoch());

    QJsonArray parts;
    // Parts are numbered from 1 and cover kBlock each, so 9437307 bytes take numbers 1 to 3, the
    // last of 1048699 bytes.
    for (int number = 1; (number - 1) * kBlock < content.size(); ++number) {
        const QByteArray part = content.mid((number - 1) * kBlock, kBlock);
        Headers headers = upToken(token);
        // Content-MD5 is sent as the hex MD5, and the answer must echo that value.
        headers.append({"Content-MD5", md5Hex(part).toLatin1()});
        const HttpReply reply =
            send("PUT", url(objectPath + QStringLiteral("/%1/%2").arg(uploadId).arg(number)), part,
                 headers);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.object().value(QStringLiteral("md5")).toString(), md5Hex(part));
        parts.append(
            QJsonObject{{QStringLiteral("etag"), reply.object().value(QStringLiteral("etag"))},
                        {QStringLiteral("partNumber"), number}});
    }
    const QJsonObject complete{
        {QStringLiteral("fname"), QStringLiteral("f9m.bin")},
        {QStringLiteral("mimeType"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("customVars"), QJsonObject()},
        {QStringLiteral("metadata"), QJsonObject()},
        {QStringLiteral("parts"), parts}};
    Headers json = upToken(token);
    // Element 1 of the upToken headers is the Content-Type; completion sends JSON with the same
    // token.
    json[1].second = "application/json";
    const HttpReply reply = send("POST", url(objectPath + u'/' + uploadId),
                                 QJsonDocument(complete).toJson(QJsonDocument::Compact), json);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
             QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr"));
    QCOMPARE(download(QStringLiteral("f9m-v2.bin")).body, content);
    // Completed uploads are gone.
    QCOMPARE(send("POST", url(objectPath + u'/' + uploadId),
                  QJsonDocument(complete).toJson(QJsonDocument::Compact), json)
                 .status,
             612);
}

void TestDevBucket::v2Errors_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("status");

    // Unknown or aborted upload ids give 612; malformed parts or part lists give 400.
    QTest::newRow("part of unknown upload") << "unknown part" << 612;
    QTest::newRow("complete of unknown upload") << "unknown complete" << 612;
    QTest::newRow("abort of unknown upload") << "unknown abort" << 612;
    QTest::newRow("complete after abort") << "aborted complete" << 612;
    QTest::newRow("Content-MD5 mismatch") << "md5" << 400;
    QTest::newRow("descending parts") << "descending" << 400;
    QTest::newRow("small part before the last") << "small" << 400;
    QTest::newRow("wrong part etag") << "etag" << 400;
}

void TestDevBucket::v2Errors()
{
    QFETCH(QString, step);
    QFETCH(int, status);

    const QString token = m_bucket.uploadToken();
    const QString objectPath = QStringLiteral("/buckets/%1/objects/%2/uploads")
                                   .arg(m_bucket.bucket(), encoded(QStringLiteral("v2-error")));
    const QString uploadId = send("POST", url(objectPath), {}, upToken(token))
                                 .object()
                                 .value(QStringLiteral("uploadId"))
                                 .toString();
    QVERIFY(!uploadId.isEmpty());
    const auto putPart = [&](int number, const QByteArray &data, const QByteArray &md5 = {}) {
        Headers headers = upToken(token);
        if (!md5.isEmpty())
            headers.append({"Content-MD5", md5});
        return send("PUT", url(objectPath + QStringLiteral("/%1/%2").arg(uploadId).arg(number)),
                    data, headers);
    };
    const auto complete = [&](const QString &id, const QList<std::pair<int, QString>> &parts) {
        QJsonArray list;
        for (const auto &[number, etag] : parts)
            list.append(QJsonObject{{QStringLiteral("partNumber"), number},
                                    {QStringLiteral("etag"), etag}});
        return send("POST", url(objectPath + u'/' + id),
                    QJsonDocument(QJsonObject{{QStringLiteral("parts"), list}}).toJson(),
                    upToken(token));
    };
    // 32 hex digits, the shape of an upload id, but not one this server handed out.
    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");

    HttpReply reply;
    if (step == QLatin1StringView("unknown part")) {
        reply = send("PUT", url(objectPath + u'/' + unknown + QStringLiteral("/1")), "x",
                     upToken(token));
    } else if (step == QLatin1StringView("unknown complete")) {
        reply = complete(unknown, {});
    } else if (step == QLatin1StringView("unknown abort")) {
        reply = send("DELETE", url(objectPath + u'/' + unknown), {}, upToken(token));
    } else if (step == QLatin1StringView("aborted complete")) {
        // An abort answers 200 with an empty body and closes the upload, so completing it
        // afterwards meets an unknown id.
        const HttpReply abort =
            send("DELETE", url(objectPath + u'/' + uploadId), {}, upToken(token));
        QCOMPARE(abort.status, 200);
        QVERIFY(abort.body.isEmpty());
        reply = complete(uploadId, {});
    } else if (step == QLatin1StringView("md5")) {
        reply = putPart(1, "data", md5Hex("other").toLatin1());
    } else {
        // Part 1 is a whole block except in the "small" row, where both parts are small.
        const QByteArray big = pattern(kBlock);
        const QByteArray small = "small part";
        const QString one = putPart(1, step == QLatin1StringView("small") ? small : big)
                                .object()
                                .value(QStringLiteral("etag"))
                                .toString();
        const QString two = putPart(2, small).object().value(QStringLiteral("etag")).toString();
        // Descending numbers, a small part before the last, or part 1 listed with part 2's etag.
        if (step == QLatin1StringView("descending"))
            reply = complete(uploadId, {{2, two}, {1, one}});
        else if (step == QLatin1StringView("small"))
            reply = complete(uploadId, {{1, one}, {2, two}});
        else
            reply = complete(uploadId, {{1, two}, {2, two}});
        // The refused completion leaves the upload open: the right list still completes it.
        if (step != QLatin1StringView("small"))
            QCOMPARE(complete(uploadId, {{1, one}, {2, two}}).status, 200);
    }
    QCOMPARE(reply.status, status);
    // Every refusal explains itself in the error field.
    QVERIFY(!reply.error_text().isEmpty());
}

void TestDevBucket::listPagesByPrefix()
{
    const QString token = m_bucket.uploadToken();
    QStringList expected;
    // Five keys under "list/page-", plus "list-other/x" and "list/sub/y", which share part of the
    // prefix but must not show up in the paged listing.
    for (int i = 1; i <= 5; ++i) {
        expected.append(QStringLiteral("list/page-%1.html").arg(i));
        QCOMPARE(upload(token, expected.last(), QByteArray::number(i)).status, 200);
    }
    QCOMPARE(upload(token, QStringLiteral("list-other/x"), "x").status, 200);
    QCOMPARE(upload(token, QStringLiteral("list/sub/y"), "y").status, 200);

    QStringList keys;
    QString marker;
    int pages = 0;
    do {
        // Pages of two: 2, 2 and 1 keys, three pages, with an empty marker after the third.
        const QStringList page = listKeys(QStringLiteral("list/page-"), 2, &marker);
        QVERIFY(page.size() <= 2);
        keys += page;
        // The count also bounds the loop, should the marker never come back empty.
        QVERIFY(++pages <= 3);
    } while (!marker.isEmpty());
    QCOMPARE(keys, expected);
    QCOMPARE(pages, 3);

    // Delimiter: the sub-folder folds into a common prefix.
    const HttpReply folded = manage("GET", "/list?bucket=demo-bucket&prefix=list%2F&delimiter=%2F");
    QCOMPARE(folded.object().value(QStringLiteral("commonPrefixes")).toArray(),
             QJsonArray{QStringLiteral("list/sub/")});
    QCOMPARE(folded.object().value(QStringLiteral("items")).toArray().size(), 5);

    // As Node sends it: POST, every parameter present, Host signed with the port twice.
    const QByteArray nodePath =
        "/list?bucket=demo-bucket&prefix=list%2Fsub%2F&limit=1000&marker=&delimiter=";
    const QByteArray host = "127.0.0.1:" + QByteArray::number(m_bucket.port());
    const QByteArray contentType = "application/x-www-form-urlencoded";
    const QByteArray nodeAuth =
        signQiniuV2(m_bucket.accessKey(), m_bucket.secretKey(), "POST", nodePath,
                    host + host.mid(host.indexOf(':')), contentType, {}, {});
    const HttpReply node = send("POST", url(QString::fromLatin1(nodePath)), {},
                                {{"Authorization", nodeAuth}, {"Content-Type", contentType}});
    QCOMPARE(node.status, 200);
    QCOMPARE(node.object().value(QStringLiteral("items")).toArray().size(), 1);

    // A marker that is not one the server issued is refused with 640.
    const HttpReply badMarker = manage("GET", "/list?bucket=demo-bucket&marker=%25%25");
    QCOMPARE(badMarker.status, 640);
}

void TestDevBucket::statAndDelete()
{
    QCOMPARE(upload(m_bucket.uploadToken(), QStringLiteral("doomed.txt"), "bye").status, 200);
    const QByteArray doomed = entry(m_bucket.bucket(), QStringLiteral("doomed.txt")).toLatin1();
    QCOMPARE(manage("GET", "/stat/" + doomed).object().value(QStringLiteral("hash")).toString(),
             etagOfData("bye"));

    // A delete answers 200 with an empty body that is still labelled JSON.
    const HttpReply deleted = manage("POST", "/delete/" + doomed);
    QCOMPARE(deleted.status, 200);
    QVERIFY(deleted.body.isEmpty());
    QCOMPARE(deleted.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(download(QStringLiteral("doomed.txt")).status, 404);
    QCOMPARE(download(QStringLiteral("doomed.txt")).error_text(),
             QStringLiteral("Document not found"));

    // A second delete of the same entry, and a stat of it, give 612; an unknown bucket gives 631.
    const HttpReply again = manage("POST", "/delete/" + doomed);
    QCOMPARE(again.status, 612);
    QCOMPARE(again.error_text(), QStringLiteral("no such file or directory"));
    QCOMPARE(manage("GET", "/stat/" + doomed).status, 612);
    QCOMPARE(
        manage("POST", "/delete/" + entry(QStringLiteral("nope"), QStringLiteral("x")).toLatin1())
            .status,
        631);
}

void TestDevBucket::batchDelete()
{
    const QString token = m_bucket.uploadToken();
    for (const char *key : {"batch/1", "batch/2", "batch/3"})
        QCOMPARE(upload(token, QString::fromLatin1(key), key).status, 200);
    // A delete operation for one key of this bucket, in the path form batch bodies carry.
    const auto op = [&](const char *key) {
        return "/delete/" + entry(m_bucket.bucket(), QString::fromLatin1(key)).toLatin1();
    };

    // Node's encoding: everything percent-encoded.
    const QByteArray nodeBody = "op=" + QUrl::toPercentEncoding(op("batch/1")) +
                                "&op=" + QUrl::toPercentEncoding(op("batch/2"));
    const HttpReply all = manage("POST", "/batch", nodeBody);
    QCOMPARE(all.status, 200);
    QCOMPARE(all.array().size(), 2);
    for (const QJsonValue &result : all.array())
        QCOMPARE(result[QLatin1StringView("code")].toInt(), 200);

    // The C SDK's encoding: raw; one of the three is gone already.
    const QByteArray rawBody = "op=" + op("batch/1") + "&op=" + op("batch/3") + "&op=/stat/" +
                               entry(m_bucket.bucket(), QStringLiteral("batch/3")).toLatin1();
    const HttpReply partial = manage("POST", "/batch", rawBody);
    QCOMPARE(partial.status, 298);
    const QJsonArray results = partial.array();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results[0][QLatin1StringView("code")].toInt(), 612);
    QVERIFY(
        !results[0][QLatin1StringView("data")][QLatin1StringView("error")].toString().isEmpty());
    QCOMPARE(results[1][QLatin1StringView("code")].toInt(), 200);
    QCOMPARE(results[2][QLatin1StringView("code")].toInt(), 612);

    // i runs from 0 to 1000 inclusive, 1001 operations, more than one batch takes; the trailing
    // '&' is part of the body.
    QByteArray tooMany;
    for (int i = 0; i <= 1000; ++i)
        tooMany += "op=" + op("batch/x") + '&';
    QCOMPARE(manage("POST", "/batch", tooMany).status, 400);
}

void TestDevBucket::managementAuth_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("secretKey");
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<int>("status");

    // A date an hour behind, which the server must refuse as skewed while its date check is on.
    const QByteArray skewed = QDateTime::currentDateTimeUtc()
                                  .addSecs(-3600)
                                  .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                  .toLatin1();
    QTest::newRow("Qiniu") << "Qiniu" << QByteArray() << QByteArray() << 200;
    QTest::newRow("QBox") << "QBox" << QByteArray() << QByteArray() << 200;
    QTest::newRow("Qiniu, wrong secret") << "Qiniu" << QByteArray("wrong") << QByteArray() << 401;
    QTest::newRow("QBox, wrong secret") << "QBox" << QByteArray("wrong") << QByteArray() << 401;
    // "none" sends no Authorization header at all.
    QTest::newRow("no authorization") << "none" << QByteArray() << QByteArray() << 401;
    QTest::newRow("an hour off") << "Qiniu" << QByteArray() << skewed << 403;
}

void TestDevBucket::managementAuth()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, secretKey);
    QFETCH(QByteArray, date);
    QFETCH(int, status);

    const QByteArray path = "/list?bucket=demo-bucket&limit=1";
    HttpReply reply;
    if (scheme == QLatin1StringView("Qiniu")) {
        reply = manage("GET", path, {}, secretKey, date);
    } else {
        // QBox signs path and body only, so no date or Content-Type is sent.
        const Headers headers =
            scheme == QLatin1StringView("QBox")
                ? Headers{{"Authorization",
                           signQBox(m_bucket.accessKey(),
                                    secretKey.isEmpty() ? m_bucket.secretKey() : secretKey, path,
                                    {}, {})}}
                : Headers{};
        reply = send("GET", url(QString::fromLatin1(path)), {}, headers);
    }
    QCOMPARE(reply.status, status);
    if (status == 401)
        QCOMPARE(reply.error_text(), QStringLiteral("bad token"));
    if (status == 403)
        QCOMPARE(reply.error_text(), QStringLiteral("request time too skewed"));
}

void TestDevBucket::regionQueryPointsHere()
{
    // Each service's first domain must be this server's host and port, so a client that asks for
    // the region stays on loopback.
    const HttpReply reply = send("GET", url(QStringLiteral("/v4/query?ak=%1&bucket=%2")
                                                .arg(m_bucket.accessKey(), m_bucket.bucket())));
    QCOMPARE(reply.status, 200);
    const QJsonObject region = reply.object().value(QStringLiteral("hosts"))[0].toObject();
    const QString here = QStringLiteral("127.0.0.1:%1").arg(m_bucket.port());
    for (const char *service : {"up", "io", "uc", "rs", "rsf", "api", "s3"})
        QCOMPARE(
            region.value(QLatin1StringView(service))[QLatin1StringView("domains")][0].toString(),
            here);
    QCOMPARE(send("GET", url(QStringLiteral("/v4/query?ak=x&bucket=nope"))).status, 631);
}

void TestDevBucket::faultsAndRequestLog()
{
    const QString token = m_bucket.uploadToken();
    // The second mkblk fails with 503; the first and third go through, so statuses come back 200,
    // 503, 200.
    QVERIFY(m_bucket.setFault(QStringLiteral("mkblk"), 2, 503));
    QList<int> statuses;
    for (int i = 0; i < 3; ++i)
        statuses.append(
            send("POST", url(QStringLiteral("/mkblk/4")), "abcd", upToken(token)).status);
    QCOMPARE(statuses, (QList<int>{200, 503, 200}));

    // Qiniu's own codes come with a reason phrase of their own.
    QVERIFY(m_bucket.setFault(QStringLiteral("stat"), 1, 612));
    // Raw, so the reason phrase of the status line can be read.
    const QByteArray stat = rawExchange(
        m_bucket.port(), "GET /stat/eA== HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QVERIFY2(stat.startsWith("HTTP/1.1 612 No Such Entry\r\n"), stat.constData());
    QVERIFY(stat.toLower().contains("\r\nx-reqid: "));

    // Sent raw: a client library would send the request again on its own.
    QVERIFY(m_bucket.setDropFault(QStringLiteral("form"), 1));
    const QByteArray form = multipartBody("cut", {{"token", token.toUtf8(), {}, {}},
                                                  {"key", "dropped.bin", {}, {}},
                                                  {"file", pattern(2 * kBlock), "d.bin", {}}});
    const QByteArray dropped = rawExchange(
        m_bucket.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                         "boundary=cut\r\nContent-Length: " +
                             QByteArray::number(form.size()) + "\r\n\r\n" + form);
    // A dropped request gets no bytes back at all; the first 200 bytes are printed otherwise.
    QVERIFY2(dropped.isEmpty(), dropped.left(200).constData());
    QCOMPARE(download(QStringLiteral("dropped.bin")).status, 404);

    const QJsonArray log = m_bucket.requestLog();
    // Three mkblk, one stat, the dropped form logged with status 0, and the 404 download just
    // made.
    QCOMPARE(log.size(), 6);
    const QStringList routes{QStringLiteral("mkblk"), QStringLiteral("mkblk"),
                             QStringLiteral("mkblk"), QStringLiteral("stat"),
                             QStringLiteral("form"),  QStringLiteral("download")};
    const QList<int> logged{200, 503, 200, 612, 0, 404};
    for (int i = 0; i < log.size(); ++i) {
        QCOMPARE(log[i][QLatin1StringView("route")].toString(), routes[i]);
        QCOMPARE(log[i][QLatin1StringView("status")].toInt(), logged[i]);
    }
    // A log entry holds exactly route, method, path, host and status.
    QCOMPARE(log[0].toObject(), (QJsonObject{{QStringLiteral("route"), QStringLiteral("mkblk")},
                                             {QStringLiteral("method"), QStringLiteral("POST")},
                                             {QStringLiteral("path"), QStringLiteral("/mkblk/4")},
                                             {QStringLiteral("host"),
                                              QStringLiteral("127.0.0.1:%1").arg(m_bucket.port())},
                                             {QStringLiteral("status"), 200}}));
    QTRY_VERIFY(stagingIsEmpty());

    // After the reset the log starts empty again.
    QVERIFY(m_bucket.resetAdmin());
    QVERIFY(m_bucket.requestLog().isEmpty());
}

void TestDevBucket::faultFromCommandLine()
{
    // A second server started with the failure given on the command line: the first form request
    // gets 579.
    DevBucketProcess other;
    QVERIFY2(other.start({QStringLiteral("--fault"), QStringLiteral("form:1:579")}),
             qPrintable(other.errorString()));
    QNetworkAccessManager network;
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // A form with only a token is enough, since the injected status is answered in its place.
    QHttpPart token;
    token.setRawHeader("Content-Disposition", "form-data; name=\"token\"");
    token.setBody(other.uploadToken().toUtf8());
    form->append(token);
    QNetworkReply *reply =
        network.post(QNetworkRequest(QUrl(other.baseUrl() + QStringLiteral("/"))), form);
    form->setParent(reply);
    QCOMPARE(wait(reply).status, 579);

    DevBucketProcess refused;
    // A --fault naming an unknown route keeps the server from starting.
    QVERIFY(!refused.start({QStringLiteral("--fault"), QStringLiteral("nowhere:1:500")}));
}

void TestDevBucket::settingsFile()
{
    QTemporaryFile settings;
    QVERIFY(settings.open());
    // One account and one bucket owned by it, with the request date check turned off.
    settings.write(R"json({"accounts": [{"accessKey": "AK_FILE", "secretKey": "SK_FILE"}],
                        "buckets": [{"name": "file-bucket", "accessKey": "AK_FILE"}],
                        "checkRequestDate": false})json");
    settings.flush();
    DevBucketProcess other;
    QVERIFY2(other.start({QStringLiteral("--config"), settings.fileName()}),
             qPrintable(other.errorString()));

    QNetworkAccessManager network;
    const auto put = [&](const QString &token) {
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
        form->setParent(reply);
        return wait(reply).status;
    };
    const QByteArray policy = policyFor(QStringLiteral("file-bucket")).toJson();
    // Signed by the file's account the upload succeeds; signed by the command line account the
    // bucket is unknown to it, 631.
    QCOMPARE(put(makeUploadToken(QStringLiteral("AK_FILE"), "SK_FILE", policy)), 200);
    // The bucket belongs to the file's account, not to the one on the command line.
    QCOMPARE(put(makeUploadToken(other.accessKey(), other.secretKey(), policy)), 631);

    // With the date check off, a management call signed an hour ago is still fine.
    const QByteArray path = "/list?bucket=file-bucket";
    // Signed an hour in the past, which only the disabled date check lets through.
    const QByteArray date = QDateTime::currentDateTimeUtc()
                                .addSecs(-3600)
                                .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                .toLatin1();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(other.port());
    QNetworkRequest request(QUrl(other.baseUrl() + QString::fromLatin1(path)));
    request.setRawHeader("X-Qiniu-Date", date);
    request.setRawHeader("Authorization",
                         signQiniuV2(QStringLiteral("AK_FILE"), "SK_FILE", "GET", path, host, {},
                                     {{"X-Qiniu-Date", date}}, {}));
    const HttpReply listed = wait(network.get(request));
    QCOMPARE(listed.status, 200);
    // The listing shows the one object put under its hash key above.
    QCOMPARE(listed.object().value(QStringLiteral("items")).toArray().size(), 1);
}

void TestDevBucket::shapingSlowsAnswers()
{
    // Lower bounds only: the server waits at least this long, however fast the machine.
    QCOMPARE(upload(m_bucket.uploadToken(QStringLiteral("shaped.bin")),
                    QStringLiteral("shaped.bin"), pattern(100 * 1000))
                 .status,
             200);
    QElapsedTimer timer;
    // A latency of 400 ms delays even a 404.
    QVERIFY(m_bucket.setShaping(400, 0));
    timer.start();
    QCOMPARE(download(QStringLiteral("missing")).status, 404);
    QVERIFY(timer.elapsed() >= 400);

    QVERIFY(m_bucket.setShaping(0, 800)); // 100 kB/s
    timer.restart();
    QCOMPARE(download(QStringLiteral("shaped.bin")).body, pattern(100 * 1000));
    // 100 000 bytes at 100 kB/s take about one second; the check allows 900 ms so it holds
    // whatever else took time.
    QVERIFY(timer.elapsed() >= 900);
}

void TestDevBucket::droppedUploadsLeaveNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("form") << "form";
    QTest::newRow("mkblk") << "mkblk";
    QTest::newRow("bput") << "bput";
    QTest::newRow("v2 part") << "v2-part";
}

// The server must notice each vanished upload, answer it with an error and keep nothing of it; a
// partly sent bput leaves the block as it stood before.
void TestDevBucket::droppedUploadsLeaveNothing()
{
    QFETCH(QString, kind);
    const QString token = m_bucket.uploadToken();
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(m_bucket.port()) + "\r\n";
    const QByteArray auth = "Authorization: UpToken " + token.toUtf8() + "\r\n";
    const QByteArray partial = pattern(1024 * 1024);
    const auto head = [&](const QByteArray &requestLine, qint64 length, const QByteArray &extra) {
        return requestLine + " HTTP/1.1\r\n" + host + extra +
               "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };

    QString ctx;
    if (kind == QLatin1StringView("form")) {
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
        // 4194304 bytes declared in the path and in Content-Length, one MiB sent.
        sendAndVanish(m_bucket.port(), head("POST /mkblk/4194304", kBlock, auth), partial);
    } else if (kind == QLatin1StringView("bput")) {
        // mkblk stores the first megabyte properly; the cut bput then continues at offset 1048576.
        ctx = mkblk(kBlock, partial, token).value(QStringLiteral("ctx")).toString();
        sendAndVanish(m_bucket.port(),
                      head("POST /bput/" + ctx.toLatin1() + "/1048576", 2 * 1024 * 1024, auth),
                      partial);
    } else {
        const QString objectPath =
            QStringLiteral("/buckets/%1/objects/%2/uploads")
                .arg(m_bucket.bucket(), encoded(QStringLiteral("vanished.bin")));
        const QString uploadId = send("POST", url(objectPath), {}, upToken(token))
                                     .object()
                                     .value(QStringLiteral("uploadId"))
                                     .toString();
        sendAndVanish(
            m_bucket.port(),
            head("PUT " + objectPath.toLatin1() + '/' + uploadId.toLatin1() + "/1", kBlock, auth),
            partial);
    }
    const QJsonObject last = lastAnswered(kind);
    QVERIFY2(!last.isEmpty(), "the dropped request was not logged as answered");
    // Any error status will do; the log must not show the dropped request as succeeded.
    QVERIFY(last.value(QStringLiteral("status")).toInt() != 200);
    QVERIFY(stagingIsEmpty());
    QCOMPARE(download(QStringLiteral("vanished.bin")).status, 404);

    if (!ctx.isEmpty()) {
        // The block lost nothing it had: the chunk can be sent again.
        const HttpReply retry =
            send("POST", url(QStringLiteral("/bput/%1/1048576").arg(ctx)), partial, upToken(token));
        QCOMPARE(retry.status, 200);
        // The checksum covers 2 MiB, the first chunk and the retried one, so nothing from the
        // vanished request was kept.
        QCOMPARE(retry.object().value(QStringLiteral("checksum")).toString(),
                 blockChecksum(partial + partial));
    }
}

void TestDevBucket::unsafeKeysStayInsideTheDataFolder_data()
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

// Each key must be stored, served under its own name and listed, while every file on disk stays
// under a hash name inside the data folder.
void TestDevBucket::unsafeKeysStayInsideTheDataFolder()
{
    QFETCH(QString, key);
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
    QCOMPARE(statusOf(answer), 200);
    QCOMPARE(bodyOf(answer), content);

    QDir data(m_bucket.dataDir());
    QVERIFY(!QFile::exists(data.absoluteFilePath(QStringLiteral("../outside.txt"))));
    QVERIFY(!QFile::exists(data.absoluteFilePath(QStringLiteral("../../outside.txt"))));
    // Objects are named by hashes only.
    static const QRegularExpression objectName(
        QStringLiteral("^buckets/demo-bucket/[0-9a-f]{40}(-[0-9a-f]{16}\\.bin|\\.json)$"));
    // Only hash-named bucket files and sessions are allowed; a file carrying any part of a key
    // fails with its path printed.
    for (const QString &file : filesUnder(m_bucket.dataDir()))
        QVERIFY2(objectName.match(file).hasMatch() ||
                     file.startsWith(QLatin1StringView("sessions/")),
                 qPrintable(file));

    QString marker;
    const QStringList listed = listKeys(key, 10, &marker);
    QVERIFY(listed.contains(key));
}

void TestDevBucket::largeUploadStreams()
{
    // Neither the upload nor the download is held in memory: the server's peak stays put.
    constexpr qint64 size = 160 * 1024 * 1024;
    QTemporaryFile source;
    QVERIFY(source.open());
    const QByteArray piece = pattern(kBlock);
    QiniuEtagHasher hasher;
    // Forty writes of kBlock make the 160 MiB file and its expected etag.
    for (qint64 written = 0; written < size; written += piece.size()) {
        QCOMPARE(source.write(piece), piece.size());
        hasher.addData(piece);
    }
    QVERIFY(source.flush());
    source.seek(0);
    const QString hash = hasher.result();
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
    // The body device makes the upload stream from disk.
    file.setBodyDevice(&source);
    form->append(file);
    QNetworkReply *post = m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form);
    form->setParent(post);
    const HttpReply stored = wait(post);
    QCOMPARE(stored.status, 200);
    QCOMPARE(stored.object().value(QStringLiteral("hash")).toString(), hash);

    QNetworkReply *get =
        m_network.get(QNetworkRequest(QUrl(m_bucket.downloadBase() + QStringLiteral("large.bin"))));
    QiniuEtagHasher received;
    qint64 receivedSize = 0;
    // Draining each readyRead keeps the client from buffering the whole object too.
    connect(get, &QNetworkReply::readyRead, this, [&] {
        const QByteArray data = get->readAll();
        receivedSize += data.size();
        received.addData(data);
    });
    const HttpReply downloaded = wait(get);
    QCOMPARE(downloaded.status, 200);
    // Bytes wait read after the last readyRead finish the hash.
    received.addData(downloaded.body);
    QCOMPARE(receivedSize + downloaded.body.size(), size);
    QCOMPARE(received.result(), hash);

    const qint64 growthKiB = peakMemoryKiB(m_bucket.processId()) - before;
    // A server holding either transfer in memory would grow far more than 32 MiB.
    QVERIFY2(growthKiB < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growthKiB)));
}

void TestDevBucket::restartKeepsObjects()
{
    QCOMPARE(upload(m_bucket.uploadToken(), QStringLiteral("kept.txt"), "kept").status, 200);
    // Stopping first keeps a running server from seeing the leftover staged file.
    m_bucket.stop();
    // What a crash mid-upload leaves behind is cleared on the next start.
    QFile leftover(m_bucket.dataDir() + QStringLiteral("/staging/upload-crashed.part"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));
    QCOMPARE(download(QStringLiteral("kept.txt")).body, QByteArray("kept"));
    // Startup must have removed the leftover.
    QVERIFY(stagingIsEmpty());
    QString marker;
    QCOMPARE(listKeys(QStringLiteral("kept"), 10, &marker),
             QStringList{QStringLiteral("kept.txt")});
}

// Sizes that leave a short last piece; the last row sends 5 MiB parts that do not line up with
// kBlock.
void TestDevBucket::resumableUploadsMoveTheirPieces_data()
{
    QTest::addColumn<bool>("v2");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieceSize");

    QTest::newRow("v1 blocks") << false << 2 * kBlock + 1000 << kBlock;
    QTest::newRow("v2, parts of whole blocks") << true << 2 * kBlock + 1000 << kBlock;
    QTest::newRow("v2, parts across blocks") << true << 3 * kBlock + 7 << 5 * 1024 * 1024;
}

void TestDevBucket::resumableUploadsMoveTheirPieces()
{
    QFETCH(bool, v2);
    QFETCH(int, size);
    QFETCH(int, pieceSize);

    const QString key = QStringLiteral("moved/%1.bin").arg(QTest::currentDataTag());
    const QByteArray content = pattern(size);
    const QString token = m_bucket.uploadToken();
    const QString sessions = m_bucket.dataDir() + QStringLiteral("/sessions");
    // Sessions store v2 parts as ".part" and v1 blocks as ".blk"; only files with the route's
    // suffix are counted.
    const QString pieceSuffix = v2 ? QStringLiteral(".part") : QStringLiteral(".blk");
    // Inodes already present are recorded so only files this upload adds are compared.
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
    // The new piece files must number exactly as the upload's pieces, one file per piece.
    const QSet<quint64> pieces = inodesUnder(sessions, pieceSuffix) - sessionsBefore;
    QCOMPARE(pieces.size(), pieceSizes(size, pieceSize).size());

    const HttpReply made =
        v2 ? completeV2(key, uploadId, etags, token) : makeFile(key, size, ctxs, token);
    QCOMPARE(made.status, 200);
    QCOMPARE(made.object().value(u"hash"_qs).toString(), etagOfData(content));

    // The object is made of the very files that arrived: moved, not copied, and spent.
    QCOMPARE(inodesUnder(bucketDir(), QStringLiteral(".bin")) - bucketBefore, pieces);
    // After completion the sessions hold only what they held before.
    QCOMPARE(inodesUnder(sessions, pieceSuffix), sessionsBefore);
    QCOMPARE(download(key).body, content);
    const HttpReply again =
        v2 ? completeV2(key, uploadId, etags, token) : makeFile(key, size, ctxs, token);
    // The pieces are spent, so the same completion again is refused: 612 for v2, 701 for v1.
    QCOMPARE(again.status, v2 ? 612 : 701);

    // Replaced by a one-piece object, its pieces go.
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "small").status, 200);
    // A small form upload replaces the object; the bucket ends with exactly one new data file, so
    // the moved pieces were removed.
    QCOMPARE(inodesUnder(bucketDir(), QStringLiteral(".bin")).size(), bucketBefore.size() + 1);
    QCOMPARE(download(key).body, QByteArray("small"));
}

void TestDevBucket::downloadRangesAcrossPieces_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last"); // -1: to the end

    // Ranges that start, end or cross at block boundaries of an object stored in three pieces.
    QTest::newRow("inside the first piece") << qint64(10) << qint64(99);
    QTest::newRow("over one boundary") << qint64(kBlock - 5) << qint64(kBlock + 4);
    QTest::newRow("over two boundaries") << qint64(100) << qint64(2 * kBlock + 99);
    QTest::newRow("from a boundary to the end") << qint64(2 * kBlock) << qint64(-1);
    QTest::newRow("last byte of a piece") << qint64(kBlock - 1) << qint64(kBlock - 1);
}

void TestDevBucket::downloadRangesAcrossPieces()
{
    QFETCH(qint64, first);
    QFETCH(qint64, last);

    const QString key = QStringLiteral("ranges/pieces.bin");
    const QByteArray content = pattern(2 * kBlock + 1000);
    // The rows share one object, uploaded only when it is not already there with the right
    // content.
    if (download(key).body != content)
        QCOMPARE(putResumable(key, content).status, 200);

    const QByteArray range = "bytes=" + QByteArray::number(first) + '-' +
                             (last < 0 ? QByteArray() : QByteArray::number(last));
    const HttpReply reply = send("GET", m_bucket.downloadBase() + key, {}, {{"Range", range}});
    // An open range ends at the last byte: from 2 * kBlock it ends at 2 * kBlock + 999, a body of
    // 1000 bytes.
    const qint64 end = last < 0 ? content.size() - 1 : last;
    QCOMPARE(reply.status, 206);
    QCOMPARE(reply.body, content.mid(first, end - first + 1));
    QCOMPARE(reply.header("Content-Range"), "bytes " + QByteArray::number(first) + '-' +
                                                QByteArray::number(end) + '/' +
                                                QByteArray::number(content.size()));

    // HEAD and stat report the whole object's size and hash whatever ranges were served.
    const HttpReply head = send("HEAD", m_bucket.downloadBase() + key);
    QCOMPARE(head.header("Content-Length").toLongLong(), qint64(content.size()));
    const HttpReply stat = manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1());
    QCOMPARE(stat.object().value(u"fsize"_qs).toInteger(), qint64(content.size()));
    QCOMPARE(stat.object().value(u"hash"_qs).toString(), etagOfData(content));
}

void TestDevBucket::replacedObjectStaysReadableWhileDownloading()
{
    const QString key = QStringLiteral("replaced-while-read.bin");
    // kBlock + 100 000 bytes at 8000 kbit/s, about a million bytes a second, take over four
    // seconds to send.
    const QByteArray before = pattern(kBlock + 100 * 1000);
    QCOMPARE(putResumable(key, before).status, 200);

    // Slow enough that the replacement lands while the download is under way.
    QVERIFY(m_bucket.setShaping(0, 8000));
    QNetworkReply *get = m_network.get(QNetworkRequest(QUrl(m_bucket.downloadBase() + key)));
    QByteArray received;
    connect(get, &QNetworkReply::readyRead, this, [&] { received += get->readAll(); });
    // The first bytes arriving show the download is under way before the replacement is uploaded.
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 30000);
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "after").status, 200);
    // Unshaped again, so the rest of the download finishes quickly.
    QVERIFY(m_bucket.setShaping(0, 0));
    const HttpReply done = wait(get);
    QCOMPARE(done.status, 200);
    // The download begun before the replacement returns the old content whole.
    QCOMPARE(received + done.body, before);

    // Once nobody reads the old object, its pieces are gone.
    QCOMPARE(download(key).body, QByteArray("after"));
    // Once the download is done, only one data file with the key's stem may remain, that of
    // "after"; QTRY allows the old pieces to go a little later.
    QTRY_COMPARE(QDir(bucketDir()).entryList({nameOfKey(key) + QStringLiteral("-*.bin")}).size(),
                 1);
}

void TestDevBucket::singleFileObjectsStillServe()
{
    // An object as earlier versions kept it: all its bytes in one file the record names.
    const QString key = QStringLiteral("legacy/one-file.bin");
    // kBlock + 5 bytes, longer than one block, stored in one data file.
    const QByteArray content = pattern(kBlock + 5);
    const QString stem = nameOfKey(key);
    m_bucket.stop();
    // The server is down while the files are written, so it first reads them on start.
    QFile data(bucketDir() + u'/' + stem + QStringLiteral("-00000000deadbeef.bin"));
    QVERIFY(data.open(QIODevice::WriteOnly));
    data.write(content);
    data.close();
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
    // The start must accept the one-file layout.
    QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));

    QCOMPARE(download(key).body, content);
    // The last 10 bytes from the single data file.
    const HttpReply range =
        send("GET", m_bucket.downloadBase() + key, {}, {{"Range", "bytes=-10"}});
    QCOMPARE(range.body, content.right(10));
    QCOMPARE(manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1())
                 .object()
                 .value(u"hash"_qs)
                 .toString(),
             etagOfData(content));
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "new").status, 200);
    // Replacing the key removes the old data file, possibly after the answer.
    QTRY_VERIFY(!data.exists());
    QCOMPARE(download(key).body, QByteArray("new"));
}

// Unfinished v1 blocks and a v2 upload must survive a restart and be completed afterwards, with
// chunks the server wrote but never answered ignored.
void TestDevBucket::contextsSurviveRestart()
{
    const QString token = m_bucket.uploadToken();
    // kBlock + 3 MiB: one whole block, then a 3 MiB block of which only the first 1 MiB is sent
    // before the restart.
    const QByteArray content = pattern(kBlock + 3 * 1024 * 1024);
    const int chunk = 1024 * 1024;
    // Block files live in sessions/blocks; those there already belong to earlier tests and are
    // excluded below.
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
    // Part 1 is one block; part 2 follows after the restart.
    const QString one = putV2Part(key, uploadId, 1, content.left(kBlock), token);
    QVERIFY(!one.isEmpty());

    const quint16 port = m_bucket.port();
    m_bucket.stop();
    // A chunk that reached the disk but was never answered is not part of the block.
    QStringList blocks = blockDir.entryList({QStringLiteral("*.blk")});
    blocks.removeIf([&](const QString &name) { return earlierBlocks.contains(name); });
    // Two new block files: the whole block and the partly sent one.
    QCOMPARE(blocks.size(), 2);
    for (const QString &name : std::as_const(blocks)) {
        QFile block(blockDir.filePath(name));
        // Only the partial block, at 1 MiB, is shorter than kBlock; bytes are appended to it that
        // no answer ever covered.
        if (block.size() < kBlock) {
            QVERIFY(block.open(QIODevice::Append));
            block.write("unanswered chunk");
        }
    }
    // The restart must keep the port, checked next, since the ctxs and upload id are used against
    // the same address afterwards.
    QVERIFY2(m_bucket.restart(), qPrintable(m_bucket.errorString()));
    QCOMPARE(m_bucket.port(), port);

    // The next chunk goes at offset 1 MiB, the length the last answer reported; the server must
    // drop the appended bytes to accept it.
    const HttpReply next = send("POST", url(QStringLiteral("/bput/%1/%2").arg(partial).arg(chunk)),
                                content.mid(kBlock + chunk), upToken(token));
    QCOMPARE(next.status, 200);
    const HttpReply file = makeFile(QStringLiteral("survives/v1.bin"), content.size(),
                                    {whole, next.object().value(u"ctx"_qs).toString()}, token);
    QCOMPARE(file.status, 200);
    // The v1 object hashes to the original content, so the appended bytes did not get into it.
    QCOMPARE(file.object().value(u"hash"_qs).toString(), etagOfData(content));
    QCOMPARE(download(QStringLiteral("survives/v1.bin")).body, content);

    // Part 2 is the remaining 3 MiB, accepted after the restart under the same upload id.
    const QString two = putV2Part(key, uploadId, 2, content.mid(kBlock), token);
    QVERIFY(!two.isEmpty());
    const HttpReply completed = completeV2(key, uploadId, {one, two}, token);
    QCOMPARE(completed.status, 200);
    QCOMPARE(download(key).body, content);
    // Completion leaves nothing in staging.
    QVERIFY(stagingIsEmpty());
}

void TestDevBucket::contextLifetime_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings"); // a settings file, when not empty
    QTest::addColumn<qint64>("lifetime");

    // The default lifetime is seven days, 604 800 s; --context-lifetime-s and the settings file's
    // contextLifetimeSeconds set another, 0 included.
    QTest::newRow("default: seven days") << QStringList() << QByteArray() << qint64(7 * 24 * 3600);
    QTest::newRow("an hour") << QStringList{u"--context-lifetime-s"_qs, u"3600"_qs} << QByteArray()
                             << qint64(3600);
    QTest::newRow("none") << QStringList{u"--context-lifetime-s"_qs, u"0"_qs} << QByteArray()
                          << qint64(0);
    QTest::newRow("none, from the settings file")
        << QStringList() << QByteArray(R"({"contextLifetimeSeconds": 0})") << qint64(0);
}

void TestDevBucket::contextLifetime()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(qint64, lifetime);

    QTemporaryFile file;
    if (!settings.isEmpty()) {
        QVERIFY(file.open());
        file.write(settings);
        file.flush();
        // A settings file is passed with --config only for rows that bring one.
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

    // Times taken before and after the request bracket expired_at: it must lie between before +
    // lifetime and after + lifetime.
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
    QVERIFY(expireAt >= before + lifetime &&
            expireAt <= QDateTime::currentSecsSinceEpoch() + lifetime);

    // An expired ctx is refused at bput and mkfile; an expired upload takes no part.
    const bool expired = lifetime == 0;
    // mkfile with an expired ctx gives 701.
    QCOMPARE(
        post(QStringLiteral("/mkfile/4/key/") + encoded(u"lifetime.bin"_qs), ctx.toLatin1()).status,
        expired ? 701 : 200);
    // A fresh block whose ctx the following bput continues.
    const HttpReply second = post(QStringLiteral("/mkblk/8"), "data");
    QCOMPARE(
        post(QStringLiteral("/bput/%1/4").arg(second.object().value(u"ctx"_qs).toString()), "more")
            .status,
        expired ? 701 : 200);
    const QString uploadId = init.object().value(u"uploadId"_qs).toString();
    // A part sent to an expired upload gives 612.
    QCOMPARE(post(objectPath + QStringLiteral("/%1/1").arg(uploadId), "part", "PUT").status,
             expired ? 612 : 200);
}

void TestDevBucket::dropReplyCarriesOutTheRequest_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("fromCommandLine");

    // The one row from the command line restarts the shared server with the failure armed.
    QTest::newRow("mkfile") << "mkfile" << false;
    QTest::newRow("mkfile, from the command line") << "mkfile" << true;
    QTest::newRow("form") << "form" << false;
    QTest::newRow("v2-complete") << "v2-complete" << false;
}

void TestDevBucket::dropReplyCarriesOutTheRequest()
{
    QFETCH(QString, route);
    QFETCH(bool, fromCommandLine);

    // The shared server is started with the failure on its command line; the guard below starts it
    // again with no arguments on leaving, whatever the test's outcome.
    if (fromCommandLine)
        QVERIFY2(m_bucket.start({u"--fault"_qs, route + u":1:drop-reply"_qs}),
                 qPrintable(m_bucket.errorString()));
    auto restore = qScopeGuard([&] {
        if (fromCommandLine)
            m_bucket.start();
    });
    const QString key = QStringLiteral("drop-reply/%1.bin").arg(QTest::currentDataTag());
    const QByteArray content = pattern(kBlock + 1234);
    const QString token = m_bucket.uploadToken();
    // Header lines for the raw requests, signed with the current token.
    const QByteArray head = "Host: 127.0.0.1:" + QByteArray::number(m_bucket.port()) +
                            "\r\nAuthorization: UpToken " + token.toUtf8() + "\r\n";

    QByteArray request;
    if (route == QLatin1StringView("form")) {
        const QByteArray form = multipartBody("cut", {{"token", token.toUtf8(), {}, {}},
                                                      {"key", key.toUtf8(), {}, {}},
                                                      {"file", content, "d.bin", {}}});
        request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                  "boundary=cut\r\nContent-Length: " +
                  QByteArray::number(form.size()) + "\r\n\r\n" + form;
    } else if (route == QLatin1StringView("mkfile")) {
        // Blocks are sent the normal way; only the final mkfile goes raw.
        const QByteArray ctxs = sendBlocks(content, token).join(u',').toLatin1();
        request = "POST /mkfile/" + QByteArray::number(content.size()) + "/key/" +
                  encoded(key).toLatin1() + " HTTP/1.1\r\n" + head +
                  "Content-Length: " + QByteArray::number(ctxs.size()) + "\r\n\r\n" + ctxs;
    } else {
        const QString uploadId = send("POST", url(v2Path(key)), {}, upToken(token))
                                     .object()
                                     .value(u"uploadId"_qs)
                                     .toString();
        // Both parts are sent the normal way; only the completion goes raw.
        const QString etag1 = putV2Part(key, uploadId, 1, content.left(kBlock), token);
        const QString etag2 = putV2Part(key, uploadId, 2, content.mid(kBlock), token);
        const QByteArray body =
            QJsonDocument(
                QJsonObject{{u"parts"_qs,
                             QJsonArray{QJsonObject{{u"partNumber"_qs, 1}, {u"etag"_qs, etag1}},
                                        QJsonObject{{u"partNumber"_qs, 2}, {u"etag"_qs, etag2}}}}})
                .toJson(QJsonDocument::Compact);
        request = "POST " + v2Path(key).toLatin1() + '/' + uploadId.toLatin1() + " HTTP/1.1\r\n" +
                  head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // Armed only now, right before the request it is meant to hit.
    if (!fromCommandLine)
        QVERIFY(m_bucket.setDropReplyFault(route, 1));
    // Sent raw: a client library would send the request again on its own.
    const QByteArray answer = rawExchange(m_bucket.port(), request);
    // A dropped reply means the connection closes with no bytes at all.
    QVERIFY2(answer.isEmpty(), answer.left(200).constData());

    // The log shows status 0; toInt(-1) makes a missing status fail the comparison instead of
    // reading as 0.
    QCOMPARE(lastAnswered(route).value(u"status"_qs).toInt(-1), 0);
    // The answer was lost, the work was not.
    QCOMPARE(download(key).body, content);
    QCOMPARE(manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1())
                 .object()
                 .value(u"hash"_qs)
                 .toString(),
             etagOfData(content));
    // Nothing is left in staging after the dropped answer.
    QVERIFY(stagingIsEmpty());
}

void TestDevBucket::badOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each row's arguments alone must make the server refuse to start.
    QTest::newRow("unknown fault action")
        << QStringList{u"--fault"_qs, u"mkfile:1:drop-replies"_qs};
    QTest::newRow("unknown shaping mode") << QStringList{u"--shaping"_qs, u"both"_qs};
    QTest::newRow("negative lifetime") << QStringList{u"--context-lifetime-s"_qs, u"-1"_qs};
    QTest::newRow("lifetime not a number") << QStringList{u"--context-lifetime-s"_qs, u"soon"_qs};
}

void TestDevBucket::badOptionsAreRefused()
{
    QFETCH(QStringList, arguments);
    DevBucketProcess refused;
    QVERIFY(!refused.start(arguments));
}

void TestDevBucket::sharedShapingIsOneLink()
{
    // 8000 kbit/s shared: two uploads at once together move no faster than that one link
    // (a lower bound on their time: each connection on its own would finish in half of it).
    constexpr int size = 600 * 1000;
    // 8000 kbit/s is 1 000 000 bytes a second.
    constexpr double limitBytesPerSecond = 8000 * 1000 / 8.0;
    // The third argument makes the limit one link shared by all connections.
    QVERIFY(m_bucket.setShaping(0, 8000, true));
    const QString token = m_bucket.uploadToken();
    QElapsedTimer timer;
    timer.start();
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 2; ++i) {
        QNetworkRequest request(QUrl(url(QStringLiteral("/mkblk/%1").arg(size))));
        for (const auto &[name, value] : upToken(token))
            request.setRawHeader(name, value);
        // Both uploads start before either is waited for, so they run at once.
        replies.append(m_network.post(request, pattern(size)));
    }
    for (QNetworkReply *reply : replies)
        QCOMPARE(wait(reply).status, 200);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QVERIFY(m_bucket.setShaping(0, 0));
    // Two uploads of 600 000 bytes are 1.2 MB; on one shared link they take at least 1.2 s, about
    // 1 MB/s, while two separate links would double it. The 1.3 factor leaves room for timing
    // slack.
    const double rate = 2 * size / seconds;
    QVERIFY2(rate <= 1.3 * limitBytesPerSecond, qPrintable(QStringLiteral("%1 bytes/s").arg(rate)));
}

void TestDevBucket::serverDiesWithTheTestProcess()
{
#ifndef Q_OS_LINUX
    // Elsewhere the server is not tied to its parent, so the test does not apply.
    QSKIP("the server follows its parent on Linux only");
#else
    QProcess holder;
    // The holder's stderr comes through, so a failed server start shows its message.
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-devbucket")});
    QVERIFY(holder.waitForStarted());
    QDeadlineTimer deadline(60000);
    // Waits up to a minute for the pid line, stopping early if the holder exits.
    while (!holder.canReadLine() && holder.state() == QProcess::Running && !deadline.hasExpired())
        holder.waitForReadyRead(1000);
    const qint64 server = holder.readLine().trimmed().toLongLong();
    QVERIFY(server > 0);
    QVERIFY(!processIsGone(server));
    // kill() sends SIGKILL on Linux, so the holder cannot run any cleanup of its own.
    holder.kill(); // no chance to stop the server itself
    QVERIFY(holder.waitForFinished());
    // The server must exit within 30 s of its parent's death.
    QTRY_VERIFY_WITH_TIMEOUT(processIsGone(server), 30000);
#endif
}

int main(int argc, char *argv[])
{
    // Checked before QCoreApplication is created, since this mode creates its own and runs no
    // tests.
    if (argc == 2 && qstrcmp(argv[1], "--hold-devbucket") == 0)
        return holdDevBucket(argc, argv);
    QCoreApplication app(argc, argv);
    TestDevBucket test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devbucket.moc"
