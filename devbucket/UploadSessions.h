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

// A ctx or uploadId just given out, and when it expires (Unix seconds).
struct IssuedContext
{
    QString id;
    qint64 expiresAt = 0;
};

// The state of resumable uploads between requests: v1 blocks (ctx) and v2 uploads (uploadId),
// with their bytes in files under the sessions folder and a small record beside each, so they
// survive a restart of the server until they expire. A mutex guards the maps; the bytes are
// written outside it, and a block or upload being worked on is marked busy so a second request
// for it is refused instead of mixing data. A ctx lives for the lifetime from when it was given
// out (each chunk gives a new one), a v2 upload from its start.
class UploadSessions
{
public:
    static constexpr qint64 kDefaultLifetimeSeconds = 7 * 24 * 3600;

    explicit UploadSessions(QString sessionsDir, qint64 lifetimeSeconds = kDefaultLifetimeSeconds);
    // Creates the folders and takes back what is still valid of an earlier run; the rest, and
    // whatever an interruption left half written, is removed.
    bool open();

    // v1: a new block whose first chunk is in staging; the block's first ctx.
    std::optional<IssuedContext> createBlock(StagingFile &staging, qint64 declaredSize,
                                             const BlockDigests &digests);
    // The block ctx names when ctx is its latest, unexpired, and offset what it holds; marks it
    // busy.
    std::optional<BlockClaim> claimChunk(const QString &ctx, qint64 offset);
    // Ends a claim after a stored chunk: the block's new length and digests, and its new ctx.
    std::optional<IssuedContext> advanceBlock(const QString &id, qint64 received,
                                              const BlockDigests &digests);
    // Ends a claim unchanged (after a failed chunk).
    void releaseBlock(const QString &id);
    // All blocks the ctx list names, each complete, latest and unexpired; marks them busy.
    std::optional<QList<UploadPiece>> claimBlocks(const QStringList &ctxs, QStringList *ids);
    void releaseBlocks(const QStringList &ids);
    // Forgets the blocks (after their bytes became an object).
    void removeBlocks(const QStringList &ids);

    // v2.
    std::optional<IssuedContext> createUpload(const QString &bucket, const QString &encodedKey);
    bool hasUpload(const QString &id, const QString &bucket, const QString &encodedKey);
    // Stores a finished part file; false when the upload is gone or being completed.
    bool putPart(const QString &id, int partNumber, StagingFile &staging,
                 const MultipartPart &part);
    std::optional<MultipartSnapshot> claimUpload(const QString &id, const QString &bucket,
                                                 const QString &encodedKey);
    void releaseUpload(const QString &id);
    void removeUpload(const QString &id); // after completion
    // False when there is no such upload or it is being completed.
    bool abortUpload(const QString &id, const QString &bucket, const QString &encodedKey);

private:
    struct Block
    {
        QString path;
        qint64 declaredSize = 0;
        qint64 received = 0;
        BlockDigests digests;
        QString ctx;
        qint64 expiresAtMs = 0;
        bool busy = false;
    };
    struct Upload
    {
        QString bucket;
        QString encodedKey;
        QMap<int, MultipartPart> parts;
        qint64 expiresAtMs = 0;
        bool busy = false;
    };

    static QString newId();
    static qint64 nowMs();
    qint64 expiryFrom(qint64 nowMs) const;
    QString newCtx(const QString &blockId);
    QString blockRecordPath(const QString &id) const;
    QString uploadDir(const QString &id) const;
    bool saveBlock(const QString &id, const Block &block) const;
    void loadBlocks(qint64 now);
    void loadUploads(qint64 now);
    void sweep(qint64 now);
    QHash<QString, Block>::iterator dropBlock(QHash<QString, Block>::iterator it);
    QHash<QString, Upload>::iterator dropUpload(QHash<QString, Upload>::iterator it);

    QString m_blocksDir;
    QString m_uploadsDir;
    qint64 m_lifetimeMs = 0;
    std::mutex m_mutex;
    QHash<QString, Block> m_blocks;
    QHash<QString, QString> m_blockOfCtx; // latest ctx of each block -> block id
    QHash<QString, Upload> m_uploads;
};
