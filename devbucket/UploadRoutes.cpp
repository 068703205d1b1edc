/*
 * Serves the upload routes: a one-request form upload, the v1 resumable flow (mkblk starts a
 * block, bput appends chunks at its recorded offset, mkfile joins finished blocks) and the v2
 * multipart flow (init, part, complete, abort). Request bodies stream into staging files as they
 * arrive, so no content is held in memory. Block and part state lives in the shared session store:
 * a call claims a session, which marks it busy, and a scope guard releases it unless its pieces
 * were committed. Every path that produces an object ends in finish, which stamps the put time,
 * commits the ordered pieces and writes the reply.
 */
#include "UploadRoutes.h"

#include "Exchange.h"
#include "ServiceContext.h"
#include "StagingFile.h"
#include "UploadReply.h"
#include "protocol/Base64Codec.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>

namespace {

// Upper bound for the block size that mkblk declares: 4 * 1024 * 1024 = 4194304 bytes.
constexpr qint64 kMaxBlockSize = 4 * 1024 * 1024;
// Least size of every v2 part except the last, checked in v2Complete.
constexpr qint64 kMinPartSize = 1024 * 1024;
// v2Part accepts part numbers from 1 through this value.
constexpr int kMaxPartNumber = 10000;
constexpr qsizetype kFieldLimit = 64 * 1024;    // one form field (tokens are a few hundred bytes)
constexpr qsizetype kFieldsLimit = 1024 * 1024; // all form fields together
// Cap passed to readSmallBody for mkfile's ctx list and v2Complete's JSON; going over it answers
// 413.
constexpr qsizetype kControlBodyLimit = 4 * 1024 * 1024; // ctx lists, complete requests

// Messages shared by several routes, so the same failure reads the same everywhere.
const QString kKeyMismatch = QStringLiteral("key doesn't match scope");
const QString kTooLarge = QStringLiteral("request entity too large");
const QString kStoreFailed = QStringLiteral("cannot store the object");

qint64 nowIn100ns()
{
    // Milliseconds times 10000 gives 100-nanosecond units, e.g. 1 ms becomes 10000; this is the
    // unit of meta.putTime.
    return QDateTime::currentMSecsSinceEpoch() * 10000;
}

// Gives nullopt for text that is not a 64-bit integer or is negative, including the empty string
// that args.value returns for a missing argument; "0" passes, so callers decide whether zero is
// allowed.
std::optional<qint64> wholeNumber(const QString &text)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return ok && number >= 0 ? std::optional<qint64>(number) : std::nullopt;
}

std::optional<QString> decodedText(const QString &encoded)
{
    // Values on upload paths are URL-safe base64; nullopt when the codec rejects the text.
    const auto bytes = Base64Codec::dataFromUrlSafeString(encoded);
    return bytes ? std::optional<QString>(QString::fromUtf8(*bytes)) : std::nullopt;
}

bool exceedsLimit(const UploadAuth &auth, qint64 size)
{
    // Only a policy that sets fsizeLimit limits the size, and only strictly larger sizes fail:
    // with a limit of 100, size 100 passes and 101 fails.
    return auth.token.policy.fsizeLimit && size > *auth.token.policy.fsizeLimit;
}

// Each piece but the last covers whole 4 MiB blocks, so their digests are the object's.
bool alignedWithBlocks(const QList<UploadPiece> &pieces)
{
    // Trailing empty pieces are skipped so the last non-empty piece is the one allowed to be
    // partial; if every piece is empty, last becomes -1 and the loop checks nothing. Example:
    // sizes 4 MiB, 1 MiB, 0 give last = 1 and only the 4 MiB piece is checked, so the result is
    // true; sizes 1 MiB, 4 MiB fail at the first piece.
    qsizetype last = pieces.size() - 1;
    while (last >= 0 && pieces[last].size == 0)
        --last;
    for (qsizetype i = 0; i < last; ++i) {
        // Empty pieces in the middle pass here, since 0 is a multiple of the block size.
        if (pieces[i].size % BlockDigests::kBlockSize != 0)
            return false;
    }
    return true;
}

