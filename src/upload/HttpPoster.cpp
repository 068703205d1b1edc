/*
 * Implements HTTP/1.1 POSTs over raw TCP sockets. post() builds the request head and creates an
 * HttpPostReply, then queues its start(). The reply takes a pooled idle socket for its host or
 * opens a new one, writes the head and body, and parses the answer as it arrives: the head first,
 * then a body framed by length, by chunks or by connection close. On success, a keep-alive socket
 * with nothing left over goes back to the poster's per-host idle list through keepIdle().
 * Starting, sending, each write and each read restart the single-shot timer, and complete() emits
 * finished() once.
 */
#include "upload/HttpPoster.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>

namespace {

// An answer's head and body are a few hundred bytes of JSON; anything far larger is not one.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;
// Idle connections kept per host: more than the requests one upload has in flight at once.
constexpr qsizetype kMaxIdlePerHost = 8;
// The body's progress is told at most this often while it travels (and once it is all sent).
constexpr qint64 kProgressIntervalMs = 100;

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(80) != 80)
        host += ':' + QByteArray::number(url.port());
    return host;
}

// Pool key. A URL without a port and one with :80 give the same key, such as "example.com|80", so
// they share idle connections.
QString hostKeyOf(const QUrl &url)
{
    return url.host(QUrl::FullyEncoded) + u'|' + QString::number(url.port(80));
}

// Matches one token of a comma-separated header value, trimmed and ignoring case. For example,
// "Keep-Alive, Upgrade" holds "keep-alive".
bool hasToken(const QByteArray &list, const char *token)
{
    const QList<QByteArray> items = list.split(',');
    return std::any_of(items.cbegin(), items.cend(), [token](const QByteArray &item) {
        return item.trimmed().compare(token, Qt::CaseInsensitive) == 0;
    });
}

} // namespace

// --- HttpPostReply ----------------------------------------------------------------------------

HttpPostReply::HttpPostReply(HttpPoster *poster, QUrl url, QByteArray head, QByteArray body,
                             int transferTimeoutMs)
    : QObject(poster)
    , m_poster(poster)
    , m_url(std::move(url))
    , m_hostKey(hostKeyOf(m_url))
    , m_head(std::move(head))
    , m_requestBody(std::move(body))
{
    // The monotonic time base for throttling progress reports.
    m_clock.start();
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(transferTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("the transfer timed out")); });
}

HttpPostReply::~HttpPostReply()
{
    // Without reuse, an exchange deleted before it finished has its socket aborted. A finished
    // reply has no socket left, so this does nothing.
    releaseSocket(false);
}

