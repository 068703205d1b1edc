#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// One request and its answer, with the body helpers every route uses. Bodies are handed over
// piece by piece as they arrive; only readSmallBody gathers one, up to a limit.
class Exchange
{
public:
    // reader is null for requests httplib gives no body (GET, HEAD).
    Exchange(const httplib::Request &request, httplib::Response &response,
             const httplib::ContentReader *reader);

    const httplib::Request &request() const { return m_request; }
    httplib::Response &response() { return m_response; }
    QString method() const;
    QString path() const; // percent-decoded, "+" kept
    QByteArray header(const char *name) const;
    QString query(const char *name) const;

    bool hasBody() const;
    // Streams the body to receiver; false when the connection failed or receiver said stop.
    bool readBody(const httplib::ContentReceiver &receiver);
    // Streams a multipart/form-data body part by part.
    bool readForm(const httplib::MultipartContentHeader &partStart,
                  const httplib::ContentReceiver &partData);
    // The whole body when it has at most limit bytes; none when it is longer (then *tooLarge
    // is set and the rest was read and dropped) or the connection failed.
    std::optional<QByteArray> readSmallBody(qsizetype limit, bool *tooLarge);
    // Reads and drops whatever body is still unread, so the connection can serve more.
    void discardBody();

    void replyJson(int status, const QByteArray &json);
    void replyJson(int status, const QJsonObject &object);
    void replyJson(int status, const QJsonArray &array);
    void replyError(int status, const QString &message);
    void replyEmpty(int status); // JSON content type, no body

private:
    bool consume(const std::function<bool()> &read);

    const httplib::Request &m_request;
    httplib::Response &m_response;
    const httplib::ContentReader *m_reader;
    bool m_bodyDone = false;
};

// The "error" text of an answer with this status when the route has no better one.
QString defaultErrorMessage(int status);