// The object's hash from its pieces: from their block digests when they line up with 4 MiB
// blocks (always for v1 blocks of 4 MiB), else by reading them once (the bytes stay in place).
std::optional<QString> objectHash(const QList<UploadPiece> &pieces)
{
    if (alignedWithBlocks(pieces)) {
        QByteArray digests;
        for (const UploadPiece &piece : pieces) {
            // Empty pieces hold no block, so they add no digest; the rest are joined in piece
            // order.
            if (piece.size > 0)
                digests += piece.digests;
        }
        // When every piece is empty, the digests of a fresh BlockDigests stand in, so an empty
        // object still gets a hash.
        return etagFromBlockDigests(digests.isEmpty() ? BlockDigests().digests() : digests);
    }
    // Unaligned pieces are read in order into one BlockDigests, which cuts the joined bytes into 4
    // MiB blocks again.
    BlockDigests digests;
    for (const UploadPiece &piece : pieces) {
        // A piece that cannot be read gives nullopt, and callers answer 599.
        if (!digests.addFile(piece.path, piece.size))
            return std::nullopt;
    }
    return etagFromBlockDigests(digests.digests());
}

QList<PieceSource> sourcesOf(const QList<UploadPiece> &pieces)
{
    // Keeps the piece order and passes only path and size; commit takes the content from the
    // files.
    QList<PieceSource> sources;
    for (const UploadPiece &piece : pieces)
        sources.append({piece.path, piece.size});
    return sources;
}

} // namespace

UploadRoutes::UploadRoutes(ServiceContext &context)
    : m_context(context)
{
}

std::optional<UploadAuth> UploadRoutes::authorize(Exchange &exchange)
{
    // Empty when the request carries no upload token, answered with 401 before any token check.
    const QString token = upTokenOf(exchange);
    if (token.isEmpty()) {
        exchange.replyError(401, QStringLiteral("token not specified"));
        return std::nullopt;
    }
    UploadAuth auth = checkUploadToken(token, m_context.config, m_context.store);
    if (!auth.ok) {
        // Passes on the status and message chosen by checkUploadToken.
        exchange.replyError(auth.status, auth.error);
        return std::nullopt;
    }
    return auth;
}

std::optional<UploadAuth> UploadRoutes::authorizeV2(Exchange &exchange, const QString &bucket)
{
    // When authorize already failed, its reply is sent and nullopt is passed through unchanged.
    auto auth = authorize(exchange);
    // The bucket in the v2 path must equal the token's bucket, so a token cannot open sessions in
    // another bucket.
    if (auth && auth->token.bucket != bucket) {
        exchange.replyError(403, QStringLiteral("bucket doesn't match scope"));
        return std::nullopt;
    }
    return auth;
}

bool UploadRoutes::finish(Exchange &exchange, const UploadAuth &auth, UploadKind kind,
                          const QList<PieceSource> &sources, ObjectMeta meta,
                          const QMap<QString, QString> &customVars)
{
    // Stamped here so every upload kind gets the time of its commit, not of its first byte.
    meta.putTime = nowIn100ns();
    // overwriteRule(kind) lets the store decide whether an object already under the key may be
    // replaced, kept or refused.
    const ObjectStore::CommitResult result = m_context.store.commit(
        auth.token.bucket, std::move(meta), sources, auth.overwriteRule(kind));
    switch (result.outcome) {
    case ObjectStore::Outcome::Stored:
    // AlreadyThere answers like Stored; the reply is built from result.meta, the store's record,
    // not from the meta that was sent.
    case ObjectStore::Outcome::AlreadyThere: {
        const UploadFacts facts{auth.token.bucket, result.meta.key,   result.meta.hash,
                                result.meta.fsize, result.meta.fname, result.meta.mimeType,
                                customVars};
        // A null pointer when the policy has no returnBody, so uploadReply falls back to its
        // default body.
        const QString *returnBody =
            auth.token.policy.returnBody ? &*auth.token.policy.returnBody : nullptr;
        exchange.replyJson(200, uploadReply(facts, returnBody));
        return true;
    }
    case ObjectStore::Outcome::Exists:
        // Reached when the key is taken and the overwrite rule forbids replacing it.
        exchange.replyError(614, QStringLiteral("file exists"));
        return false;
    case ObjectStore::Outcome::Failed:
        // Failed, and any outcome not listed above, leave the switch and answer 599.
        break;
    }
    exchange.replyError(599, kStoreFailed);
    return false;
}

