/*
 * Accepts loopback connections and buffers each socket's bytes until a whole request has arrived.
 * It then records the method, path, content type and body, writes the one configured reply and
 * closes the connection. Buffers are keyed by socket and dropped on disconnect, so bytes from one
 * connection never mix with another's.
 */
#include "CannedHttpServer.h"

#include <QTcpSocket>

bool CannedHttpServer::listen()
{
    connect(&m_server, &QTcpServer::newConnection, this, &CannedHttpServer::accept);
    // Port 0 lets the system pick a free port, and port() reports it once this has succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void CannedHttpServer::accept()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void CannedHttpServer::read(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Nothing is parsed until the blank line ending the headers has arrived; later readyRead calls
    // keep adding to the same buffer.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    qsizetype contentLength = 0;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.constFirst().trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            contentLength = value.toLongLong();
        else if (name == "content-type")
            request.contentType = value;
    }
    // Example: with headers ending at offset 100 and Content-Length 20, the buffer needs 124
    // bytes, and with fewer it waits for more.
    if (buffer.size() < headerEnd + 4 + contentLength)
        return;
    request.body = buffer.mid(headerEnd + 4, contentLength);
    m_requests.append(request);
    buffer.clear();

    socket->write("HTTP/1.1 " + QByteArray::number(m_reply.status) +
                  " Canned\r\nContent-Type: " + m_reply.contentType +
                  "\r\nContent-Length: " + QByteArray::number(m_reply.body.size()) + "\r\n" +
                  m_reply.extraHeaders + "Connection: close\r\n\r\n" + m_reply.body);
    // One request per connection: the reply says Connection: close and the socket is closed right
    // after writing.
    socket->disconnectFromHost();
}
