// Form upload: POST / with multipart/form-data, the token checks of an upload and
// what a form upload stores and answers.

#include "TestDevBucketUpload.h"

#include "protocol/Digest.h"
#include "protocol/QiniuEtag.h"

#include <QDateTime>
#include <QHttpMultiPart>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>

// Each row gives a token, a key and content to upload, plus the status and error text expected.
// Every row runs after tokenChecks has stored "hello world" as "taken.txt".
void TestDevBucketUpload::tokenChecks_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");

    // Builds an upload token for the scope from policyFor. An optional edit changes the policy
    // before it is signed.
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
    // Changes the character three places past the access key's length. It becomes B if it was A,
    // and A otherwise, so it always differs from the good token.
    badSignature[m_bucket.accessKey().size() + 3] =
        badSignature[m_bucket.accessKey().size() + 3] == u'A' ? u'B' : u'A';
    // This token is signed with the bucket's real secret key, but it names an access key the
    // server does not have.
    const QString strangerToken = makeUploadToken(QStringLiteral("STRANGER"), m_bucket.secretKey(),
                                                  policyFor(bucket).toJson());

    // "taken.txt" holds "hello world" (see tokenChecks).
    const QByteArray same = "hello world";
    const QByteArray other = "other content";
    QTest::newRow("missing") << QString() << "a.txt" << same << 401 << "token not specified";
    QTest::newRow("bad signature") << badSignature << "a.txt" << same << 401 << "bad token";
    QTest::newRow("unknown access key") << strangerToken << "a.txt" << same << 401 << "bad token";
    // section(':', 0, 1) keeps only the first two colon-separated fields, so the token lacks its
    // third part.
    QTest::newRow("not three parts")
        << good.section(u':', 0, 1) << "a.txt" << same << 401 << "bad token";
    QTest::newRow("expired") << token(bucket,
                                      [](QiniuPutPolicy &p) {
                                          // A deadline ten seconds in the past, so the token has
                                          // already expired when it is checked.
                                          p.deadline = QDateTime::currentSecsSinceEpoch() - 10;
                                      })
                             << "a.txt" << same << 401 << "token out of date";
    QTest::newRow("unknown bucket")
        << token(QStringLiteral("no-such-bucket")) << "a.txt" << same << 631 << "no such bucket";
    // A "bucket:key" scope allows that one key only, so uploading as two.txt is refused.
    QTest::newRow("key outside scope") << token(bucket + QStringLiteral(":one.txt")) << "two.txt"
                                       << same << 403 << "key doesn't match scope";
    // With isPrefixalScope set, the text after the colon is a prefix the key must start with.
    // "pages/x.html" does not start with "builds/".
    QTest::newRow("key outside prefix")
        << token(bucket + QStringLiteral(":builds/"),
                 [](QiniuPutPolicy &p) { p.isPrefixalScope = true; })
        << "pages/x.html" << same << 403 << "key doesn't match scope";
    QTest::newRow("key inside prefix") << token(bucket + QStringLiteral(":builds/"),
                                                [](QiniuPutPolicy &p) { p.isPrefixalScope = true; })
                                       << "builds/x.ipa" << same << 200 << QString();
    // A bucket-only scope never replaces an existing key with different content, and answers 614
    // "file exists". The next row shows that equal content is accepted with 200.
    QTest::newRow("bucket scope never overwrites")
        << good << "taken.txt" << other << 614 << "file exists";
    QTest::newRow("bucket scope, equal content") << good << "taken.txt" << same << 200 << QString();
    // A scope naming the key itself replaces the stored object.
    QTest::newRow("key scope overwrites")
        << token(bucket + QStringLiteral(":taken.txt")) << "taken.txt" << other << 200 << QString();
    // insertOnly refuses different content even under a key scope, which without it would
    // overwrite.
    QTest::newRow("insertOnly") << token(bucket + QStringLiteral(":taken.txt"),
                                         [](QiniuPutPolicy &p) { p.insertOnly = true; })
                                << "taken.txt" << other << 614 << "file exists";
    // forceInsertOnly refuses even when the content equals what is stored. This differs from the
    // bucket-scope row above, which accepts equal content.
    QTest::newRow("forceInsertOnly, equal content")
        << token(bucket, [](QiniuPutPolicy &p) { p.forceInsertOnly = true; }) << "taken.txt" << same
        << 614 << "file exists";
    // "hello world" is 11 bytes: a limit of 10 is exceeded and gives 413, while a limit of 11 is
    // met exactly and accepted.
    QTest::newRow("over fsizeLimit") << token(bucket, [](QiniuPutPolicy &p) { p.fsizeLimit = 10; })
                                     << "big.txt" << same << 413 << "request entity too large";
    QTest::newRow("at fsizeLimit") << token(bucket, [](QiniuPutPolicy &p) { p.fsizeLimit = 11; })
                                   << "fits.txt" << same << 200 << QString();
}

