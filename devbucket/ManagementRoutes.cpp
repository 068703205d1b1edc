/*
 * Answers signed management requests (list, stat, delete, batch), an unsigned region query, and
 * public downloads with byte ranges. Each signed handler first calls authorize, which reads a body
 * of up to 4 MiB and checks the signature over it. ownsBucket then ties a bucket to the caller's
 * access key. stat, delete and every batch operation share apply, which decodes one entry and
 * returns a status and JSON data instead of replying itself, so batch can collect many results
 * into one answer. list takes its parameters from the query string and, for form-encoded requests,
 * from the body as well. download resolves the Range header with requestedRange and streams the
 * chosen bytes through an ObjectReader as the connection accepts them.
 */
#include "ManagementRoutes.h"

#include "Credentials.h"
#include "Exchange.h"
#include "ServiceContext.h"
#include "protocol/QiniuEntry.h"

#include <QJsonArray>
#include <memory>
#include <vector>

namespace {

// A larger body is answered 413 by authorize before any signature check.
constexpr qsizetype kBodyLimit = 4 * 1024 * 1024;
// A limit that is absent, non-numeric, zero, negative or above this value becomes this value.
constexpr int kMaxListLimit = 1000;
constexpr qsizetype kMaxBatchOperations = 1000;
constexpr std::size_t kDownloadPiece = 256 * 1024;

// name=value pairs of a query string or a form body ("+" is a space, %XX a byte).
QList<std::pair<QString, QString>> formFields(const QByteArray &text)
{
    // Pairs keep their order and duplicates are kept, so list takes the first match while batch
    // takes every "op". A pair with no "=" gets a null value: "a&b=1" gives ("a", "") and ("b",
    // "1"). Empty segments from "&&" are skipped.
    QList<std::pair<QString, QString>> fields;
    for (const QByteArray &pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        // '+' is replaced before percent-decoding, so an encoded plus survives: "a+b%2B" decodes
        // to "a b+".
        const auto decode = [](QByteArray part) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        fields.append(
            {decode(pair.left(equals)), equals < 0 ? QString() : decode(pair.mid(equals + 1))});
    }
    return fields;
}

// type and status are always 0, and x-qn-meta is added only when the object has metadata.
QJsonObject statJson(const ObjectMeta &meta)
{
    QJsonObject object{{QStringLiteral("fsize"), meta.fsize},
                       {QStringLiteral("hash"), meta.hash},
                       {QStringLiteral("mimeType"), meta.mimeType},
                       {QStringLiteral("putTime"), meta.putTime},
                       {QStringLiteral("type"), 0},
                       {QStringLiteral("status"), 0}};
    if (!meta.metadata.isEmpty()) {
        QJsonObject metadata;
        for (auto it = meta.metadata.cbegin(); it != meta.metadata.cend(); ++it)
            metadata.insert(it.key(), it.value());
        object.insert(QStringLiteral("x-qn-meta"), metadata);
    }
    return object;
}

// The part of an object a "Range: bytes=..." header asks for, fitted to the object. Several
// ranges, or a header that is not understood, ask for the whole object.
struct ByteRange
{
    // False means the whole object is sent with status 200.
    bool partial = false;
    bool satisfiable = true;
    qint64 first = 0;
    qint64 last = 0;
};

ByteRange requestedRange(const QByteArray &header, qint64 size)
{
    // The default covers the whole object; for an empty object last is -1, which download never
    // uses because it returns before streaming.
    ByteRange range{false, true, 0, size - 1};
    const qsizetype dash = header.indexOf('-');
    // Only a single "first-last" range is understood; "bytes=0-1,5-6", a missing dash or another
    // unit fall back to the whole object.
    if (!header.startsWith("bytes=") || header.contains(',') || dash < 0)
        return range;
    bool firstGiven = false;
    bool lastGiven = false;
    // mid(6) skips "bytes=". On a 1000-byte object, "bytes=100-199" gives 100..199, "bytes=100-"
    // gives 100..999 and "bytes=0-5000" is clipped to 0..999.
    const qint64 first = header.mid(6, dash - 6).trimmed().toLongLong(&firstGiven);
    const qint64 last = header.mid(dash + 1).trimmed().toLongLong(&lastGiven);
    if (firstGiven) {
        range.partial = true;
        range.first = first;
        range.last = lastGiven ? std::min(last, size - 1) : size - 1;
        // Unsatisfiable when the start is at or past the end, or the end is before the start:
        // "bytes=1000-" on 1000 bytes, or "bytes=50-10".
        range.satisfiable = first < size && (!lastGiven || last >= first);
    } else if (lastGiven) { // the last N bytes
        range.partial = true;
        range.first = std::max<qint64>(0, size - last);
        range.satisfiable = last > 0;
    }
    return range;
}

QJsonObject errorJson(const QString &message)
{
    return QJsonObject{{QStringLiteral("error"), message}};
}

} // namespace

