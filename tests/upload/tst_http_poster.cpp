// The upload client's HTTP/1.1 poster against a peer on loopback that answers as scripted: the
// answers the local bucket never gives (chunked, without a length, interim, broken), connections
// it closes, and a peer that never answers.
#include "upload/HttpPoster.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

constexpr int kWaitMs = 60'000; // generous: sanitizer builds on a busy machine

// What the peer does with one request, once its head and body are in.
struct Answer
{
    QByteArray bytes;    // sent as they are; none: no answer
    bool close = false;  // closes the connection after them
    bool ignore = false; // neither answers nor closes
};

// An HTTP/1.1 peer on 127.0.0.1: reads each request whole (head, then a Content-Length body) and
// treats it as the next answer of its script says. Records what it received.
class ScriptedPeer : public QObject
{
public:
    explicit ScriptedPeer(QList<Answer> script)
        : m_script(std::move(script))
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                socket->setParent(this);
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, buffer] { onData(socket, *buffer); });
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
            }
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    int connections = 0;
    int closed = 0;
    QList<QByteArray> heads;
    QList<QByteArray> bodies;

private:
    void onData(QTcpSocket *socket, QByteArray &buffer)
    {
        buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return;
            heads.append(head);
            bodies.append(buffer.mid(end + 4, length));
            buffer.remove(0, end + 4 + length);
            const Answer answer = m_script.value(m_served++);
            if (answer.ignore)
                continue;
            socket->write(answer.bytes);
            if (answer.close) {
                socket->disconnectFromHost();
                return;
            }
        }
    }

    QTcpServer m_server;
    QList<Answer> m_script;
    qsizetype m_served = 0;
};

// One post and what came of it.
struct Outcome
{
    bool finished = false;
    int status = -1;
    QByteArray body;
    QString error;
    QByteArray reqId;
    QList<qint64> progress;
};