void TestDevBucketUpload::tokenChecks()
{
    QFETCH(QString, token);
    QFETCH(QString, key);
    QFETCH(QByteArray, content);
    QFETCH(int, status);
    QFETCH(QString, error);

    // Each row starts with "taken.txt" holding "hello world". It is stored with a key-scoped token
    // so it overwrites whatever an earlier row left there.
    QCOMPARE(upload(m_bucket.uploadToken(QStringLiteral("taken.txt")), QStringLiteral("taken.txt"),
                    "hello world")
                 .status,
             200);
    // A null token means the form is posted with no token field at all, which is how the "missing"
    // row is built.
    const HttpReply reply =
        token.isNull()
            ? postForm({{"key", key.toUtf8(), {}, {}}, {"file", content, "f.txt", "text/plain"}})
            : upload(token, key, content);
    QCOMPARE(reply.status, status);
    // Every answer, accepted or refused, must carry a request id and the JSON content type.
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

// Each row gives a key, its content, the Content-Type of the file part, and the type the download
// should be served with.
void TestDevBucketUpload::formUploadThenDownload_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("partType");
    QTest::addColumn<QByteArray>("servedType");

    const QByteArray octets = "application/octet-stream";
    // With an octet-stream part type, the served type comes from the key's extension: html, png
    // and apk get their own types, while ipa stays octet-stream.
    QTest::newRow("html") << "pages/index.html" << QByteArray("<p>\xe5\xae\x89\xe8\xa3\x85</p>")
                          << octets << QByteArray("text/html; charset=utf-8");
    // An empty part type also falls back on the extension, so .plist is served as text/xml.
    QTest::newRow("plist") << "pages/manifest.plist" << QByteArray("<plist/>") << QByteArray()
                           << QByteArray("text/xml");
    QTest::newRow("png") << "pages/icon.png" << QByteArray("\x89PNG\r\n\x1a\n", 8) << octets
                         << QByteArray("image/png");
    QTest::newRow("ipa") << "builds/app.ipa" << pattern(70000) << octets << octets;
    QTest::newRow("apk") << "builds/app.apk" << pattern(5000) << octets
                         << QByteArray("application/vnd.android.package-archive");
    // A specific type sent by the uploader is kept as given, even when the key's extension
    // suggests nothing.
    QTest::newRow("uploader's type wins")
        << "data.bin" << QByteArray("{}") << QByteArray("text/x-plumex")
        << QByteArray("text/x-plumex");
    // Empty content must still be stored, served and hashed like any other object.
    QTest::newRow("empty") << "empty.txt" << QByteArray() << QByteArray("text/plain")
                           << QByteArray("text/plain");
    // One byte more than kBlock, so the form upload holds content longer than a single block.
    QTest::newRow("more than a block") << "big.bin" << pattern(kBlock + 1) << octets << octets;
}

