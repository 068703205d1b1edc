/*
 * Carries out the three steps of a resumable v1 upload over the shared ServiceContext. mkblk
 * streams a first chunk into a staging file, hashing per block and computing a CRC32 as it goes,
 * and registers the file as a new block session. bput claims an existing block, appends the next
 * chunk to its file at the recorded offset and advances the session, cutting the file back if the
 * chunk is not stored. mkfile checks the key, the declared size and the ctx list, claims the named
 * blocks and hands them to storeObject. Each handler checks its path arguments before authorizing,
 * and any claim it takes is held by a scope guard that releases it on every early return.
 */
#include "ResumableV1Routes.h"

#include "Exchange.h"
#include "ServiceContext.h"
#include "StagingFile.h"
#include "UploadSteps.h"
#include "protocol/Base64Codec.h"

#include <QFile>
#include <QScopeGuard>

namespace {

// Upper bound for a declared block size; mkblk refuses anything above it, and also zero.
constexpr qint64 kMaxBlockSize = 4 * 1024 * 1024;

// Accepts only a non-negative whole number. Empty or non-numeric text such as "12a" gives nullopt,
// and "0" passes, so callers reject zero themselves where it matters.
std::optional<qint64> wholeNumber(const QString &text)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return ok && number >= 0 ? std::optional<qint64>(number) : std::nullopt;
}

} // namespace

ResumableV1Routes::ResumableV1Routes(ServiceContext &context)
    : m_context(context)
{
}

// The JSON answer to mkblk and bput. checksum is the block digests so far in padded URL-safe
// base64. crc32 covers only the bytes that sink received. offset is where the next chunk must
// start.
QJsonObject ResumableV1Routes::blockReply(const Exchange &exchange, const IssuedContext &ctx,
                                          qint64 offset, const BlockDigests &digests,
                                          quint32 crc32) const
{
    return QJsonObject{
        {QStringLiteral("ctx"), ctx.id},
        {QStringLiteral("checksum"),
         Base64Codec::urlSafeStringFromData(digests.digests(), Base64Codec::Padding::Keep)},
        {QStringLiteral("crc32"), static_cast<qint64>(crc32)},
        {QStringLiteral("offset"), offset},
        {QStringLiteral("host"), m_context.publicBaseUrl(exchange)},
        {QStringLiteral("expired_at"), ctx.expiresAt}};
}

void ResumableV1Routes::mkblk(Exchange &exchange, const QStringList &args)
{
    // args[0] is the declared block size; value() gives an empty string when it is missing, which
    // wholeNumber rejects.
    const auto blockSize = wholeNumber(args.value(0));
    if (!blockSize || *blockSize == 0 || *blockSize > kMaxBlockSize) {
        exchange.replyError(400, QStringLiteral("invalid block size"));
        return;
    }
    if (!authorizeUpload(exchange, m_context))
        return;

    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .crc32 = true});
    if (!staging.open()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    bool tooLarge = false;
    bool diskFailed = false;
    // The callback always returns true, so the body is read to its end even after an overflow or a
    // disk failure; the flags record only what went wrong.
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        // tooLarge sticks once set, and nothing more is written. With a block size of 100, a
        // 60-byte piece is written, and the next 60-byte piece makes 120 > 100 and stops writing.
        tooLarge = tooLarge || staging.sink().size() + static_cast<qint64>(size) > *blockSize;
        if (!tooLarge && !diskFailed)
            diskFailed = !staging.sink().write(data, size);
        return true;
    });
    // An empty or incomplete body is a client error; a disk failure falls through to the 599
    // below.
    if (!complete || tooLarge || staging.sink().size() == 0) {
        exchange.replyError(400, tooLarge ? QStringLiteral("chunk larger than its block")
                                          : QStringLiteral("no chunk data"));
        return;
    }
    std::optional<IssuedContext> ctx;
    // finish writes the buffered tail; only a fully written file becomes a block session, with its
    // declared size and digests.
    if (!diskFailed && staging.finish())
        ctx = m_context.sessions.createBlock(staging, *blockSize, staging.sink().blocks());
    if (!ctx) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    // The offset is the chunk's length, where the next bput must start.
    exchange.replyJson(200, blockReply(exchange, *ctx, staging.sink().size(),
                                       staging.sink().blocks(), staging.sink().crc32()));
}

