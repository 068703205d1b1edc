/*
 * Serves the four steps of a multipart upload against the sessions and the store in m_context.
 * init opens a session for a bucket and encoded key. putPart streams one numbered part into a
 * staging file and hands the file, its size, block digests and etag to the session. complete
 * claims the session, checks the listed parts against the stored ones and has storeObject turn
 * them into one object. abort drops the session. Each handler first checks that the token's scope
 * names the bucket in the path; "~" as the encoded key means no key is named.
 */
#include "MultipartV2Routes.h"

#include "Exchange.h"
#include "ServiceContext.h"
#include "StagingFile.h"
#include "UploadSteps.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

namespace {

// Every part of a completed upload except the last must be at least this many bytes (1 MiB).
constexpr qint64 kMinPartSize = 1024 * 1024;
// Part numbers run from 1 to this value inclusive.
constexpr int kMaxPartNumber = 10000;

} // namespace

MultipartV2Routes::MultipartV2Routes(ServiceContext &context)
    : m_context(context)
{
}

// Gives none without replying here when authorizeUpload yields no token. A token scoped to another
// bucket is answered with 403.
std::optional<UploadAuth> MultipartV2Routes::authorize(Exchange &exchange, const QString &bucket)
{
    auto auth = authorizeUpload(exchange, m_context);
    if (auth && auth->token.bucket != bucket) {
        exchange.replyError(403, QStringLiteral("bucket doesn't match scope"));
        return std::nullopt;
    }
    return auth;
}

void MultipartV2Routes::init(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const auto auth = authorize(exchange, bucket);
    if (!auth)
        return;
    // With "~" no key is decoded or checked against the token, so any key the token allows is left
    // open.
    if (encodedKey != QLatin1StringView("~")) {
        const auto key = decodedText(encodedKey);
        if (!key) {
            exchange.replyError(400, QStringLiteral("invalid key"));
            return;
        }
        if (!auth->token.allowsKey(*key)) {
            exchange.replyError(403, kKeyMismatch);
            return;
        }
    }
    // The session keeps the encoded key as sent, and later calls pass their own encoded key to the
    // session lookups.
    const auto upload = m_context.sessions.createUpload(bucket, encodedKey);
    if (!upload) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    exchange.replyJson(200, QJsonObject{{QStringLiteral("uploadId"), upload->id},
                                        {QStringLiteral("expireAt"), upload->expiresAt}});
}

void MultipartV2Routes::putPart(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const QString &uploadId = args.value(2);
    bool numberOk = false;
    // The number is checked before authorization, so "0", "10001" or "abc" get 400 whatever the
    // token.
    const int partNumber = args.value(3).toInt(&numberOk);
    if (!numberOk || partNumber < 1 || partNumber > kMaxPartNumber) {
        exchange.replyError(400, QStringLiteral("invalid part number"));
        return;
    }
    const auto auth = authorize(exchange, bucket);
    if (!auth)
        return;
    if (!m_context.sessions.hasUpload(uploadId, bucket, encodedKey)) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }

    // Block digests and an MD5 are requested here and read back from the sink only after finish()
    // succeeds.
    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .md5 = true});
    if (!staging.open()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    bool diskFailed = false;
    // The callback always returns true, so the whole body is drained even after a write fails.
    // Once diskFailed is set, the short-circuit || skips every later write.
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        diskFailed = diskFailed || !staging.sink().write(data, size);
        return true;
    });
    // A body cut short is reported as 400 before any disk failure is considered.
    if (!complete) {
        exchange.replyError(400, QStringLiteral("incomplete part"));
        return;
    }
    if (diskFailed || !staging.finish()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    const QString md5 = staging.sink().md5Hex();
    // Content-MD5 is optional. Its trimmed, lowercased value must equal the computed hex exactly.
    const QByteArray expectedMd5 = exchange.header("Content-MD5").trimmed().toLower();
    if (!expectedMd5.isEmpty() && expectedMd5 != md5.toLatin1()) {
        exchange.replyError(400, QStringLiteral("Content-MD5 does not match the part"));
        return;
    }
    MultipartPart part;
    part.piece.size = staging.sink().size();
    part.piece.digests = staging.sink().blocks().digests();
    part.etag = etagFromBlockDigests(part.piece.digests);
    // A false result here is answered like a missing session, with 612.
    if (!m_context.sessions.putPart(uploadId, partNumber, staging, part)) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    exchange.replyJson(
        200, QJsonObject{{QStringLiteral("etag"), part.etag}, {QStringLiteral("md5"), md5}});
}

