#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 that records each request and answers every one with the
// same canned reply, one request per connection. It stands in for the Plumex service where a
// test needs replies the real service never gives.
class CannedHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QByteArray extraHeaders; // full header lines, each ending in "\r\n"
    };
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QByteArray contentType;
        QByteArray body;
    };

    bool listen();
    quint16 port() const { return m_server.serverPort(); }

    void setReply(const Reply &reply) { m_reply = reply; }
    const QList<Request> &requests() const { return m_requests; }

private:
    void accept();
    void read(QTcpSocket *socket);

    QTcpServer m_server;
    Reply m_reply;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