void TestDevBucketUpload::formUploadThenDownload()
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
    // QJsonObject comparison fails on any extra field, so the default answer must hold exactly
    // hash and key.
    QCOMPARE(reply.object(), (QJsonObject{{QStringLiteral("hash"), etagOfData(content)},
                                          {QStringLiteral("key"), key}}));

    const HttpReply got = download(key);
    QCOMPARE(got.status, 200);
    QCOMPARE(got.body, content);
    QCOMPARE(got.header("Content-Type"), servedType);
    // The ETag header is the object's etag wrapped in double quotes.
    QCOMPARE(got.header("ETag"), '"' + etagOfData(content).toLatin1() + '"');
    QVERIFY(!got.header("X-Reqid").isEmpty());

    const HttpReply head = send("HEAD", m_bucket.downloadBase() + key);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length").toLongLong(), qint64(content.size()));
    // HEAD reports the object's length in Content-Length but sends no body.
    QVERIFY(head.body.isEmpty());

    const HttpReply stat = manage("GET", "/stat/" + entry(m_bucket.bucket(), key).toLatin1());
    QCOMPARE(stat.status, 200);
    QCOMPARE(stat.object().value(QStringLiteral("fsize")).toInteger(), qint64(content.size()));
    QCOMPARE(stat.object().value(QStringLiteral("mimeType")).toString().toLatin1(), servedType);
    // Dividing putTime by 10,000,000 gives seconds, so putTime counts 100 ns units. The check
    // allows up to ten minutes of difference from the local clock.
    const qint64 putSeconds = stat.object().value(QStringLiteral("putTime")).toInteger() / 10000000;
    QVERIFY(qAbs(putSeconds - QDateTime::currentSecsSinceEpoch()) < 600);
}

// The crc32 field has its lowest bit flipped, so it never matches the content. The upload must be
// refused with 406, nothing stored under the key, and no staging file left behind.
void TestDevBucketUpload::formUploadChecksCrc32()
{
    const QByteArray content = "checked content";
    const HttpReply reply =
        postForm({{"token", m_bucket.uploadToken().toUtf8(), {}, {}},
                  {"key", "crc.txt", {}, {}},
                  {"file", content, "crc.txt", "text/plain"},
                  {"crc32", QByteArray::number(Crc32::of(content) ^ 1u), {}, {}}});
    QCOMPARE(reply.status, 406);
    QCOMPARE(download(QStringLiteral("crc.txt")).status, 404);
    QVERIFY(stagingIsEmpty());
}

void TestDevBucketUpload::formUploadAcceptsChunkedBody()
{
    // curl is used because it can send the form with chunked transfer encoding instead of a
    // Content-Length. The test is skipped when curl cannot be found.
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed");
    QTemporaryFile file;
    QVERIFY(file.open());
    const QByteArray content = pattern(300000);
    file.write(content);
    // Flushed so that curl, which opens the file by name, reads all 300000 bytes.
    file.flush();

    QProcess process;
    process.start(curl, {QStringLiteral("-s"), QStringLiteral("-H"),
                         QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("-F"),
                         QStringLiteral("token=") + m_bucket.uploadToken(), QStringLiteral("-F"),
                         QStringLiteral("key=chunked.bin"), QStringLiteral("-F"),
                         QStringLiteral("file=@") + file.fileName(), url(QStringLiteral("/"))});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(QJsonDocument::fromJson(process.readAllStandardOutput())
                 .object()
                 .value(QStringLiteral("hash"))
                 .toString(),
             etagOfData(content));
    // curl's upload is the last request the server has seen, so the last log entry tells whether
    // the chunked body was accepted.
    QCOMPARE(m_bucket.requestLog().last().toObject().value(QStringLiteral("status")).toInt(), 200);
    QCOMPARE(download(QStringLiteral("chunked.bin")).body, content);
}

