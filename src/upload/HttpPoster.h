#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <utility>

class QTcpSocket;
class HttpPoster;

// One POST of an HttpPoster and its answer. Reports the body's way into the connection and then
// finished() once, from the event loop; deleting it abandons the exchange (its connection is
// closed, never reused).
class HttpPostReply : public QObject
{
    Q_OBJECT

public:
    ~HttpPostReply() override;

    const QUrl &url() const { return m_url; }
    bool isFinished() const { return m_finished; }
    // The answer's status; 0 when no whole answer came (errorString() tells why).
    int statusCode() const { return m_status; }
    // A header of the answer (names compare without case); empty when it has none.
    QByteArray rawHeader(const QByteArray &name) const;
    const QByteArray &body() const { return m_body; }
    // Why no answer came, or the answer's reason phrase.
    QString errorString() const { return m_error; }

signals:
    // Bytes of the body handed to the connection so far.
    void uploadProgress(qint64 bytesSent);
    void finished();

private:
    friend class HttpPoster;

    enum class Parse
    {
        More, // the answer is not complete yet
        Done,
        Bad, // not an HTTP answer (m_error tells)
    };
    enum class Framing
    {
        Length,     // Content-Length
        Chunked,    // Transfer-Encoding: chunked
        UntilClose, // neither: the body ends with the connection
    };

    HttpPostReply(HttpPoster *poster, QUrl url, QByteArray head, QByteArray body,
                  int transferTimeoutMs);

    void start();
    void connectFresh();
    void send();
    void onBytesWritten(qint64 bytes);
    void onReadyRead();
    void onClosed();
    // Parses what arrived.
    Parse parse();
    Parse parseHead();
    Parse parseChunked();
    void succeed();
    void fail(const QString &error);
    void complete();
    void releaseSocket(bool reuse);

    HttpPoster *m_poster;
    QUrl m_url;
    QString m_hostKey; // host:port of the connection pool
    QByteArray m_head; // the request line and headers
    QByteArray m_requestBody;
    QTcpSocket *m_socket = nullptr;
    bool m_reused = false;     // the connection served an earlier exchange
    bool m_sentAgain = false;  // once, on a fresh connection, after a reused one failed
    qint64 m_written = 0;      // bytes of head and body written into the connection
    qint64 m_lastProgress = 0; // body bytes told
    qint64 m_lastProgressAtMs = 0;
    QElapsedTimer m_clock;
    QTimer m_timeout;

    QByteArray m_in; // received, not yet parsed
    bool m_headDone = false;
    bool m_keepAlive = false;
    Framing m_framing = Framing::Length;
    qint64 m_bodyLeft = 0;       // of a length-framed body
    qint64 m_chunkLeft = -1;     // of the current chunk and its line end; -1 before its size
    bool m_chunkTrailer = false; // the chunks are done; the trailer section follows
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    int m_status = 0;
    QString m_error;
    bool m_finished = false;
};

// A plain-HTTP/1.1 client for upload requests: a POST of a body held in memory, on a keep-alive
// connection per request in flight (idle ones are kept per host and reused). Each body goes into
// its connection's buffer whole, as the caller's array, and out in as few writes as the socket
// takes, on this object's thread: no copies and no hops to other threads on the way. A
// request that fails on a reused connection before any answer arrived is sent once more on a
// fresh one (the server may have closed the idle connection meanwhile). An exchange that neither
// sends nor receives for the transfer time-out fails.
class HttpPoster : public QObject
{
    Q_OBJECT

public:
    explicit HttpPoster(QObject *parent = nullptr);
    ~HttpPoster() override;

    // POSTs body to url ("http://host[:port]/path"); headers go as given, with Host and
    // Content-Length added. The exchange starts from the event loop; the reply is a child of
    // this object.
    HttpPostReply *post(const QUrl &url, const QList<std::pair<QByteArray, QByteArray>> &headers,
                        const QByteArray &body, int transferTimeoutMs);

    // Idle connections kept for reuse (tests).
    int idleConnections() const;

private:
    friend class HttpPostReply;

    QTcpSocket *takeIdle(const QString &hostKey);
    void keepIdle(const QString &hostKey, QTcpSocket *socket);
    void dropIdle(QTcpSocket *socket);

    QHash<QString, QList<QTcpSocket *>> m_idle;
};