void UploadRoutes::form(Exchange &exchange)
{
    // Only multipart/form-data can be parsed by readForm.
    if (!exchange.isMultipartForm()) {
        exchange.replyError(400, QStringLiteral("multipart/form-data expected"));
        return;
    }
    enum class Part
    {
        File,
        Field,
        Ignored
    };
    // Only the named fields are kept; a repeated name clears its value at the part start, so the
    // last occurrence wins.
    QMap<QString, QByteArray> fields; // token, key, crc32, x:*, x-qn-meta-*
    QByteArray *field = nullptr;
    // Counts every field byte received, even those dropped, against kFieldsLimit.
    qsizetype fieldBytes = 0;
    bool fieldsTooLong = false;
    Part part = Part::Ignored;

    // The staging file computes block digests and crc32 as the file bytes are written.
    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .crc32 = true});
    bool fileSeen = false;
    bool storing = false;
    bool diskFailed = false;
    qint64 fileSize = 0;
    QString fileName;
    QString fileType;
    // Set only when the token field arrived before the file part.
    std::optional<UploadAuth> earlyAuth; // when the token came before the file

    const auto partStart = [&](const FormPartHeader &header) {
        const QString name = QString::fromStdString(header.name);
        // Only the first "file" part is stored; later parts named "file" fall through to Ignored.
        if (name == QLatin1StringView("file") && !fileSeen) {
            part = Part::File;
            fileSeen = true;
            fileName = QString::fromStdString(header.fileName);
            fileType = QString::fromStdString(header.contentType);
            // A token known to be bad spares the disk: the rest is read and dropped.
            if (fields.contains(QStringLiteral("token")))
                earlyAuth =
                    checkUploadToken(QString::fromUtf8(fields.value(QStringLiteral("token"))),
                                     m_context.config, m_context.store);
            // Without an early check the file is stored and the token is judged after the body.
            storing = !earlyAuth || earlyAuth->ok;
            // The disk counts as failed only when opening was attempted.
            diskFailed = storing && !staging.open();
            storing = storing && !diskFailed;
        } else if (name == QLatin1StringView("token") || name == QLatin1StringView("key") ||
                   name == QLatin1StringView("crc32") || name.startsWith(QLatin1StringView("x:")) ||
                   name.startsWith(QLatin1StringView("x-qn-meta-"))) {
            part = Part::Field;
            field = &fields[name];
            field->clear();
        } else {
            part = Part::Ignored;
        }
        return true;
    };
    const auto partData = [&](const char *data, size_t size) {
        const auto length = static_cast<qsizetype>(size);
        if (part == Part::File) {
            fileSize += length;
            // Past the early token's limit no more bytes are written, but fileSize keeps counting
            // so the later check sees the full size.
            if (storing && earlyAuth && exceedsLimit(*earlyAuth, fileSize))
                storing = false; // the answer is 413 whatever follows
            // After a failed write nothing more is written; the failure is answered with 599 only
            // after the token and form checks.
            if (storing && !staging.sink().write(data, size)) {
                storing = false;
                diskFailed = true;
            }
        } else if (part == Part::Field) {
            fieldBytes += length;
            // A field over 64 KiB or all fields over 1 MiB mark the form too long: a 65000-byte
            // field plus a 1000-byte chunk makes 66000 > 65536. Extra bytes are dropped and
            // reading continues to the end.
            if (field->size() + length > kFieldLimit || fieldBytes > kFieldsLimit)
                fieldsTooLong = true;
            else
                field->append(data, length);
        }
        // Returning true keeps the parser going through every part.
        return true;
    };
    if (!exchange.readForm(partStart, partData)) {
        exchange.replyError(400, QStringLiteral("incomplete multipart body"));
        return;
    }

    // Read after the whole body, so a token sent after the file is found too.
    const QString token = QString::fromUtf8(fields.value(QStringLiteral("token")));
    if (token.isEmpty()) {
        exchange.replyError(401, QStringLiteral("token not specified"));
        return;
    }
    const UploadAuth auth =
        earlyAuth ? *earlyAuth : checkUploadToken(token, m_context.config, m_context.store);
    if (!auth.ok) {
        exchange.replyError(auth.status, auth.error);
        return;
    }
    // Errors are answered in a fixed order: token, field length, missing file, size limit, disk,
    // key, crc32.
    if (fieldsTooLong) {
        exchange.replyError(400, QStringLiteral("form field too long"));
        return;
    }
    if (!fileSeen) {
        exchange.replyError(400, QStringLiteral("file not specified"));
        return;
    }
    // Uses the full counted size whether or not the bytes were written.
    if (exceedsLimit(auth, fileSize)) {
        exchange.replyError(413, kTooLarge);
        return;
    }
    // Reaching here, every file byte was written unless the disk failed: a failed early token
    // returned at the auth check and a passed limit returned with 413.
    if (diskFailed || !staging.finish()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    const QString hash = etagFromBlockDigests(staging.sink().blocks().digests());
    // A key field that is present wins even when empty; without one the token's default key is
    // made from the content hash.
    const QString key = fields.contains(QStringLiteral("key"))
                            ? QString::fromUtf8(fields.value(QStringLiteral("key")))
                            : auth.defaultKey(hash);
    if (!auth.token.allowsKey(key)) {
        exchange.replyError(403, kKeyMismatch);
        return;
    }
    // crc32 is checked only when sent; it is parsed as a trimmed decimal, and text that does not
    // parse also answers 406.
    if (fields.contains(QStringLiteral("crc32"))) {
        bool ok = false;
        const quint32 crc32 = fields.value(QStringLiteral("crc32")).trimmed().toUInt(&ok);
        if (!ok || crc32 != staging.sink().crc32()) {
            exchange.replyError(406, QStringLiteral("crc32 not match"));
            return;
        }
    }

    ObjectMeta meta;
    meta.key = key;
    meta.fsize = fileSize;
    meta.hash = hash;
    // storedMimeType picks the type from the key and the part's Content-Type.
    meta.mimeType = storedMimeType(key, fileType);
    meta.fname = fileName;
    QMap<QString, QString> customVars;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        // x: fields go back in the reply only; x-qn-meta- fields are stored with the object.
        if (it.key().startsWith(QLatin1StringView("x:")))
            customVars.insert(it.key(), QString::fromUtf8(it.value()));
        else if (it.key().startsWith(QLatin1StringView("x-qn-meta-")))
            meta.metadata.insert(it.key(), QString::fromUtf8(it.value()));
    }
    // A form upload has a single piece: the staging file with all its bytes.
    finish(exchange, auth, UploadKind::Form, {{staging.path(), fileSize}}, std::move(meta),
           customVars);
}