// Every row starts from a well-formed three-part form with boundary "cut" and breaks it in one
// way. Each is expected to fail with status 400 and the error text given.
void TestDevBucketUpload::malformedFormIsRefused_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // with the token in place of TOKEN
    QTest::addColumn<QByteArray>("error");

    const QByteArray form = multipartBody("cut", {{"token", "TOKEN", {}, {}},
                                                  {"key", "malformed.bin", {}, {}},
                                                  {"file", "content", "m.bin", {}}});
    const QByteArray formType = "multipart/form-data; boundary=cut";
    const QByteArray incomplete = "incomplete multipart body";
    // Cutting at the last "--cut--" drops the closing boundary and everything after it.
    QTest::newRow("no closing boundary")
        << formType << form.left(form.lastIndexOf("--cut--")) << incomplete;
    // Bare LF line ends make the part delimiters unreadable, which counts as an incomplete body.
    QTest::newRow("lines without CR")
        << formType << QByteArray(form).replace("\r\n", "\n") << incomplete;
    // Dropping the colon leaves a part header without a name/value separator.
    QTest::newRow("part header without a colon")
        << formType << QByteArray(form).replace("Content-Disposition:", "Content-Disposition")
        << incomplete;
    // The content type is right, but without a boundary parameter the parts cannot be split.
    QTest::newRow("no boundary parameter")
        << QByteArray("multipart/form-data") << form << incomplete;
    // A content type other than a form gets its own error text rather than the incomplete-body
    // one.
    QTest::newRow("not a form") << QByteArray("application/octet-stream") << form
                                << QByteArray("multipart/form-data expected");
}

void TestDevBucketUpload::malformedFormIsRefused()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, error);

    // The token is put in before Content-Length is computed below, so the length matches the body
    // that is actually sent.
    body.replace("TOKEN", m_bucket.uploadToken().toUtf8());
    // A raw connection sends the request bytes exactly as built, bare LFs and missing colons
    // included. Connection: close makes the server end the exchange after answering.
    const QByteArray answer = rawExchange(
        m_bucket.port(),
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QCOMPARE(statusOf(answer), 400);
    QCOMPARE(QJsonDocument::fromJson(bodyOf(answer)).object().value(QStringLiteral("error")),
             QJsonValue(QString::fromLatin1(error)));
    QCOMPARE(download(QStringLiteral("malformed.bin")).status, 404);
    // The staging area may be cleared only after the answer is sent, so QTRY polls until it is
    // empty.
    QTRY_VERIFY(stagingIsEmpty());
}

// The returnBody template fills in $(...) variables. Quoted ones become string contents, while
// hash, fsize and fname stand unquoted and must arrive as complete JSON values. $(unknown) must
// render as null.
void TestDevBucketUpload::returnBodyIsRendered()
{
    const char *const returnBody =
        R"json({"key":"$(key)","etag":"$(etag)","hash":$(hash),"size":$(fsize),"name":$(fname),)json"
        R"json("type":"$(mimeType)","bucket":"$(bucket)","var":"$(x:channel)","none":$(unknown)})json";
    QiniuPutPolicy policy = policyFor(m_bucket.bucket());
    policy.returnBody = QString::fromUtf8(returnBody);
    const QByteArray content = "render me";
    // The key contains double quotes, so the rendered "key" must escape them for the answer to
    // stay valid JSON.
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

// An empty expectedKey means the stored key should be the etag of the content.
void TestDevBucketUpload::uploadWithoutKey_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("expectedKey"); // empty: the content hash

    QTest::newRow("bucket scope: the hash") << m_bucket.bucket() << QString();
    QTest::newRow("key scope: that key")
        << m_bucket.bucket() + QStringLiteral(":scoped.txt") << QStringLiteral("scoped.txt");
}

