#include "Exchange.h"

#include "HttpServer.h"

#include <QJsonDocument>

namespace {

const std::string kJsonType = "application/json";

} // namespace

Exchange::Exchange(const httplib::Request &request, httplib::Response &response,
                   const httplib::ContentReader *reader)
    : m_request(request)
    , m_response(response)
    , m_reader(reader)
    , m_bodyDone(reader == nullptr || !hasBody())
{
}

QString Exchange::method() const
{
    return QString::fromStdString(m_request.method);
}

QString Exchange::path() const
{
    return QString::fromStdString(m_request.path);
}

QByteArray Exchange::header(const char *name) const
{
    return QByteArray::fromStdString(m_request.get_header_value(name));
}

QString Exchange::query(const char *name) const
{
    return QString::fromStdString(m_request.get_param_value(name));
}

bool Exchange::hasBody() const
{
    if (m_request.has_header("Transfer-Encoding"))
        return true;
    return m_request.get_header_value<uint64_t>("Content-Length") > 0;
}

bool Exchange::consume(const std::function<bool()> &read)
{
    if (m_bodyDone)
        return true;
    m_bodyDone = true;
    const bool complete = read();
    // An unread rest would be taken for the next request: end the connection instead.
    if (!complete) {
        m_response.set_header("Connection", "close");
        if (ConnectionStream *connection = ConnectionStream::current())
            connection->closeAfterAnswer();
    }
    return complete;
}

bool Exchange::readBody(const httplib::ContentReceiver &receiver)
{
    if (!m_request.is_multipart_form_data())
        return consume([&] { return (*m_reader)(receiver); });
    return readForm([](const httplib::MultipartFormData &) { return true; }, receiver);
}

bool Exchange::readForm(const httplib::MultipartContentHeader &partStart,
                        const httplib::ContentReceiver &partData)
{
    if (!m_request.is_multipart_form_data())
        return consume([&] { return (*m_reader)(partData); });
    return consume([&] { return (*m_reader)(partStart, partData); });
}

std::optional<QByteArray> Exchange::readSmallBody(qsizetype limit, bool *tooLarge)
{
    QByteArray body;
    *tooLarge = false;
    const bool complete = readBody([&](const char *data, size_t size) {
        if (body.size() + static_cast<qsizetype>(size) > limit)
            *tooLarge = true;
        else
            body.append(data, static_cast<qsizetype>(size));
        return true;
    });
    if (!complete || *tooLarge)
        return std::nullopt;
    return body;
}

void Exchange::discardBody()
{
    readBody([](const char *, size_t) { return true; });
}

void Exchange::replyJson(int status, const QByteArray &json)
{
    m_response.status = status;
    m_response.set_content(json.constData(), static_cast<size_t>(json.size()), kJsonType);
}

void Exchange::replyJson(int status, const QJsonObject &object)
{
    replyJson(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void Exchange::replyJson(int status, const QJsonArray &array)
{
    replyJson(status, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void Exchange::replyError(int status, const QString &message)
{
    replyJson(status, QJsonObject{{QStringLiteral("error"), message}});
}

void Exchange::replyEmpty(int status)
{
    m_response.status = status;
    m_response.set_content(std::string(), kJsonType);
}

QString defaultErrorMessage(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("bad token");
    case 403:
        return QStringLiteral("forbidden");
    case 404:
        return QStringLiteral("Document not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 406:
        return QStringLiteral("crc32 not match");
    case 413:
        return QStringLiteral("request entity too large");
    case 416:
        return QStringLiteral("requested range not satisfiable");
    case 419:
        return QStringLiteral("user account is frozen");
    case 573:
        return QStringLiteral("too many requests");
    case 579:
        return QStringLiteral("callback failed");
    case 612:
        return QStringLiteral("no such file or directory");
    case 614:
        return QStringLiteral("file exists");
    case 631:
        return QStringLiteral("no such bucket");
    case 640:
        return QStringLiteral("invalid marker");
    case 701:
        return QStringLiteral("invalid ctx");
    default:
        break;
    }
    if (status >= 500)
        return QStringLiteral("service unavailable");
    return QStringLiteral("request failed");
}