QJsonObject UploadRoutes::blockReply(const Exchange &exchange, const IssuedContext &ctx,
                                     qint64 offset, const BlockDigests &digests,
                                     quint32 crc32) const
{
    // checksum is the padded URL-safe base64 of the block digests, offset is the bytes the block
    // holds so far (the offset of the next bput), and expired_at comes from the ctx's expiry in
    // seconds.
    return QJsonObject{
        {QStringLiteral("ctx"), ctx.id},
        {QStringLiteral("checksum"),
         Base64Codec::urlSafeStringFromData(digests.digests(), Base64Codec::Padding::Keep)},
        {QStringLiteral("crc32"), static_cast<qint64>(crc32)},
        {QStringLiteral("offset"), offset},
        {QStringLiteral("host"), m_context.publicBaseUrl(exchange)},
        {QStringLiteral("expired_at"), ctx.expiresAt}};
}

void UploadRoutes::mkblk(Exchange &exchange, const QStringList &args)
{
    // Checked before the token, so a bad path answers 400 whatever the token; the size must be 1
    // through 4194304.
    const auto blockSize = wholeNumber(args.value(0));
    if (!blockSize || *blockSize == 0 || *blockSize > kMaxBlockSize) {
        exchange.replyError(400, QStringLiteral("invalid block size"));
        return;
    }
    if (!authorize(exchange))
        return;

    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .crc32 = true});
    if (!staging.open()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    bool tooLarge = false;
    bool diskFailed = false;
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        // Once the running size plus a chunk passes the declared size, tooLarge stays set and
        // nothing more is written.
        tooLarge = tooLarge || staging.sink().size() + static_cast<qint64>(size) > *blockSize;
        if (!tooLarge && !diskFailed)
            diskFailed = !staging.sink().write(data, size);
        return true;
    });
    // An incomplete body, an oversized chunk or an empty one answers 400.
    if (!complete || tooLarge || staging.sink().size() == 0) {
        exchange.replyError(400, tooLarge ? QStringLiteral("chunk larger than its block")
                                          : QStringLiteral("no chunk data"));
        return;
    }
    std::optional<IssuedContext> ctx;
    // createBlock moves the staging file into the sessions directory and records what was hashed
    // as the block's received size.
    if (!diskFailed && staging.finish())
        ctx = m_context.sessions.createBlock(staging, *blockSize, staging.sink().blocks());
    if (!ctx) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    exchange.replyJson(200, blockReply(exchange, *ctx, staging.sink().size(),
                                       staging.sink().blocks(), staging.sink().crc32()));
}