ManagementRoutes::ManagementRoutes(ServiceContext &context)
    : m_context(context)
{
}

// The body is read first because checkManagementRequest receives it. Every failure is answered
// here, so callers only return when this gives none.
std::optional<QString> ManagementRoutes::authorize(Exchange &exchange, QByteArray *body)
{
    bool tooLarge = false;
    const auto read = exchange.readSmallBody(kBodyLimit, &tooLarge);
    if (!read) {
        exchange.replyError(tooLarge ? 413 : 400, tooLarge
                                                      ? QStringLiteral("request body too large")
                                                      : QStringLiteral("incomplete body"));
        return std::nullopt;
    }
    *body = *read;
    const ManagementAuth auth = checkManagementRequest(exchange, *body, m_context.config);
    if (!auth.ok) {
        exchange.replyError(auth.status, auth.error);
        return std::nullopt;
    }
    return auth.accessKey;
}

bool ManagementRoutes::ownsBucket(const QString &accessKey, const QString &bucket) const
{
    // A bucket counts only when the configuration names this key as its owner and the store also
    // has the bucket. Callers answer 631 when either check fails.
    return m_context.config.ownerOf(bucket) == accessKey && m_context.store.hasBucket(bucket);
}

void ManagementRoutes::list(Exchange &exchange)
{
    QByteArray body;
    const auto accessKey = authorize(exchange, &body);
    if (!accessKey)
        return;
    // Query fields come first and body fields are appended after them, so field() prefers the
    // query's value when both send the same name.
    const QByteArray target = QByteArray::fromStdString(exchange.request().target);
    const qsizetype question = target.indexOf('?');
    auto fields = formFields(question < 0 ? QByteArray() : target.mid(question + 1));
    if (exchange.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        fields += formFields(body);
    const auto field = [&fields](const char *name) {
        for (const auto &[fieldName, value] : std::as_const(fields)) {
            if (fieldName == QLatin1StringView(name))
                return value;
        }
        return QString();
    };

    const QString bucket = field("bucket");
    if (!ownsBucket(*accessKey, bucket)) {
        exchange.replyError(631, QStringLiteral("no such bucket"));
        return;
    }
    // toInt gives 0 for an absent or non-numeric value, which the next check turns into the
    // maximum.
    int limit = field("limit").toInt();
    if (limit <= 0 || limit > kMaxListLimit)
        limit = kMaxListLimit;
    const QString delimiter = field("delimiter");
    const ObjectStore::Listing listing =
        m_context.store.list(bucket, field("prefix"), delimiter, field("marker"), limit);
    if (listing.badMarker) {
        exchange.replyError(640, QStringLiteral("invalid marker"));
        return;
    }
    QJsonArray items;
    for (const ObjectMeta &meta : listing.items) {
        QJsonObject item = statJson(meta);
        item.insert(QStringLiteral("key"), meta.key);
        items.append(item);
    }
    QJsonObject reply{{QStringLiteral("marker"), listing.marker}, {QStringLiteral("items"), items}};
    // commonPrefixes is present only when a delimiter was given.
    if (!delimiter.isEmpty())
        reply.insert(QStringLiteral("commonPrefixes"),
                     QJsonArray::fromStringList(listing.commonPrefixes));
    exchange.replyJson(200, reply);
}

std::pair<int, QJsonObject> ManagementRoutes::apply(const QString &accessKey,
                                                    const QString &operation,
                                                    const QString &encodedEntry)
{
    // An entry that names only a bucket and no key is rejected with 400.
    const auto entry = QiniuEntry::decode(encodedEntry);
    if (!entry || !entry->key)
        return {400, errorJson(QStringLiteral("invalid entry"))};
    // Ownership is checked before the operation name, so an unsupported operation on another
    // account's bucket gets 631.
    if (!ownsBucket(accessKey, entry->bucket))
        return {631, errorJson(QStringLiteral("no such bucket"))};
    if (operation == QLatin1StringView("stat")) {
        const auto meta = m_context.store.stat(entry->bucket, *entry->key);
        if (!meta)
            return {612, errorJson(QStringLiteral("no such file or directory"))};
        return {200, statJson(*meta)};
    }
    if (operation == QLatin1StringView("delete")) {
        // A false from remove can mean a missing object or a failed delete; the following stat
        // tells them apart: still present gives 599, absent gives 612.
        if (m_context.store.remove(entry->bucket, *entry->key))
            return {200, QJsonObject()};
        if (m_context.store.stat(entry->bucket, *entry->key))
            return {599, errorJson(QStringLiteral("cannot delete the object"))};
        return {612, errorJson(QStringLiteral("no such file or directory"))};
    }
    return {400, errorJson(QStringLiteral("unsupported operation"))};
}

void ManagementRoutes::stat(Exchange &exchange, const QStringList &args)
{
    QByteArray body;
    const auto accessKey = authorize(exchange, &body);
    if (!accessKey)
        return;
    // A missing argument reaches decode as an empty string.
    const auto [status, data] = apply(*accessKey, QStringLiteral("stat"), args.value(0));
    exchange.replyJson(status, data);
}

void ManagementRoutes::remove(Exchange &exchange, const QStringList &args)
{
    QByteArray body;
    const auto accessKey = authorize(exchange, &body);
    if (!accessKey)
        return;
    const auto [status, data] = apply(*accessKey, QStringLiteral("delete"), args.value(0));
    // A successful delete is answered with an empty body instead of an empty JSON object.
    if (status == 200)
        exchange.replyEmpty(200);
    else
        exchange.replyJson(status, data);
}

void ManagementRoutes::batch(Exchange &exchange)
{
    QByteArray body;
    const auto accessKey = authorize(exchange, &body);
    if (!accessKey)
        return;
    QStringList operations;
    for (const auto &[name, value] : formFields(body)) {
        if (name == QLatin1StringView("op"))
            operations.append(value);
    }
    // Both an empty batch and one of more than 1000 operations are refused before any operation
    // runs.
    if (operations.isEmpty() || operations.size() > kMaxBatchOperations) {
        exchange.replyError(400, operations.isEmpty() ? QStringLiteral("no operation")
                                                      : QStringLiteral("too many operations"));
        return;
    }
    QJsonArray results;
    bool allSucceeded = true;
    for (const QString &operation : std::as_const(operations)) {
        // An operation must have the form "/stat/<entry>", which splits into "", "stat" and
        // "<entry>". "stat/x" or "/stat/x/y" gets 400 in its own slot without stopping the rest.
        const QStringList parts = operation.split(u'/');
        const auto [status, data] =
            parts.size() == 3 && parts[0].isEmpty()
                ? apply(*accessKey, parts[1], parts[2])
                : std::pair{400, errorJson(QStringLiteral("unsupported operation"))};
        // Any result other than 200 makes the overall status 298 (Partial Success); each item
        // still carries its own code, in request order.
        allSucceeded = allSucceeded && status == 200;
        results.append(
            QJsonObject{{QStringLiteral("code"), status}, {QStringLiteral("data"), data}});
    }
    exchange.replyJson(allSucceeded ? 200 : 298, results);
}

void ManagementRoutes::query(Exchange &exchange)
{
    // Unsigned: only the bucket's existence is checked.
    if (!m_context.store.hasBucket(exchange.query("bucket"))) {
        exchange.replyError(631, QStringLiteral("no such bucket"));
        return;
    }
    const QString domain = m_context.publicBaseUrl(exchange).section(QStringLiteral("://"), 1);
    const QJsonObject service{{QStringLiteral("domains"), QJsonArray{domain}}};
    QJsonObject up = service;
    up.insert(QStringLiteral("old"), QJsonArray());
    QJsonObject s3 = service;
    s3.insert(QStringLiteral("region_alias"), QStringLiteral("z0"));
    // Every service entry lists the same single domain, so clients send all traffic to this
    // server.
    const QJsonObject region{{QStringLiteral("region"), QStringLiteral("z0")},
                             {QStringLiteral("ttl"), 86400},
                             {QStringLiteral("up"), up},
                             {QStringLiteral("io"), service},
                             {QStringLiteral("io_src"), service},
                             {QStringLiteral("uc"), service},
                             {QStringLiteral("rs"), service},
                             {QStringLiteral("rsf"), service},
                             {QStringLiteral("api"), service},
                             {QStringLiteral("s3"), s3}};
    exchange.replyJson(200, QJsonObject{{QStringLiteral("hosts"), QJsonArray{region}}});
}

DownloadRoute::DownloadRoute(ServiceContext &context)
    : m_context(context)
{
}

void DownloadRoute::download(Exchange &exchange, const QStringList &args)
{
    // Unsigned; a missing bucket or key is answered 404.
    const auto object = m_context.store.openForRead(args.value(0), args.value(1));
    if (!object) {
        exchange.replyError(404, QStringLiteral("Document not found"));
        return;
    }
    const qint64 size = object->meta.fsize;
    http::Response &response = exchange.response();
    const ByteRange range = requestedRange(exchange.header("Range"), size);
    if (range.partial && (!range.satisfiable || size == 0)) {
        response.setHeader("Content-Range", "bytes */" + std::to_string(size));
        exchange.replyError(416, QStringLiteral("requested range not satisfiable"));
        return;
    }
    response.setHeader("Content-Type", object->meta.mimeType.toStdString());
    response.setHeader("ETag", '"' + object->meta.hash.toStdString() + '"');
    response.setHeader("Accept-Ranges", "bytes");
    response.status = range.partial ? 206 : 200;
    // An empty object gets its headers and status without a stream.
    if (size == 0)
        return;
    if (range.partial)
        response.setHeader("Content-Range", "bytes " + std::to_string(range.first) + '-' +
                                                std::to_string(range.last) + '/' +
                                                std::to_string(size));
    // Streamed from the object's files in pieces as the connection takes them (a HEAD request
    // gets the length only).
    auto reader = std::make_shared<ObjectReader>(object->files);
    const qint64 start = range.first;
    // The range is inclusive: 100..199 gives 100 bytes.
    const qint64 length = range.last - range.first + 1;
    response.streamLength = static_cast<std::uint64_t>(length);
    response.stream = [reader, start, length](http::BodySink &sink) {
        std::vector<char> buffer(kDownloadPiece);
        // Reads at most 256 KiB per pass and advances by what was actually read, so a short read
        // continues where it stopped.
        for (qint64 offset = 0; offset < length;) {
            const qint64 read =
                reader->read(start + offset, buffer.data(),
                             std::min(length - offset, static_cast<qint64>(kDownloadPiece)));
            // A read of zero or less, or a failed write, ends the stream with false before the
            // declared length is reached.
            if (read <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(read)))
                return false;
            offset += read;
        }
        return true;
    };
}
