#pragma once

// The local bucket, run as the real program and talked to over loopback. Each test program
// (tst_devbucket_*) starts a bucket of its own on a free port, so they can run side by side;
// their test classes derive from DevBucketTestCase and keep their slots in topic files.

#include "DevBucketProcess.h"
#include "protocol/QiniuAuth.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <utility>

using Headers = QList<std::pair<QByteArray, QByteArray>>;

inline constexpr int kBlock = 4 * 1024 * 1024;

struct HttpReply
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // lower-case names

    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
    QJsonArray array() const { return QJsonDocument::fromJson(body).array(); }
    QString error_text() const { return object().value(QStringLiteral("error")).toString(); }
};

struct FormPart
{
    QByteArray name;
    QByteArray value;
    QByteArray fileName; // set for the file part
    QByteArray contentType;
};

// Pattern content: byte i is (7 i + 3) mod 256 ("f9m" in the protocol notes).
QByteArray pattern(int size);
QiniuPutPolicy policyFor(const QString &scope);
QString encoded(const QString &text);
QString entry(const QString &bucket, const QString &key);
QString blockChecksum(const QByteArray &data);
// Bytes to the server exactly as given, and whatever it answers until it closes.
QByteArray rawExchange(quint16 port, const QByteArray &request);
// A multipart/form-data body; without the closing boundary when it is to be cut short.
QByteArray multipartBody(const QByteArray &boundary, const QList<FormPart> &parts,
                         bool complete = true);
int statusOf(const QByteArray &rawAnswer);
QByteArray bodyOf(const QByteArray &rawAnswer);
// The files under dir, relative to it.
QStringList filesUnder(const QString &dir);
QString nameOfKey(const QString &key);

// Run as "<test program> --hold-devbucket": starts a devbucket, prints its process id and waits
// to be killed. A test kills this process and checks the server goes with it.
int holdDevBucket(int argc, char *argv[]);

// The main of a devbucket test program.
#define DEVBUCKET_TEST_MAIN(TestClass)                                                             \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (argc == 2 && qstrcmp(argv[1], "--hold-devbucket") == 0)                                \
            return holdDevBucket(argc, argv);                                                      \
        QCoreApplication app(argc, argv);                                                          \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

// A bucket of the test program's own, started before the first test and with its admin state
// (faults, shaping, request log) reset before each; and the client calls the tests make.
class DevBucketTestCase : public QObject
{
    Q_OBJECT

protected:
    DevBucketProcess m_bucket;
    QNetworkAccessManager m_network;

    QString url(const QString &path) const { return m_bucket.baseUrl() + path; }

    HttpReply wait(QNetworkReply *reply);
    HttpReply send(const QByteArray &method, const QString &address, const QByteArray &body = {},
                   const Headers &headers = {});
    HttpReply postForm(const QList<FormPart> &parts);
    HttpReply upload(const QString &token, const QString &key, const QByteArray &content,
                     const QByteArray &contentType = "application/octet-stream");
    Headers upToken(const QString &token) const;
    // A management call signed the way current SDKs sign (Qiniu v2, X-Qiniu-Date now).
    HttpReply manage(const QByteArray &method, const QByteArray &pathWithQuery,
                     const QByteArray &body = {}, const QByteArray &secretKey = {},
                     const QByteArray &date = {});
    HttpReply download(const QString &key);
    QStringList listKeys(const QString &prefix, int limit, QString *marker);
    QJsonObject mkblk(int blockSize, const QByteArray &chunk, const QString &token);
    bool stagingIsEmpty() const;
    // The log entry of the last request, once it is a request of this route with an answer.
    QJsonObject lastAnswered(const QString &route);
    // Blocks of v1 (one mkblk each) for content; their ctxs, empty when one was refused.
    QStringList sendBlocks(const QByteArray &content, const QString &token);
    HttpReply makeFile(const QString &key, qint64 size, const QStringList &ctxs,
                       const QString &token);
    // A v1 upload of content as key: mkblk per 4 MiB block, then mkfile.
    HttpReply putResumable(const QString &key, const QByteArray &content);
    QString v2Path(const QString &key) const;
    // A v2 part; its etag, empty when refused.
    QString putV2Part(const QString &key, const QString &uploadId, int number,
                      const QByteArray &data, const QString &token);
    HttpReply completeV2(const QString &key, const QString &uploadId, const QStringList &etags,
                         const QString &token);
    QString bucketDir() const;

private slots:
    void initTestCase() { QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString())); }
    void init()
    {
        // A test that failed while the server was stopped does not take the next ones along.
        if (!m_bucket.isRunning())
            QVERIFY2(m_bucket.start(), qPrintable(m_bucket.errorString()));
        QVERIFY(m_bucket.resetAdmin());
    }
};