void UploadRoutes::bput(Exchange &exchange, const QStringList &args)
{
    // args are ctx then offset; the offset must equal the bytes the block already holds, e.g.
    // 1048576 after a 1 MiB first chunk.
    const auto offset = wholeNumber(args.value(1));
    if (!offset) {
        exchange.replyError(400, QStringLiteral("invalid offset"));
        return;
    }
    if (!authorize(exchange))
        return;
    // claimChunk marks the block busy, so a second chunk for the same ctx is refused until this
    // one ends.
    const auto claim = m_context.sessions.claimChunk(args.value(0), *offset);
    if (!claim) {
        exchange.replyError(701, QStringLiteral("invalid ctx or offset"));
        return;
    }
    // Clears the busy mark on every early return below.
    auto release = qScopeGuard([&] { m_context.sessions.releaseBlock(claim->id); });

    // Chunks are appended straight into the block file, not staged.
    QFile block(claim->path);
    if (!block.open(QIODevice::WriteOnly | QIODevice::Append)) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    // The sink starts from the claim's digests, so the digests continue over the block's earlier
    // bytes.
    ContentSink sink(block, {.blocks = true, .crc32 = true}, claim->digests);
    bool tooLarge = false;
    bool diskFailed = false;
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        // The limit is for the whole block: bytes already received plus this chunk.
        tooLarge = tooLarge ||
                   claim->received + sink.size() + static_cast<qint64>(size) > claim->declaredSize;
        if (!tooLarge && !diskFailed)
            diskFailed = !sink.write(data, size);
        return true;
    });
    // The chunk counts only when all of it arrived, fit, was written and flushed.
    const bool stored = complete && !tooLarge && !diskFailed && sink.size() > 0 && sink.flush();
    block.close();
    if (!stored) {
        // The block keeps what it had: the client may send this chunk again.
        QFile::resize(claim->path, claim->received);
        if (diskFailed)
            exchange.replyError(599, kStoreFailed);
        else
            exchange.replyError(400, tooLarge ? QStringLiteral("chunk larger than its block")
                                              : QStringLiteral("no chunk data"));
        return;
    }
    // advanceBlock clears the busy mark itself on success and on failure, so the guard must not
    // run too.
    release.dismiss();
    // The new offset, e.g. 1048576 + 524288 = 1572864 after a 512 KiB chunk.
    const qint64 received = claim->received + sink.size();
    const auto ctx = m_context.sessions.advanceBlock(claim->id, received, sink.blocks());
    if (!ctx) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    exchange.replyJson(200, blockReply(exchange, *ctx, received, sink.blocks(), sink.crc32()));
}