QByteArray HttpPostReply::rawHeader(const QByteArray &name) const
{
    for (const auto &[key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void HttpPostReply::start()
{
    if (m_finished)
        return;
    if (m_url.scheme() != QLatin1String("http") || m_url.host().isEmpty())
        return fail(QStringLiteral("only plain http addresses can be posted to"));
    m_timeout.start();
    // A socket taken from the pool is connected already, so the request is written at once.
    // m_reused allows one resend if the server closed the socket while it sat idle.
    m_socket = m_poster->takeIdle(m_hostKey);
    if (!m_socket)
        return connectFresh();
    m_reused = true;
    // The pooled socket was a child of the poster; it now belongs to this reply until it is
    // released.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpPostReply::onBytesWritten);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpPostReply::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpPostReply::onClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpPostReply::onClosed);
    send();
}

void HttpPostReply::connectFresh()
{
    m_reused = false;
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        // The body's last piece must not wait for the acknowledgement of the one before it.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        send();
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpPostReply::onBytesWritten);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpPostReply::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpPostReply::onClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpPostReply::onClosed);
    // A URL without a port connects to 80, which matches hostKeyOf().
    m_socket->connectToHost(m_url.host(), quint16(m_url.port(80)));
}

void HttpPostReply::send()
{
    m_timeout.start();
    // Progress counts from zero again on each send, including the single resend on a fresh
    // connection.
    m_written = 0;
    // Both go into the socket's buffer as they are (the body is not copied) and leave in as
    // few writes as the connection takes.
    m_socket->write(m_head);
    m_socket->write(m_requestBody);
}

void HttpPostReply::onBytesWritten(qint64 bytes)
{
    if (m_finished)
        return;
    m_timeout.start();
    m_written += bytes;
    // Body bytes only, found by taking the head's size off the bytes written. With a 200-byte head
    // and a 1000-byte body, 150 bytes written gives 0, and 500 gives 300.
    const qint64 sent =
        std::clamp(m_written - qint64(m_head.size()), qint64(0), qint64(m_requestBody.size()));
    if (sent <= m_lastProgress)
        return;
    // As often as a window can show it; the whole body is always told.
    const qint64 now = m_clock.elapsed();
    // The first report (m_lastProgress is 0) and the final one always pass. A partial report
    // within 100 ms of the last one is skipped.
    if (m_lastProgress > 0 && sent < m_requestBody.size() &&
        now - m_lastProgressAtMs < kProgressIntervalMs)
        return;
    m_lastProgress = sent;
    m_lastProgressAtMs = now;
    emit uploadProgress(sent);
}

void HttpPostReply::onReadyRead()
{
    if (m_finished || !m_socket)
        return;
    m_timeout.start();
    m_in += m_socket->readAll();
    switch (parse()) {
    case Parse::More:
        return;
    case Parse::Done:
        return succeed();
    case Parse::Bad:
        return fail(m_error);
    }
}

void HttpPostReply::onClosed()
{
    if (m_finished || !m_socket)
        return;
    // Bytes that arrived just before the close still count toward the answer.
    if (m_socket->bytesAvailable() > 0)
        m_in += m_socket->readAll();
    // A closed socket must never go back to the pool.
    m_keepAlive = false;
    const Parse parsed = parse();
    // A body framed by connection close is complete exactly when the connection closes.
    if (parsed == Parse::Done || (m_headDone && m_framing == Framing::UntilClose))
        return succeed();
    if (parsed == Parse::Bad)
        return fail(m_error);
    // An idle connection the server closed meanwhile: the request goes once more, on a fresh
    // connection, as long as nothing of an answer came.
    if (m_reused && !m_sentAgain && !m_headDone && m_in.isEmpty()) {
        m_sentAgain = true;
        releaseSocket(false);
        // Progress is reset so the resend reports its body from zero again.
        m_lastProgress = 0;
        return connectFresh();
    }
    fail(m_socket->errorString());
}

HttpPostReply::Parse HttpPostReply::parse()
{
    // A 1xx head returns Done without setting m_headDone, so the loop parses the next head already
    // in m_in.
    while (!m_headDone) {
        const Parse head = parseHead();
        if (head != Parse::Done)
            return head;
    }
    switch (m_framing) {
    case Framing::Length: {
        // Takes no more than the body still owed, so bytes after it stay in m_in and block reuse.
        const qint64 take = std::min(qint64(m_in.size()), m_bodyLeft);
        m_body += m_in.left(qsizetype(take));
        m_in.remove(0, qsizetype(take));
        m_bodyLeft -= take;
        return m_bodyLeft == 0 ? Parse::Done : Parse::More;
    }
    case Framing::Chunked:
        return parseChunked();
    case Framing::UntilClose:
        m_body += m_in;
        m_in.clear();
        if (m_body.size() > kMaxBodyBytes) {
            m_error = QStringLiteral("the answer is too long");
            return Parse::Bad;
        }
        return Parse::More; // done when the connection closes
    }
    return Parse::Bad;
}

HttpPostReply::Parse HttpPostReply::parseHead()
{
    // The head ends at the first blank line. Up to 64 KiB may collect while it is incomplete; past
    // that the answer is refused.
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() <= kMaxHeadBytes)
            return Parse::More;
        m_error = QStringLiteral("the answer's head is too long");
        return Parse::Bad;
    }
    // Lines keep their '\r', which the trimmed() calls below remove.
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    m_in.remove(0, end + 4);
    const QByteArray statusLine = lines.first().trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool numeric = false;
    // The status is the second token, so "HTTP/1.1 200 OK" gives 200. A line with fewer than two
    // tokens fails the check below.
    const int status = parts.size() >= 2 ? parts.at(1).toInt(&numeric) : 0;
    if (!statusLine.startsWith("HTTP/1.") || !numeric || status < 100 || status > 999) {
        m_error = QStringLiteral("not an HTTP answer");
        return Parse::Bad;
    }
    // Headers of an earlier interim answer are dropped.
    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            m_headers.append(
                {lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    if (status < 200)
        return Parse::Done; // an interim answer: the real one follows
    m_headDone = true;
    m_status = status;
    // The reason phrase follows the second space. "HTTP/1.1 404 Not Found" gives "Not Found"; a
    // line with no phrase leaves it empty.
    const qsizetype reason = statusLine.indexOf(' ', statusLine.indexOf(' ') + 1);
    m_error = reason < 0 ? QString() : QString::fromLatin1(statusLine.mid(reason + 1));
    const bool http11 = statusLine.startsWith("HTTP/1.1");
    const QByteArray connection = rawHeader("Connection");
    // HTTP/1.1 stays open unless told "close"; HTTP/1.0 stays open only when told "keep-alive".
    m_keepAlive = http11 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
    const QByteArray transfer = rawHeader("Transfer-Encoding");
    const QByteArray length = rawHeader("Content-Length");
    bool lengthValid = false;
    const qint64 contentLength = length.toLongLong(&lengthValid);
    // These statuses never carry a body, whatever the headers say.
    if (status == 204 || status == 304) {
        m_framing = Framing::Length;
        m_bodyLeft = 0;
    } else if (!transfer.isEmpty() && transfer.trimmed().compare("identity", Qt::CaseInsensitive)) {
        m_framing = hasToken(transfer.split(',').last(), "chunked") ? Framing::Chunked
                                                                    : Framing::UntilClose;
    } else if (lengthValid && contentLength >= 0) {
        if (contentLength > kMaxBodyBytes) {
            m_error = QStringLiteral("the answer is too long");
            return Parse::Bad;
        }
        m_framing = Framing::Length;
        m_bodyLeft = contentLength;
    } else {
        m_framing = Framing::UntilClose;
    }
    // The body ends at the close, so the connection cannot be reused.
    if (m_framing == Framing::UntilClose)
        m_keepAlive = false;
    return Parse::Done;
}

HttpPostReply::Parse HttpPostReply::parseChunked()
{
    for (;;) {
        // A negative m_chunkLeft means a size line comes next. In the trailer section, each line
        // is a field until an empty line ends the answer.
        if (m_chunkLeft < 0 || m_chunkTrailer) {
            const qsizetype lineEnd = m_in.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_in.size() <= kMaxHeadBytes)
                    return Parse::More;
                m_error = QStringLiteral("a chunk line is too long");
                return Parse::Bad;
            }
            const QByteArray line = m_in.left(lineEnd);
            m_in.remove(0, lineEnd + 2);
            if (m_chunkTrailer) {
                if (line.isEmpty())
                    return Parse::Done;
                continue; // a trailer field
            }
            bool valid = false;
            const qsizetype extension = line.indexOf(';');
            // A hex size, with any ";extension" ignored, so "1a;x=y" gives 26.
            const qint64 size =
                (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&valid, 16);
            // The limit covers the whole body received so far, not one chunk.
            if (!valid || size < 0 || m_body.size() + size > kMaxBodyBytes) {
                m_error = QStringLiteral("a chunk of the answer cannot be read");
                return Parse::Bad;
            }
            // A zero-size chunk ends the data; the trailer follows.
            if (size == 0) {
                m_chunkTrailer = true;
                continue;
            }
            // For example, a size of 26 gives 28 bytes to consume: the data plus "\r\n".
            m_chunkLeft = size + 2; // the data and its line end
        }
        const qint64 take = std::min(qint64(m_in.size()), m_chunkLeft);
        if (take == 0)
            return Parse::More;
        // Only data bytes go to the body, never the closing CRLF. With m_chunkLeft 28 and 27 bytes
        // present, 26 are data and 1 is consumed. On the next call, m_chunkLeft is 1, the clamp
        // gives 0 data bytes, and the last byte is consumed.
        const qint64 data = std::clamp(m_chunkLeft - 2, qint64(0), take);
        m_body += m_in.left(qsizetype(data));
        m_in.remove(0, qsizetype(take));
        m_chunkLeft -= take;
        if (m_chunkLeft > 0)
            return Parse::More;
        // The chunk and its line end are done, so the next pass reads a size line.
        m_chunkLeft = -1;
    }
}

