#pragma once

#include "ContentDigest.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

class StagingFile;

// One piece of an object on its way in (a v1 block or a v2 part), in a file of its own.
struct UploadPiece
{
    QString path;
    qint64 size = 0;
    QByteArray digests; // SHA-1 per 4 MiB of the piece
};

// A v1 block open for its next chunk.
struct BlockClaim
{
    QString id;
    QString path;
    qint64 declaredSize = 0;
    qint64 received = 0;
    BlockDigests digests;
};

// A v2 part as stored.
struct MultipartPart
{
    UploadPiece piece;
    QString etag;
};

// A v2 upload taken for completion.
struct MultipartSnapshot
{
    QString bucket;
    QString encodedKey; // as in the path, "~" for none
    QMap<int, MultipartPart> parts;
};

// The state of resumable uploads between requests: v1 blocks (ctx) and v2 uploads (uploadId),
// with their bytes in files under the sessions folder. A mutex guards the maps; the bytes are
// written outside it, and a block or upload being worked on is marked busy so a second request
// for it is refused instead of mixing data. Sessions live seven days, or until the server stops.
class UploadSessions
{
public:
    static constexpr qint64 kLifetimeSeconds = 7 * 24 * 3600;

    explicit UploadSessions(QString sessionsDir);
    bool open();

    // v1: a new block whose first chunk is in staging; the block's first ctx.
    std::optional<QString> createBlock(StagingFile &staging, qint64 declaredSize,
                                       const BlockDigests &digests, qint64 now);
    // The block ctx names when ctx is its latest and offset what it holds; marks it busy.
    std::optional<BlockClaim> claimChunk(const QString &ctx, qint64 offset, qint64 now);
    // Ends a claim: with the new length and digests after a stored chunk (the new ctx), or
    // unchanged after a failed one.
    QString advanceBlock(const QString &id, qint64 received, const BlockDigests &digests);
    void releaseBlock(const QString &id);
    // All blocks the ctx list names, each complete and latest; marks them busy.
    std::optional<QList<UploadPiece>> claimBlocks(const QStringList &ctxs, QStringList *ids,
                                                  qint64 now);
    void releaseBlocks(const QStringList &ids);
    void removeBlocks(const QStringList &ids);

    // v2.
    QString createUpload(const QString &bucket, const QString &encodedKey, qint64 now);
    bool hasUpload(const QString &id, const QString &bucket, const QString &encodedKey, qint64 now);
    // Stores a finished part file; false when the upload is gone or being completed.
    bool putPart(const QString &id, int partNumber, StagingFile &staging,
                 const MultipartPart &part);
    std::optional<MultipartSnapshot> claimUpload(const QString &id, const QString &bucket,
                                                 const QString &encodedKey, qint64 now);
    void releaseUpload(const QString &id);
    void removeUpload(const QString &id); // after completion
    // False when there is no such upload or it is being completed.
    bool abortUpload(const QString &id, const QString &bucket, const QString &encodedKey);

    qint64 expiresAt(qint64 now) const { return now + kLifetimeSeconds; }

private:
    struct Block
    {
        QString path;
        qint64 declaredSize = 0;
        qint64 received = 0;
        BlockDigests digests;
        QString ctx;
        qint64 expiresAt = 0;
        bool busy = false;
    };
    struct Upload
    {
        QString bucket;
        QString encodedKey;
        QMap<int, MultipartPart> parts;
        qint64 expiresAt = 0;
        bool busy = false;
    };

    static QString newId();
    QString newCtx(const QString &blockId);
    void sweep(qint64 now);
    QHash<QString, Block>::iterator dropBlock(QHash<QString, Block>::iterator it);
    QHash<QString, Upload>::iterator dropUpload(QHash<QString, Upload>::iterator it);

    QString m_blocksDir;
    QString m_uploadsDir;
    std::mutex m_mutex;
    QHash<QString, Block> m_blocks;
    QHash<QString, QString> m_blockOfCtx; // latest ctx of each block -> block id
    QHash<QString, Upload> m_uploads;
};