Outcome postAndWait(HttpPoster &poster, const QUrl &url, const QByteArray &body,
                    int timeoutMs = 30'000)
{
    Outcome outcome;
    HttpPostReply *reply = poster.post(
        url, {{"Content-Type", "application/octet-stream"}, {"Authorization", "UpToken t"}}, body,
        timeoutMs);
    QObject::connect(reply, &HttpPostReply::uploadProgress,
                     [&outcome](qint64 sent) { outcome.progress.append(sent); });
    QObject::connect(reply, &HttpPostReply::finished, [&outcome, reply] {
        outcome.finished = true;
        outcome.status = reply->statusCode();
        outcome.body = reply->body();
        outcome.error = reply->errorString();
        outcome.reqId = reply->rawHeader("x-reqid");
        reply->deleteLater();
    });
    (void)QTest::qWaitFor([&outcome] { return outcome.finished; }, kWaitMs);
    return outcome;
}

QByteArray payload(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

} // namespace

class TestHttpPoster : public QObject
{
    Q_OBJECT

private slots:
    // Every way an answer may be framed; whether its connection is kept for the next request.
    void readsAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("close");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("kept");
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nX-Reqid: r-1\r\nContent-Length: "
                                              "11\r\n\r\n{\"ok\":true}")
                                << false << 200 << QByteArray("{\"ok\":true}") << true;
        QTest::newRow("chunked") << QByteArray(
                                        "HTTP/1.1 200 OK\r\nX-Reqid: r-1\r\nTransfer-Encoding:"
                                        " chunked\r\n\r\n5\r\n{\"ok\"\r\n6;e=1\r\n:true}"
                                        "\r\n0\r\nT: 1\r\n\r\n")
                                 << false << 200 << QByteArray("{\"ok\":true}") << true;
        QTest::newRow("until the connection closes")
            << QByteArray("HTTP/1.0 200 OK\r\nX-Reqid: r-1\r\n\r\n{\"ok\":true}") << true << 200
            << QByteArray("{\"ok\":true}") << false;
        QTest::newRow("connection: close")
            << QByteArray("HTTP/1.1 503 Busy\r\nX-Reqid: r-1\r\nConnection: close\r\nContent-"
                          "Length: 2\r\n\r\n{}")
            << true << 503 << QByteArray("{}") << false;
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Reqid: r-1\r\n"
                          "Content-Length: 2\r\n\r\n{}")
            << false << 200 << QByteArray("{}") << true;
    }

    void readsAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, close);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, kept);
        ScriptedPeer peer({{answer, close}});
        HttpPoster poster;
        const QByteArray sent = payload(3 * 1024 * 1024 + 7);
        const Outcome outcome =
            postAndWait(poster, peer.url(QStringLiteral("/mkblk/3145735")), sent);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.body, body);
        QCOMPARE(outcome.reqId, QByteArray("r-1"));
        QCOMPARE(peer.bodies, QList<QByteArray>{sent});
        QVERIFY(peer.heads.constFirst().startsWith("POST /mkblk/3145735 HTTP/1.1\r\n"));
        QVERIFY(peer.heads.constFirst().contains(
            "\r\nHost: " + peer.url({}).authority().toLatin1() + "\r\n"));
        QVERIFY(peer.heads.constFirst().contains("\r\nAuthorization: UpToken t\r\n"));
        QVERIFY(!outcome.progress.isEmpty());
        QCOMPARE(outcome.progress.constLast(), sent.size());
        QVERIFY(std::is_sorted(outcome.progress.cbegin(), outcome.progress.cend()));
        QTRY_COMPARE_WITH_TIMEOUT(poster.idleConnections(), kept ? 1 : 0, kWaitMs);
    }

    // What is not an answer fails the request, without a status.
    void noAnswer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("closed without a word") << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-Peer\r\n\r\n");
        QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}");
        QTest::newRow("broken chunk")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n");
    }

    void noAnswer()
    {
        QFETCH(QByteArray, answer);
        ScriptedPeer peer({{answer, true}});
        HttpPoster poster;
        const Outcome outcome = postAndWait(poster, peer.url(QStringLiteral("/")), payload(1000));
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.status, 0);
        QVERIFY(outcome.body.isEmpty());
        QVERIFY(!outcome.error.isEmpty());
        QCOMPARE(poster.idleConnections(), 0);
    }

    // A kept connection serves the next request; when the peer drops it as that request arrives
    // (its idle time ran out), the request goes once more on a fresh connection. A fresh
    // connection that drops goes no further.
    void reusedConnectionDroppedIsSentAgain()
    {
        const QByteArray ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        ScriptedPeer peer({{ok}, {ok}, {{}, true}, {ok}, {{}, true}});
        HttpPoster poster;
        QCOMPARE(postAndWait(poster, peer.url(QStringLiteral("/1")), payload(10)).status, 200);
        QCOMPARE(postAndWait(poster, peer.url(QStringLiteral("/2")), payload(20)).status, 200);
        QCOMPARE(peer.connections, 1);
        QCOMPARE(postAndWait(poster, peer.url(QStringLiteral("/3")), payload(30)).status, 200);
        QCOMPARE(peer.connections, 2);
        QCOMPARE(peer.bodies.size(), 4); // the third request arrived twice
        QCOMPARE(peer.bodies.at(2), peer.bodies.at(3));

        HttpPoster fresh;
        const Outcome dropped = postAndWait(fresh, peer.url(QStringLiteral("/4")), payload(40));
        QVERIFY(dropped.finished);
        QCOMPARE(dropped.status, 0);
        QCOMPARE(peer.connections, 3);
        QCOMPARE(peer.bodies.size(), 5);
    }

    // A peer that takes the request and never answers: the request fails once nothing moved for
    // the transfer time-out.
    void silentPeerTimesOut()
    {
        ScriptedPeer peer({{{}, false, true}});
        HttpPoster poster;
        const Outcome outcome =
            postAndWait(poster, peer.url(QStringLiteral("/")), payload(100), 300);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.status, 0);
        QCOMPARE(outcome.error, QStringLiteral("the transfer timed out"));
        QCOMPARE(peer.bodies.size(), 1);
    }

    // A reply deleted while its request travels reports nothing and closes its connection.
    void abandonedReplyClosesItsConnection()
    {
        ScriptedPeer peer({{{}, false, true}});
        HttpPoster poster;
        bool finished = false;
        QPointer<HttpPostReply> reply =
            poster.post(peer.url(QStringLiteral("/")), {}, payload(5000), 30'000);
        QObject::connect(reply, &HttpPostReply::finished, [&finished] { finished = true; });
        QTRY_COMPARE_WITH_TIMEOUT(peer.bodies.size(), 1, kWaitMs);
        delete reply;
        QTRY_COMPARE_WITH_TIMEOUT(peer.closed, 1, kWaitMs);
        QVERIFY(!finished);
        QCOMPARE(poster.idleConnections(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHttpPoster)
#include "tst_http_poster.moc"
