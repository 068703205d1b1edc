/*
 * Carries out the shared last steps of an upload and the checks before them. authorizeUpload
 * answers the request itself when the token is missing or refused, so a caller goes on only with a
 * value. storeObject hashes the pieces, settles the key and checks it against the token, builds
 * the metadata, and hands the piece files to commitObject, which sends the one reply for each
 * store outcome. Every failing step replies with its own status and returns false, so a caller
 * sends nothing more after false.
 */
#include "UploadSteps.h"

#include "Exchange.h"
#include "ServiceContext.h"
#include "UploadReply.h"
#include "protocol/Base64Codec.h"

#include <QDateTime>

namespace {

qint64 nowIn100ns()
{
    // Milliseconds times 10,000 give 100-ns units (1 ms = 10,000 units), so precision stays at one
    // millisecond.
    return QDateTime::currentMSecsSinceEpoch() * 10000;
}

// Each piece but the last covers whole 4 MiB blocks, so their digests are the object's.
bool alignedWithBlocks(const QList<UploadPiece> &pieces)
{
    // Trailing empty pieces are skipped so the last non-empty piece is the one allowed a partial
    // block: sizes [4 MiB, 1 MiB, 0] give last = 1, and only piece 0 must be a multiple. Empty
    // pieces in the middle pass, and all-empty input gives last = -1 and true.
    qsizetype last = pieces.size() - 1;
    while (last >= 0 && pieces[last].size == 0)
        --last;
    for (qsizetype i = 0; i < last; ++i) {
        if (pieces[i].size % BlockDigests::kBlockSize != 0)
            return false;
    }
    return true;
}

// The object's hash from its pieces: from their block digests when they line up with 4 MiB
// blocks (always for a form upload's one file and for v1 blocks of 4 MiB), else by reading
// them once (the bytes stay in place).
std::optional<QString> objectHash(const QList<UploadPiece> &pieces)
{
    if (alignedWithBlocks(pieces)) {
        QByteArray digests;
        for (const UploadPiece &piece : pieces) {
            if (piece.size > 0)
                digests += piece.digests;
        }
        // Empty pieces add no digests; when none remain (an empty object), the digest list of a
        // fresh BlockDigests is hashed instead.
        return etagFromBlockDigests(digests.isEmpty() ? BlockDigests().digests() : digests);
    }
    // Unaligned pieces are read in order into one BlockDigests, so the 4 MiB blocks run across
    // piece edges; a failed read yields no hash, which storeObject answers with 599.
    BlockDigests digests;
    for (const UploadPiece &piece : pieces) {
        if (!digests.addFile(piece.path, piece.size))
            return std::nullopt;
    }
    return etagFromBlockDigests(digests.digests());
}

QList<PieceSource> sourcesOf(const QList<UploadPiece> &pieces)
{
    QList<PieceSource> sources;
    for (const UploadPiece &piece : pieces)
        sources.append({piece.path, piece.size});
    return sources;
}

// Moves the finished files into the store and answers; true when the object is there.
bool commitObject(Exchange &exchange, ServiceContext &context, const UploadAuth &auth,
                  UploadKind kind, const QList<UploadPiece> &pieces, ObjectMeta meta,
                  const QMap<QString, QString> &customVars)
{
    meta.putTime = nowIn100ns();
    const ObjectStore::CommitResult result = context.store.commit(
        auth.token.bucket, std::move(meta), sourcesOf(pieces), auth.overwriteRule(kind));
    // Stored and AlreadyThere answer 200 from the metadata the store returned, not the one passed
    // in; Exists answers 614; Failed, like any outcome not listed, reaches the 599 below.
    switch (result.outcome) {
    case ObjectStore::Outcome::Stored:
    case ObjectStore::Outcome::AlreadyThere: {
        const UploadFacts facts{auth.token.bucket, result.meta.key,   result.meta.hash,
                                result.meta.fsize, result.meta.fname, result.meta.mimeType,
                                customVars};
        const QString *returnBody =
            auth.token.policy.returnBody ? &*auth.token.policy.returnBody : nullptr;
        exchange.replyJson(200, uploadReply(facts, returnBody));
        return true;
    }
    case ObjectStore::Outcome::Exists:
        exchange.replyError(614, QStringLiteral("file exists"));
        return false;
    case ObjectStore::Outcome::Failed:
        break;
    }
    exchange.replyError(599, kStoreFailed);
    return false;
}

} // namespace

std::optional<UploadAuth> authorizeUpload(Exchange &exchange, const ServiceContext &context)
{
    // An empty token is refused here with 401; any other refusal carries the status and text
    // checkUploadToken chose.
    const QString token = upTokenOf(exchange);
    if (token.isEmpty()) {
        exchange.replyError(401, QStringLiteral("token not specified"));
        return std::nullopt;
    }
    UploadAuth auth = checkUploadToken(token, context.config, context.store);
    if (!auth.ok) {
        exchange.replyError(auth.status, auth.error);
        return std::nullopt;
    }
    return auth;
}

bool exceedsLimit(const UploadAuth &auth, qint64 size)
{
    // No fsizeLimit never refuses, and a size equal to the limit passes.
    return auth.token.policy.fsizeLimit && size > *auth.token.policy.fsizeLimit;
}

std::optional<QString> decodedText(const QString &encoded)
{
    const auto bytes = Base64Codec::dataFromUrlSafeString(encoded);
    // Only invalid Base64 yields none; the decoded bytes are taken as UTF-8 as they are.
    return bytes ? std::optional<QString>(QString::fromUtf8(*bytes)) : std::nullopt;
}

bool storeObject(Exchange &exchange, ServiceContext &context, const UploadAuth &auth,
                 UploadKind kind, const QList<UploadPiece> &pieces, ObjectFields fields)
{
    const auto hash = objectHash(pieces);
    if (!hash) {
        exchange.replyError(599, kStoreFailed);
        return false;
    }
    // value_or takes its argument eagerly, so the default key is computed from the hash even when
    // the uploader named a key.
    const QString key = fields.key.value_or(auth.defaultKey(*hash));
    if (!auth.token.allowsKey(key)) {
        // The key is checked before the crc32 result, so a disallowed key is answered first even
        // when the crc32 also disagrees.
        exchange.replyError(kind == UploadKind::ResumableV1 ? 401 : 403, kKeyMismatch);
        return false;
    }
    if (fields.crc32Mismatch) {
        exchange.replyError(406, QStringLiteral("crc32 not match"));
        return false;
    }
    ObjectMeta meta;
    meta.key = key;
    // The object's size is the sum of its pieces, e.g. 4 MiB + 1 MiB + 0 gives 5 MiB.
    for (const UploadPiece &piece : pieces)
        meta.fsize += piece.size;
    meta.hash = *hash;
    meta.mimeType = storedMimeType(key, fields.mimeType);
    meta.fname = fields.fname;
    meta.metadata = std::move(fields.metadata);
    return commitObject(exchange, context, auth, kind, pieces, std::move(meta), fields.customVars);
}