void ResumableV1Routes::bput(Exchange &exchange, const QStringList &args)
{
    // args[0] is the ctx and args[1] the offset the client claims to resume at.
    const auto offset = wholeNumber(args.value(1));
    if (!offset) {
        exchange.replyError(400, QStringLiteral("invalid offset"));
        return;
    }
    if (!authorizeUpload(exchange, m_context))
        return;
    // nullopt means the session does not accept this ctx and offset; otherwise the claim gives the
    // block file, the bytes received so far, the declared size and the digests so far.
    const auto claim = m_context.sessions.claimChunk(args.value(0), *offset);
    if (!claim) {
        exchange.replyError(701, QStringLiteral("invalid ctx or offset"));
        return;
    }
    // Returns the claim on every early exit; dismissed only once the chunk is stored, just before
    // advanceBlock.
    auto release = qScopeGuard([&] { m_context.sessions.releaseBlock(claim->id); });

    QFile block(claim->path);
    // Append mode puts the chunk after the bytes the block already holds.
    if (!block.open(QIODevice::WriteOnly | QIODevice::Append)) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    // The per-block digests resume from the claim, so they cover the whole block; size and CRC32
    // start from zero and cover this chunk alone.
    ContentSink sink(block, {.blocks = true, .crc32 = true}, claim->digests);
    bool tooLarge = false;
    bool diskFailed = false;
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        // The limit is on the whole block. With 4 MiB declared and 3 MiB received, a 1.5 MiB chunk
        // trips it once the written part would pass 1 MiB.
        tooLarge = tooLarge ||
                   claim->received + sink.size() + static_cast<qint64>(size) > claim->declaredSize;
        if (!tooLarge && !diskFailed)
            diskFailed = !sink.write(data, size);
        return true;
    });
    // flush writes the sink's buffered tail; without it the last bytes would never reach the file.
    const bool stored = complete && !tooLarge && !diskFailed && sink.size() > 0 && sink.flush();
    // Closed before the resize so the truncation acts on a file with no pending writes.
    block.close();
    if (!stored) {
        // The block keeps what it had: the client may send this chunk again.
        QFile::resize(claim->path, claim->received);
        // A disk failure is the store's fault (599); an overflow or empty body is the client's
        // (400).
        if (diskFailed)
            exchange.replyError(599, kStoreFailed);
        else
            exchange.replyError(400, tooLarge ? QStringLiteral("chunk larger than its block")
                                              : QStringLiteral("no chunk data"));
        return;
    }
    // Dismissed before advanceBlock so the guard does not release the block after the session has
    // moved on.
    release.dismiss();
    // The new offset: 1048576 received plus a 524288-byte chunk gives 1572864.
    const qint64 received = claim->received + sink.size();
    // advanceBlock records the new length and digests and issues a fresh ctx, which the next bput
    // must use.
    const auto ctx = m_context.sessions.advanceBlock(claim->id, received, sink.blocks());
    if (!ctx) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    exchange.replyJson(200, blockReply(exchange, *ctx, received, sink.blocks(), sink.crc32()));
}

void ResumableV1Routes::mkfile(Exchange &exchange, const QStringList &args)
{
    // args[0] is the file size and the rest are name/value pairs, so the count must be odd.
    // ["100","key"] has a name with no value and is refused.
    const auto fileSize = wholeNumber(args.value(0));
    if (!fileSize || args.size() % 2 == 0) {
        exchange.replyError(400, QStringLiteral("invalid mkfile path"));
        return;
    }
    ObjectFields object;
    // Unknown names are skipped. A repeated name overwrites the earlier value. A value decodedText
    // cannot read fails the request.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString &name = args[i];
        const auto value = decodedText(args[i + 1]);
        if (!value) {
            exchange.replyError(400, QStringLiteral("invalid value of ") + name);
            return;
        }
        if (name == QLatin1StringView("key"))
            object.key = *value;
        else if (name == QLatin1StringView("fname"))
            object.fname = *value;
        else if (name == QLatin1StringView("mimeType"))
            object.mimeType = *value;
        else if (name.startsWith(QLatin1StringView("x:")))
            object.customVars.insert(name, *value);
        else if (name.startsWith(QLatin1StringView("x-qn-meta-")))
            object.metadata.insert(name, *value);
    }
    const auto auth = authorizeUpload(exchange, m_context);
    if (!auth)
        return;
    bool tooLarge = false;
    // The ctx list body is capped at kControlBodyLimit; tooLarge picks 413 over 400.
    const auto body = exchange.readSmallBody(kControlBodyLimit, &tooLarge);
    if (!body) {
        exchange.replyError(tooLarge ? 413 : 400, QStringLiteral("invalid ctx list"));
        return;
    }
    // Checked only when the path names a key; the token must allow that key.
    if (object.key && !auth->token.allowsKey(*object.key)) {
        exchange.replyError(401, kKeyMismatch);
        return;
    }
    // The declared size is checked against the limit before any block is claimed.
    if (exceedsLimit(*auth, *fileSize)) {
        exchange.replyError(413, kTooLarge);
        return;
    }

    // Comma-separated, empty entries dropped, each trimmed: "a, b,,c" gives a, b and c.
    QStringList ctxs = QString::fromLatin1(*body).split(u',', Qt::SkipEmptyParts);
    for (QString &ctx : ctxs)
        ctx = ctx.trimmed();
    QStringList blockIds;
    // blockIds receives the claimed block ids, which both the release guard and removeBlocks use.
    const auto pieces = m_context.sessions.claimBlocks(ctxs, &blockIds);
    if (!pieces) {
        exchange.replyError(701, QStringLiteral("invalid ctx"));
        return;
    }
    auto release = qScopeGuard([&] { m_context.sessions.releaseBlocks(blockIds); });
    qint64 total = 0;
    for (const UploadPiece &piece : *pieces)
        total += piece.size;
    // The blocks must add up exactly: blocks of 4194304 and 100 bytes need a file size of 4194404.
    if (total != *fileSize) {
        exchange.replyError(400, QStringLiteral("file size does not match the blocks"));
        return;
    }

    // The blocks become the object's pieces: moved into place, and spent.
    if (storeObject(exchange, m_context, *auth, UploadKind::ResumableV1, *pieces,
                    std::move(object))) {
        // On success the claims are not released; the sessions are removed instead. On failure the
        // guard releases them.
        release.dismiss();
        m_context.sessions.removeBlocks(blockIds);
    }
}
