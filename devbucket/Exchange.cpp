/*
 * Wraps one request, its body source and its response for the route handlers. The body can be
 * taken only once: consume marks it done before reading. readRaw pulls it in 256 KiB pieces, and
 * readForm feeds those pieces through a MultipartReader. readSmallBody and discardBody are built
 * on readBody. The reply helpers overwrite status, body and a JSON content type, so the last reply
 * before serve returns is the one sent.
 */
#include "Exchange.h"

#include <QJsonDocument>

namespace {

const std::string kJsonType = "application/json";
constexpr std::size_t kReadPiece = 256 * 1024;

} // namespace

Exchange::Exchange(const http::Request &request, http::BodySource *body, http::Response &response)
    : m_request(request)
    , m_body(body)
    , m_response(response)
    , m_bodyDone(body == nullptr || !request.hasBody())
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
    const std::string_view value = m_request.header(name);
    return QByteArray(value.data(), static_cast<qsizetype>(value.size()));
}

QString Exchange::query(const char *name) const
{
    return QString::fromStdString(m_request.queryValue(name).value_or(std::string()));
}

bool Exchange::isMultipartForm() const
{
    return header("Content-Type").trimmed().toLower().startsWith("multipart/form-data");
}

bool Exchange::hasBody() const
{
    return m_request.hasBody();
}

bool Exchange::consume(const std::function<bool()> &read)
{
    if (m_bodyDone)
        return true;
    // The flag is set before reading, so a later call returns true even if this read stopped
    // early. That is why serve can always call discardBody after a handler.
    m_bodyDone = true;
    const bool complete = read();
    // An unread rest is not worth waiting for: end the connection after the answer.
    if (!complete)
        m_response.close = true;
    return complete;
}

bool Exchange::readRaw(const Receiver &receiver)
{
    m_buffer.resize(kReadPiece);
    for (;;) {
        // nullopt means the connection failed and 0 means the body has ended. One buffer is reused
        // for every piece.
        const std::optional<std::size_t> read = m_body->read(m_buffer.data(), m_buffer.size());
        if (!read)
            return false;
        if (*read == 0)
            return true;
        if (!receiver(m_buffer.data(), *read))
            return false;
    }
}

bool Exchange::readBody(const Receiver &receiver)
{
    if (!isMultipartForm())
        return consume([&] { return readRaw(receiver); });
    // A part filter that accepts every part passes the contents of all parts to receiver, one
    // after another.
    return readForm([](const FormPartHeader &) { return true; }, receiver);
}

bool Exchange::readForm(const MultipartReader::PartStart &partStart,
                        const MultipartReader::PartData &partData)
{
    if (!isMultipartForm())
        return consume([&] { return readRaw(partData); });
    return consume([&] {
        const auto boundary = MultipartReader::boundaryOf(m_request.header("Content-Type"));
        if (!boundary)
            return false;
        MultipartReader reader(*boundary, partStart, partData);
        MultipartReader::Status status = MultipartReader::Status::More;
        // The whole body is read, epilogue and all, so the connection can serve more.
        const bool read = readRaw([&](const char *data, std::size_t size) {
            // After the closing boundary, the epilogue is still read but no longer fed to the
            // reader.
            if (status == MultipartReader::Status::More)
                status = reader.feed(data, size);
            // Any reader status other than More or Done stops the reading. consume then fails the
            // read and closes the connection after the answer.
            return status == MultipartReader::Status::More ||
                   status == MultipartReader::Status::Done;
        });
        // A body that ends before the closing boundary fails here even when every byte arrived.
        return read && reader.end() == MultipartReader::Status::Done;
    });
}

std::optional<QByteArray> Exchange::readSmallBody(qsizetype limit, bool *tooLarge)
{
    QByteArray body;
    *tooLarge = false;
    const bool complete = readBody([&](const char *data, std::size_t size) {
        // Once a piece would pass the limit, that piece and every later one are read and dropped.
        // This keeps the connection usable; with a 64 KiB limit, a first 256 KiB piece already
        // sets tooLarge.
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
    readBody([](const char *, std::size_t) { return true; });
}

void Exchange::replyJson(int status, const QByteArray &json)
{
    m_response.status = status;
    m_response.body = json.toStdString();
    m_response.setHeader("Content-Type", kJsonType);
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
    m_response.body.clear();
    m_response.setHeader("Content-Type", kJsonType);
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
    // Unlisted statuses from 500 up, such as 502, read "service unavailable". Others, such as 409,
    // read "request failed".
    if (status >= 500)
        return QStringLiteral("service unavailable");
    return QStringLiteral("request failed");
}
