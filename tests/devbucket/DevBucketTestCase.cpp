/*
 * Shared helpers of the dev bucket tests: free functions that make test data, raw HTTP requests
 * and multipart bodies and read raw answers, and DevBucketTestCase methods that talk to m_bucket
 * through m_network. Every method request goes through send(), which blocks in wait() until the
 * reply finishes or times out. manage() signs management requests with the bucket's keys in
 * Qiniu's V2 scheme. The three upload paths have their helpers: the form (postForm, upload), the
 * v1 resumable blocks (mkblk, sendBlocks, makeFile, putResumable) and the v2 multipart upload
 * (v2Path, putV2Part, completeV2).
 */
#include "DevBucketTestCase.h"

#include "protocol/Base64Codec.h"
#include "protocol/QiniuEntry.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

// Two minutes for a reply; wait() reports a reply still unfinished then as TimeoutError.
constexpr int kReplyTimeoutMs = 120000;

} // namespace

// Byte i is (7 * i + 3) mod 256: bytes 0, 1, 2 are 3, 10, 17, and byte 37 is 262 & 0xFF = 6. As 7
// is odd, every byte value comes once in each 256 bytes.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((7 * i + 3) & 0xFF);
    return data;
}

// The policy stays valid for an hour from now.
QiniuPutPolicy policyFor(const QString &scope)
{
    QiniuPutPolicy policy;
    policy.scope = scope;
    policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
    return policy;
}

// URL-safe Base64 of the UTF-8 text, padding kept, as keys go into upload paths.
QString encoded(const QString &text)
{
    return Base64Codec::urlSafeStringFromData(text.toUtf8(), Base64Codec::Padding::Keep);
}

QString entry(const QString &bucket, const QString &key)
{
    return QiniuEntry{bucket, key}.encoded();
}

// URL-safe Base64 of the block's SHA-1, padding kept.
QString blockChecksum(const QByteArray &data)
{
    return Base64Codec::urlSafeStringFromData(
        QCryptographicHash::hash(data, QCryptographicHash::Sha1), Base64Codec::Padding::Keep);
}

// An empty answer means either no connection within 10 s or a server that closed without a byte.
// Reading goes on until the server closes or 30 s pass without data; what arrived with the close
// is read last.
QByteArray rawExchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000))
        return {};
    socket.write(request);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

// complete false leaves out the closing delimiter and the last CRLF, giving a body that breaks off
// inside the last part.
QByteArray multipartBody(const QByteArray &boundary, const QList<FormPart> &parts, bool complete)
{
    QByteArray body;
    for (const FormPart &part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + '"';
        if (!part.fileName.isNull())
            body += "; filename=\"" + part.fileName + '"';
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    if (complete)
        body += "--" + boundary + "--\r\n";
    else
        body.chop(2);
    return body;
}

// "HTTP/1.1 " is nine characters, so bytes 9 to 11 are the code: 612 from "HTTP/1.1 612 No Such
// Entry"; anything not a number gives 0.
int statusOf(const QByteArray &rawAnswer)
{
    return rawAnswer.mid(9, 3).toInt();
}

QByteArray bodyOf(const QByteArray &rawAnswer)
{
    // The body is whatever follows the first blank line.
    return rawAnswer.mid(rawAnswer.indexOf("\r\n\r\n") + 4);
}

// Every file under dir, hidden and system ones too, at any depth, as paths relative to dir.
QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    return files;
}