void HttpPostReply::succeed()
{
    // Reused only when it is clean: the whole request went out and nothing follows the answer.
    const bool reuse = m_keepAlive && m_in.isEmpty() &&
                       m_written == qint64(m_head.size()) + qint64(m_requestBody.size()) &&
                       m_socket->state() == QAbstractSocket::ConnectedState &&
                       m_socket->bytesAvailable() == 0;
    releaseSocket(reuse);
    complete();
}

void HttpPostReply::fail(const QString &error)
{
    if (m_finished)
        return;
    // A failed reply reports status 0 and no headers or body, even if part of an answer came.
    m_status = 0;
    m_error = error;
    m_headers.clear();
    m_body.clear();
    releaseSocket(false);
    complete();
}

void HttpPostReply::complete()
{
    // Set first, so later socket or timer events return early.
    m_finished = true;
    m_timeout.stop();
    m_in.clear();
    emit finished();
}

void HttpPostReply::releaseSocket(bool reuse)
{
    // The pointer is cleared before anything else, so a second call, such as the destructor after
    // completion, returns at once.
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    if (!socket)
        return;
    // Cuts every connection from the socket to this reply, so its slots stop running for this
    // socket.
    socket->disconnect(this);
    if (reuse) {
        m_poster->keepIdle(m_hostKey, socket);
        return;
    }
    // Abort drops any unsent or unread data at once; deleteLater avoids deleting a socket whose
    // signal may be running.
    socket->abort();
    socket->deleteLater();
}