void MultipartV2Routes::complete(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const QString &uploadId = args.value(2);
    const auto auth = authorize(exchange, bucket);
    if (!auth)
        return;
    bool tooLarge = false;
    // An oversized body gives 413. Unparsable JSON or a "parts" value that is not an array gives
    // 400.
    const auto body = exchange.readSmallBody(kControlBodyLimit, &tooLarge);
    const QJsonObject request = body ? QJsonDocument::fromJson(*body).object() : QJsonObject();
    if (!body || !request.value(QStringLiteral("parts")).isArray()) {
        exchange.replyError(tooLarge ? 413 : 400, QStringLiteral("invalid complete request"));
        return;
    }
    const auto upload = m_context.sessions.claimUpload(uploadId, bucket, encodedKey);
    if (!upload) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    // The claim is released on every early return below. It is dismissed only when the object is
    // stored.
    auto release = qScopeGuard([&] { m_context.sessions.releaseUpload(uploadId); });

    QList<UploadPiece> pieces;
    int previous = 0;
    const QJsonArray parts = request.value(QStringLiteral("parts")).toArray();
    // Part numbers must strictly increase, each must be stored, and each etag must match. For
    // example, [1, 3] passes when both are stored, while [2, 2] fails on the second entry. An
    // entry without partNumber reads as 0 and always fails, because 0 <= previous.
    for (const QJsonValue &value : parts) {
        const int number = value[QLatin1StringView("partNumber")].toInt();
        const auto stored = upload->parts.constFind(number);
        if (number <= previous || stored == upload->parts.cend() ||
            stored->etag != value[QLatin1StringView("etag")].toString()) {
            exchange.replyError(400, QStringLiteral("parts must be uploaded, with their etag, "
                                                    "in ascending order"));
            return;
        }
        previous = number;
        pieces.append(stored->piece);
    }
    qint64 total = 0;
    // The size check skips the last piece. With sizes 2 MiB, 512 KiB and 3 MiB it fails at the
    // second piece, while a lone 10-byte part passes. An empty parts list gives a total of 0.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        total += pieces[i].size;
        if (i + 1 < pieces.size() && pieces[i].size < kMinPartSize) {
            exchange.replyError(400, QStringLiteral("every part but the last needs 1 MiB"));
            return;
        }
    }
    if (exceedsLimit(*auth, total)) {
        exchange.replyError(413, kTooLarge);
        return;
    }
    ObjectFields object;
    // With "~" the object's key is left unset.
    if (encodedKey != QLatin1StringView("~"))
        object.key = decodedText(encodedKey);
    object.fname = request.value(QStringLiteral("fname")).toString();
    object.mimeType = request.value(QStringLiteral("mimeType")).toString();
    // Values that are not JSON strings are stored as empty strings, since QJsonValue::toString()
    // gives an empty string for them.
    const QJsonObject metadata = request.value(QStringLiteral("metadata")).toObject();
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        object.metadata.insert(it.key(), it.value().toString());
    const QJsonObject vars = request.value(QStringLiteral("customVars")).toObject();
    for (auto it = vars.begin(); it != vars.end(); ++it)
        object.customVars.insert(it.key(), it.value().toString());
    // The parts become the object's pieces: moved into place, and spent.
    if (storeObject(exchange, m_context, *auth, UploadKind::ResumableV2, pieces,
                    std::move(object))) {
        // Only after a successful store is the session removed instead of released.
        release.dismiss();
        m_context.sessions.removeUpload(uploadId);
    }
}

void MultipartV2Routes::abort(Exchange &exchange, const QStringList &args)
{
    if (!authorize(exchange, args.value(0)))
        return;
    // The arguments are uploadId, bucket and encoded key, taken from path positions 2, 0 and 1.
    if (!m_context.sessions.abortUpload(args.value(2), args.value(0), args.value(1))) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    exchange.replyEmpty(200);
}