// The lower-case hex SHA-1 of the key's UTF-8, always 40 characters.
QString nameOfKey(const QString &key)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Starts a bucket and prints its process id as one line on standard output, then sleeps until
// killed; pause() is looped because it returns after each caught signal. Exits 1 with the error on
// stderr when the bucket does not start.
int holdDevBucket(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    DevBucketProcess bucket;
    if (!bucket.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(bucket.errorString()));
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(bucket.processId()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// The event loop runs only when the reply has not finished, and ends on finished or on the
// timeout. Status is 0 when no HTTP status came; header names are lower-cased so tests look them
// up in one case. abort() stops a timed-out reply before it is deleted.
HttpReply DevBucketTestCase::wait(QNetworkReply *reply)
{
    QEventLoop loop;
    QTimer::singleShot(kReplyTimeoutMs, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    HttpReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
    result.body = reply->readAll();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        result.headers.insert(name.toLower(), value);
    reply->abort();
    reply->deleteLater();
    return result;
}

// HEAD needs head(); every other method, with its body, goes through sendCustomRequest.
HttpReply DevBucketTestCase::send(const QByteArray &method, const QString &address,
                                  const QByteArray &body, const Headers &headers)
{
    QNetworkRequest request{QUrl(address)};
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (method == "HEAD")
        return wait(m_network.head(request));
    return wait(m_network.sendCustomRequest(request, method, body));
}

// A null fileName leaves out filename=, an empty contentType the part's Content-Type. The
// multipart body is owned by the reply, so it is freed with it.
HttpReply DevBucketTestCase::postForm(const QList<FormPart> &parts)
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
    QNetworkReply *reply = m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form);
    form->setParent(reply);
    return wait(reply);
}

HttpReply DevBucketTestCase::upload(const QString &token, const QString &key,
                                    const QByteArray &content, const QByteArray &contentType)
{
    return postForm({{"token", token.toUtf8(), {}, {}},
                     {"key", key.toUtf8(), {}, {}},
                     {"file", content, "upload.bin", contentType}});
}

Headers DevBucketTestCase::upToken(const QString &token) const
{
    return {{"Authorization", "UpToken " + token.toUtf8()},
            {"Content-Type", "application/octet-stream"}};
}

HttpReply DevBucketTestCase::manage(const QByteArray &method, const QByteArray &pathWithQuery,
                                    const QByteArray &body, const QByteArray &secretKey,
                                    const QByteArray &date)
{
    const QByteArray contentType = "application/x-www-form-urlencoded";
    const QByteArray qiniuDate = date.isEmpty()
                                     ? QDateTime::currentDateTimeUtc()
                                           .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                           .toLatin1()
                                     : date;
    const Headers signedHeaders{{"X-Qiniu-Date", qiniuDate}};
    const QByteArray host = "127.0.0.1:" + QByteArray::number(m_bucket.port());
    const QByteArray authorization =
        signQiniuV2(m_bucket.accessKey(), secretKey.isEmpty() ? m_bucket.secretKey() : secretKey,
                    method, pathWithQuery, host, contentType, signedHeaders, body);
    return send(method, url(QString::fromLatin1(pathWithQuery)), body,
                {{"Authorization", authorization},
                 {"Content-Type", contentType},
                 {"X-Qiniu-Date", qiniuDate}});
}

// The key is percent-encoded except '/' and '+'.
HttpReply DevBucketTestCase::download(const QString &key)
{
    const QByteArray path =
        "/dl/" + m_bucket.bucket().toUtf8() + '/' + QUrl::toPercentEncoding(key, "/+");
    return send("GET", url(QString::fromLatin1(path)));
}

// marker goes both ways and must not be null: empty asks from the start, and after the call it
// holds the marker the answer gave for the next page.
QStringList DevBucketTestCase::listKeys(const QString &prefix, int limit, QString *marker)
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

// An empty object for any status but 200.
QJsonObject DevBucketTestCase::mkblk(int blockSize, const QByteArray &chunk, const QString &token)
{
    const HttpReply reply =
        send("POST", url(QStringLiteral("/mkblk/%1").arg(blockSize)), chunk, upToken(token));
    return reply.status == 200 ? reply.object() : QJsonObject();
}

bool DevBucketTestCase::stagingIsEmpty() const
{
    return QDir(m_bucket.dataDir() + QStringLiteral("/staging"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
        .isEmpty();
}

// Polls the request log every 50 ms for up to 30 s until its last entry is of route and has a
// status; empty when that never happens.
QJsonObject DevBucketTestCase::lastAnswered(const QString &route)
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

// kBlock-sized blocks, the last one shorter: kBlock + 1234 bytes give blocks of kBlock and 1234.
// Empty when any block fails, and also for empty content.
QStringList DevBucketTestCase::sendBlocks(const QByteArray &content, const QString &token)
{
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

HttpReply DevBucketTestCase::makeFile(const QString &key, qint64 size, const QStringList &ctxs,
                                      const QString &token)
{
    return send("POST", url(QStringLiteral("/mkfile/%1/key/%2").arg(size).arg(encoded(key))),
                ctxs.join(u',').toLatin1(), upToken(token));
}

// The token is scoped to this key.
HttpReply DevBucketTestCase::putResumable(const QString &key, const QByteArray &content)
{
    const QString token = m_bucket.uploadToken(key);
    return makeFile(key, content.size(), sendBlocks(content, token), token);
}

QString DevBucketTestCase::v2Path(const QString &key) const
{
    return QStringLiteral("/buckets/%1/objects/%2/uploads").arg(m_bucket.bucket(), encoded(key));
}

QString DevBucketTestCase::putV2Part(const QString &key, const QString &uploadId, int number,
                                     const QByteArray &data, const QString &token)
{
    const HttpReply reply =
        send("PUT", url(v2Path(key) + QStringLiteral("/%1/%2").arg(uploadId).arg(number)), data,
             upToken(token));
    return reply.status == 200 ? reply.object().value(u"etag"_qs).toString() : QString();
}

// Parts are numbered 1, 2, ... in the order of etags.
HttpReply DevBucketTestCase::completeV2(const QString &key, const QString &uploadId,
                                        const QStringList &etags, const QString &token)
{
    QJsonArray parts;
    for (qsizetype i = 0; i < etags.size(); ++i)
        parts.append(QJsonObject{{u"partNumber"_qs, int(i + 1)}, {u"etag"_qs, etags[i]}});
    return send("POST", url(v2Path(key) + u'/' + uploadId),
                QJsonDocument(QJsonObject{{u"parts"_qs, parts}}).toJson(QJsonDocument::Compact),
                upToken(token));
}

QString DevBucketTestCase::bucketDir() const
{
    return m_bucket.dataDir() + QStringLiteral("/buckets/demo-bucket");
}