void TestDevBucketUpload::uploadWithoutKey()
{
    QFETCH(QString, scope);
    QFETCH(QString, expectedKey);

    const QByteArray content = "no key given";
    // The form carries no key field, so the key comes from the token's scope, or from the
    // content's hash under a bucket-only scope.
    const HttpReply reply =
        postForm({{"token", m_bucket.uploadToken(policyFor(scope)).toUtf8(), {}, {}},
                  {"file", content, "nokey.txt", "text/plain"}});
    QCOMPARE(reply.status, 200);
    const QString key = expectedKey.isEmpty() ? etagOfData(content) : expectedKey;
    QCOMPARE(reply.object().value(QStringLiteral("key")).toString(), key);
    QCOMPARE(download(key).body, content);
}

// Each upload is its own QHttpMultiPart and reply, and all twelve are started before any is waited
// on.
void TestDevBucketUpload::parallelUploads()
{
    // Several connections at once, each streaming its own object.
    constexpr int count = 12;
    const QString token = m_bucket.uploadToken();
    QList<QNetworkReply *> replies;
    for (int i = 0; i < count; ++i) {
        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        // The file size is 1 MiB + i, so every upload has different content and a distinct
        // expected hash.
        for (const auto &[name, value] :
             {std::pair{QByteArray("token"), token.toUtf8()},
              std::pair{QByteArray("key"), QByteArray("parallel/") + QByteArray::number(i)},
              std::pair{QByteArray("file"), pattern(1024 * 1024 + i)}}) {
            QHttpPart part;
            // Only the file part gets a filename, which marks it as the uploaded file.
            part.setRawHeader("Content-Disposition",
                              "form-data; name=\"" + name +
                                  (name == "file" ? "\"; filename=\"p\"" : "\""));
            part.setBody(value);
            form->append(part);
        }
        replies.append(m_network.post(QNetworkRequest(QUrl(url(QStringLiteral("/")))), form));
        // Parenting the form to its reply keeps it alive while the post streams it, and frees it
        // together with the reply.
        form->setParent(replies.last());
    }
    // Replies are collected in order, but all twelve have been running together since they were
    // posted.
    for (int i = 0; i < count; ++i) {
        const HttpReply reply = wait(replies[i]);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.object().value(QStringLiteral("hash")).toString(),
                 etagOfData(pattern(1024 * 1024 + i)));
    }
    QString marker;
    // A single list page of up to 1000 keys must contain exactly the 12 uploaded under
    // "parallel/".
    QCOMPARE(listKeys(QStringLiteral("parallel/"), 1000, &marker).size(), count);
}

// Each row chooses the upload route, the token scope and insertOnly, and uploads content that is
// either equal to or different from the "first" already stored. An upload of equal content is
// accepted even with insertOnly.
void TestDevBucketUpload::insertOnlyUploads_data()
{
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

void TestDevBucketUpload::insertOnlyUploads()
{
    QFETCH(bool, resumable);
    QFETCH(bool, keyScope);
    QFETCH(bool, insertOnly);
    QFETCH(QByteArray, content);
    QFETCH(int, status);

    // Each row uses a key built from its data tag, so no row sees another row's object.
    const QString key = QStringLiteral("insert-only/%1.bin").arg(QTest::currentDataTag());
    // "first" is stored with a key-scoped token, which overwrites, so each row starts from the
    // same state.
    QCOMPARE(upload(m_bucket.uploadToken(key), key, "first").status, 200);

    QiniuPutPolicy policy =
        policyFor(keyScope ? m_bucket.bucket() + u':' + key : m_bucket.bucket());
    policy.insertOnly = insertOnly;
    const QString token = m_bucket.uploadToken(policy);
    HttpReply reply;
    if (resumable) {
        // All of the content goes into one mkblk whose block size is the content size, and a ctx
        // must come back.
        const QString ctx = mkblk(content.size(), content, token).value(u"ctx"_qs).toString();
        QVERIFY(!ctx.isEmpty());
        // The mkfile path carries the total size and the encoded key. The body is the list of
        // ctxs, here a single one, and the token travels in upToken's header.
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

// The main of tst_devbucket_upload, whose topics TestDevBucketUpload.h lists.
DEVBUCKET_TEST_MAIN(TestDevBucketUpload)
