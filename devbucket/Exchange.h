#pragma once

#include "MultipartReader.h"
#include "http/HttpServer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// One request and its answer, with the body helpers every route uses. Bodies are handed over
// piece by piece as they arrive; only readSmallBody gathers one, up to a limit.
class Exchange
{
public:
    // Takes a piece of the body; false stops the reading.
    using Receiver = std::function<bool(const char *data, std::size_t size)>;

    // body is null when the layer gives none to read.
    Exchange(const http::Request &request, http::BodySource *body, http::Response &response);

    const http::Request &request() const { return m_request; }
    http::Response &response() { return m_response; }
    QString method() const;
    QString path() const; // percent-decoded, "+" kept
    QByteArray header(const char *name) const;
    QString query(const char *name) const;
    // The body is multipart/form-data (whatever its boundary).
    bool isMultipartForm() const;

    bool hasBody() const;
    // Streams the body to receiver (a form's part contents, one after the other); false when
    // the connection failed, the form was malformed or receiver said stop.
    bool readBody(const Receiver &receiver);
    // Streams a multipart/form-data body part by part; false as readBody, and for a body that
    // is not multipart/form-data with a boundary.
    bool readForm(const MultipartReader::PartStart &partStart,
                  const MultipartReader::PartData &partData);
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

    // Closes the connection without an answer.
    void drop() { m_response.drop = true; }
    bool dropped() const { return m_response.drop; }

private:
    bool consume(const std::function<bool()> &read);
    // The raw body, piece by piece, to its end.
    bool readRaw(const Receiver &receiver);

    const http::Request &m_request;
    http::BodySource *m_body;
    http::Response &m_response;
    bool m_bodyDone = false;
    std::vector<char> m_buffer;
};

// The "error" text of an answer with this status when the route has no better one.
QString defaultErrorMessage(int status);