void UploadRoutes::mkfile(Exchange &exchange, const QStringList &args)
{
    const auto fileSize = wholeNumber(args.value(0));
    // args are the size followed by name/value pairs, so their count must be odd: [size, key,
    // value] passes, [size, key] does not.
    if (!fileSize || args.size() % 2 == 0) {
        exchange.replyError(400, QStringLiteral("invalid mkfile path"));
        return;
    }
    std::optional<QString> key;
    QString fname;
    QString mimeType;
    QMap<QString, QString> customVars;
    QMap<QString, QString> metadata;
    // Each value is decoded from URL-safe base64; unknown names are ignored and a repeated name
    // keeps its last value.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString &name = args[i];
        const auto value = decodedText(args[i + 1]);
        if (!value) {
            exchange.replyError(400, QStringLiteral("invalid value of ") + name);
            return;
        }
        if (name == QLatin1StringView("key"))
            key = *value;
        else if (name == QLatin1StringView("fname"))
            fname = *value;
        else if (name == QLatin1StringView("mimeType"))
            mimeType = *value;
        else if (name.startsWith(QLatin1StringView("x:")))
            customVars.insert(name, *value);
        else if (name.startsWith(QLatin1StringView("x-qn-meta-")))
            metadata.insert(name, *value);
    }
    const auto auth = authorize(exchange);
    if (!auth)
        return;
    bool tooLarge = false;
    // The body is the comma-separated ctx list of the blocks, in file order.
    const auto body = exchange.readSmallBody(kControlBodyLimit, &tooLarge);
    if (!body) {
        exchange.replyError(tooLarge ? 413 : 400, QStringLiteral("invalid ctx list"));
        return;
    }
    // A key sent on the path is checked before any block is claimed.
    if (key && !auth->token.allowsKey(*key)) {
        exchange.replyError(401, kKeyMismatch);
        return;
    }
    if (exceedsLimit(*auth, *fileSize)) {
        exchange.replyError(413, kTooLarge);
        return;
    }

    // Spaces around each ctx are trimmed and empty entries skipped.
    QStringList ctxs = QString::fromLatin1(*body).split(u',', Qt::SkipEmptyParts);
    for (QString &ctx : ctxs)
        ctx = ctx.trimmed();
    QStringList blockIds;
    // claimBlocks is all-or-nothing: on any unknown, busy, expired or incomplete block nothing
    // stays claimed.
    const auto pieces = m_context.sessions.claimBlocks(ctxs, &blockIds);
    if (!pieces) {
        exchange.replyError(701, QStringLiteral("invalid ctx"));
        return;
    }
    // Unless the object is stored, the blocks are freed again and the client can retry mkfile.
    auto release = qScopeGuard([&] { m_context.sessions.releaseBlocks(blockIds); });
    qint64 total = 0;
    for (const UploadPiece &piece : *pieces)
        total += piece.size;
    // The declared size must equal the sum of the blocks, e.g. blocks of 4 MiB and 1 MiB need
    // 5242880.
    if (total != *fileSize) {
        exchange.replyError(400, QStringLiteral("file size does not match the blocks"));
        return;
    }

    // Blocks of 4 MiB always line up, so this normally uses their digests without reading.
    const auto hash = objectHash(*pieces);
    if (!hash) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    // Without a key the default key is made from the hash, then checked against the token's scope.
    const QString objectKey = key.value_or(auth->defaultKey(*hash));
    if (!auth->token.allowsKey(objectKey)) {
        exchange.replyError(401, kKeyMismatch);
        return;
    }
    ObjectMeta meta;
    meta.key = objectKey;
    meta.fsize = total;
    meta.hash = *hash;
    meta.mimeType = storedMimeType(objectKey, mimeType);
    meta.fname = fname;
    meta.metadata = metadata;
    // The blocks become the object's pieces: moved into place, and spent.
    if (finish(exchange, *auth, UploadKind::ResumableV1, sourcesOf(*pieces), std::move(meta),
               customVars)) {
        // The blocks are spent: their records and ctx entries go, and the guard must not mark them
        // free.
        release.dismiss();
        m_context.sessions.removeBlocks(blockIds);
    }
}