// --- HttpPoster -------------------------------------------------------------------------------

HttpPoster::HttpPoster(QObject *parent)
    : QObject(parent)
{
}

HttpPoster::~HttpPoster()
{
    // Replies first: they let go of their connections.
    qDeleteAll(findChildren<HttpPostReply *>(Qt::FindDirectChildrenOnly));
}

HttpPostReply *HttpPoster::post(const QUrl &url,
                                const QList<std::pair<QByteArray, QByteArray>> &headers,
                                const QByteArray &body, int transferTimeoutMs)
{
    // An empty path becomes "/", and any query is appended in encoded form.
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    // Content-Length is always added last and ends the head with the blank line.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    auto *reply = new HttpPostReply(this, url, std::move(head), body, transferTimeoutMs);
    // Queued, so the caller can connect to finished() before anything happens, even for a URL that
    // fails at once.
    QMetaObject::invokeMethod(reply, &HttpPostReply::start, Qt::QueuedConnection);
    return reply;
}

int HttpPoster::idleConnections() const
{
    int count = 0;
    for (const QList<QTcpSocket *> &sockets : m_idle)
        count += int(sockets.size());
    return count;
}

QTcpSocket *HttpPoster::takeIdle(const QString &hostKey)
{
    // operator[] creates an empty list for a new key.
    QList<QTcpSocket *> &sockets = m_idle[hostKey];
    while (!sockets.isEmpty()) {
        // The most recently idled socket is tried first.
        QTcpSocket *socket = sockets.takeLast();
        // Removes the drop handlers that keepIdle() attached.
        socket->disconnect(this);
        // A socket that closed or received data while idle is discarded, and the next one is
        // tried.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            return socket;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void HttpPoster::keepIdle(const QString &hostKey, QTcpSocket *socket)
{
    QList<QTcpSocket *> &sockets = m_idle[hostKey];
    // At most 8 idle sockets per host; any extra socket is closed instead.
    if (sockets.size() >= kMaxIdlePerHost) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    sockets.append(socket);
    // A connection that closes or speaks while idle is of no further use.
    const auto drop = [this, socket] { dropIdle(socket); };
    connect(socket, &QTcpSocket::disconnected, this, drop);
    connect(socket, &QTcpSocket::readyRead, this, drop);
    connect(socket, &QTcpSocket::errorOccurred, this, drop);
}

// The socket's host is not known here, so every host's list is searched.
void HttpPoster::dropIdle(QTcpSocket *socket)
{
    for (QList<QTcpSocket *> &sockets : m_idle) {
        if (sockets.removeOne(socket)) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
}