void UploadRoutes::v2Init(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const auto auth = authorizeV2(exchange, bucket);
    if (!auth)
        return;
    // "~" stands for no key; any other value must decode and fit the token's scope.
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
    // The session keeps the key as encoded, so later calls must pass exactly the same text.
    const auto upload = m_context.sessions.createUpload(bucket, encodedKey);
    if (!upload) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    // expireAt is the session's expiry in seconds.
    exchange.replyJson(200, QJsonObject{{QStringLiteral("uploadId"), upload->id},
                                        {QStringLiteral("expireAt"), upload->expiresAt}});
}

void UploadRoutes::v2Part(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const QString &uploadId = args.value(2);
    bool numberOk = false;
    // Checked before the token, so a bad part number answers 400 whatever the token.
    const int partNumber = args.value(3).toInt(&numberOk);
    if (!numberOk || partNumber < 1 || partNumber > kMaxPartNumber) {
        exchange.replyError(400, QStringLiteral("invalid part number"));
        return;
    }
    const auto auth = authorizeV2(exchange, bucket);
    if (!auth)
        return;
    // Checked before reading the body, so a part for an unknown, busy, expired or mismatched
    // upload is never staged.
    if (!m_context.sessions.hasUpload(uploadId, bucket, encodedKey)) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }

    // The staging file computes block digests and md5 while the part streams in.
    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .md5 = true});
    if (!staging.open()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    bool diskFailed = false;
    const bool complete = exchange.readBody([&](const char *data, size_t size) {
        // After the first failed write, the short-circuit stops any further writes.
        diskFailed = diskFailed || !staging.sink().write(data, size);
        return true;
    });
    if (!complete) {
        exchange.replyError(400, QStringLiteral("incomplete part"));
        return;
    }
    if (diskFailed || !staging.finish()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    const QString md5 = staging.sink().md5Hex();
    // The header is optional; when sent it is trimmed, lowercased and compared with the hex
    // digest.
    const QByteArray expectedMd5 = exchange.header("Content-MD5").trimmed().toLower();
    if (!expectedMd5.isEmpty() && expectedMd5 != md5.toLatin1()) {
        exchange.replyError(400, QStringLiteral("Content-MD5 does not match the part"));
        return;
    }
    // The etag is made from the part's block digests, and v2Complete requires clients to quote it.
    MultipartPart part;
    part.piece.size = staging.sink().size();
    part.piece.digests = staging.sink().blocks().digests();
    part.etag = etagFromBlockDigests(part.piece.digests);
    // putPart checks the upload again under the session lock, since it may be claimed or removed
    // while the body streams.
    if (!m_context.sessions.putPart(uploadId, partNumber, staging, part)) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    exchange.replyJson(
        200, QJsonObject{{QStringLiteral("etag"), part.etag}, {QStringLiteral("md5"), md5}});
}

void UploadRoutes::v2Complete(Exchange &exchange, const QStringList &args)
{
    const QString &bucket = args.value(0);
    const QString &encodedKey = args.value(1);
    const QString &uploadId = args.value(2);
    const auto auth = authorizeV2(exchange, bucket);
    if (!auth)
        return;
    bool tooLarge = false;
    const auto body = exchange.readSmallBody(kControlBodyLimit, &tooLarge);
    // A missing or non-object JSON body becomes an empty object, which fails the parts check
    // below.
    const QJsonObject request = body ? QJsonDocument::fromJson(*body).object() : QJsonObject();
    if (!body || !request.value(QStringLiteral("parts")).isArray()) {
        exchange.replyError(tooLarge ? 413 : 400, QStringLiteral("invalid complete request"));
        return;
    }
    // Marks the upload busy and gives a copy of its parts, so further parts and aborts are refused
    // meanwhile.
    const auto upload = m_context.sessions.claimUpload(uploadId, bucket, encodedKey);
    if (!upload) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    // Unless the object is stored, the upload is freed and the client may complete again.
    auto release = qScopeGuard([&] { m_context.sessions.releaseUpload(uploadId); });

    QList<UploadPiece> pieces;
    int previous = 0;
    const QJsonArray parts = request.value(QStringLiteral("parts")).toArray();
    for (const QJsonValue &value : parts) {
        // A missing partNumber reads as 0, which never exceeds previous, so it is refused; parts
        // not listed stay out of the object.
        const int number = value[QLatin1StringView("partNumber")].toInt();
        const auto stored = upload->parts.constFind(number);
        // Numbers must rise strictly and each listed part must be uploaded with the same etag,
        // e.g. 1, 2, 5 passes and 2, 1 fails.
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
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        total += pieces[i].size;
        // Every part but the last needs 1 MiB: parts of 5 MiB, 512 KiB and 2 MiB fail at the
        // second.
        if (i + 1 < pieces.size() && pieces[i].size < kMinPartSize) {
            exchange.replyError(400, QStringLiteral("every part but the last needs 1 MiB"));
            return;
        }
    }
    if (exceedsLimit(*auth, total)) {
        exchange.replyError(413, kTooLarge);
        return;
    }
    std::optional<QString> key;
    if (encodedKey != QLatin1StringView("~"))
        key = decodedText(encodedKey);

    // Parts of any size rarely line up with 4 MiB blocks, so this may read each part once.
    const auto hash = objectHash(pieces);
    if (!hash) {
        exchange.replyError(599, kStoreFailed);
        return;
    }
    const QString objectKey = key.value_or(auth->defaultKey(*hash));
    if (!auth->token.allowsKey(objectKey)) {
        exchange.replyError(403, kKeyMismatch);
        return;
    }
    ObjectMeta meta;
    meta.key = objectKey;
    meta.fsize = total;
    meta.hash = *hash;
    // mimeType, fname, metadata and customVars come from the JSON; values that are not strings
    // become empty.
    meta.mimeType = storedMimeType(objectKey, request.value(QStringLiteral("mimeType")).toString());
    meta.fname = request.value(QStringLiteral("fname")).toString();
    const QJsonObject metadata = request.value(QStringLiteral("metadata")).toObject();
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        meta.metadata.insert(it.key(), it.value().toString());
    QMap<QString, QString> customVars;
    const QJsonObject vars = request.value(QStringLiteral("customVars")).toObject();
    for (auto it = vars.begin(); it != vars.end(); ++it)
        customVars.insert(it.key(), it.value().toString());
    // The parts become the object's pieces: moved into place, and spent.
    if (finish(exchange, *auth, UploadKind::ResumableV2, sourcesOf(pieces), std::move(meta),
               customVars)) {
        // The parts are spent: the upload and its directory go, and the guard must not mark it
        // free.
        release.dismiss();
        m_context.sessions.removeUpload(uploadId);
    }
}

void UploadRoutes::v2Abort(Exchange &exchange, const QStringList &args)
{
    // args are bucket, encoded key and uploadId, as for the other v2 routes.
    if (!authorizeV2(exchange, args.value(0)))
        return;
    // A busy upload, one being completed, cannot be aborted and answers 612 like an unknown id.
    if (!m_context.sessions.abortUpload(args.value(2), args.value(0), args.value(1))) {
        exchange.replyError(612, QStringLiteral("no such uploadId"));
        return;
    }
    exchange.replyEmpty(200);
}
