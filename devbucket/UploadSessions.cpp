#include "UploadSessions.h"

#include "StagingFile.h"
#include "protocol/Base64Codec.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          count / static_cast<int>(sizeof(quint32)));
    return bytes;
}

} // namespace

UploadSessions::UploadSessions(QString sessionsDir)
    : m_blocksDir(sessionsDir + QStringLiteral("/blocks"))
    , m_uploadsDir(sessionsDir + QStringLiteral("/uploads"))
{
}

bool UploadSessions::open()
{
    return QDir().mkpath(m_blocksDir) && QDir().mkpath(m_uploadsDir);
}

QString UploadSessions::newId()
{
    return QString::fromLatin1(randomBytes(16).toHex());
}

QString UploadSessions::newCtx(const QString &blockId)
{
    // 24 random bytes: 32 URL-safe characters, nothing that needs escaping in a path.
    const QString ctx =
        Base64Codec::urlSafeStringFromData(randomBytes(24), Base64Codec::Padding::Keep);
    m_blockOfCtx.insert(ctx, blockId);
    return ctx;
}

QHash<QString, UploadSessions::Block>::iterator
UploadSessions::dropBlock(QHash<QString, Block>::iterator it)
{
    m_blockOfCtx.remove(it->ctx);
    QFile::remove(it->path);
    return m_blocks.erase(it);
}

QHash<QString, UploadSessions::Upload>::iterator
UploadSessions::dropUpload(QHash<QString, Upload>::iterator it)
{
    QDir(m_uploadsDir + u'/' + it.key()).removeRecursively();
    return m_uploads.erase(it);
}

void UploadSessions::sweep(qint64 now)
{
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        if (!it->busy && it->expiresAt < now)
            it = dropBlock(it);
        else
            ++it;
    }
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        if (!it->busy && it->expiresAt < now)
            it = dropUpload(it);
        else
            ++it;
    }
}

std::optional<QString> UploadSessions::createBlock(StagingFile &staging, qint64 declaredSize,
                                                   const BlockDigests &digests, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    sweep(now);
    const QString id = newId();
    Block block;
    block.path = m_blocksDir + u'/' + id + QStringLiteral(".blk");
    if (!staging.moveTo(block.path))
        return std::nullopt;
    block.declaredSize = declaredSize;
    block.received = digests.size();
    block.digests = digests;
    block.ctx = newCtx(id);
    block.expiresAt = expiresAt(now);
    const QString ctx = block.ctx;
    m_blocks.insert(id, std::move(block));
    return ctx;
}

std::optional<BlockClaim> UploadSessions::claimChunk(const QString &ctx, qint64 offset, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const QString id = m_blockOfCtx.value(ctx);
    const auto it = m_blocks.find(id);
    if (it == m_blocks.end() || it->busy || it->expiresAt < now || it->received != offset)
        return std::nullopt;
    it->busy = true;
    return BlockClaim{id, it->path, it->declaredSize, it->received, it->digests};
}

QString UploadSessions::advanceBlock(const QString &id, qint64 received,
                                     const BlockDigests &digests)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_blocks.find(id);
    if (it == m_blocks.end())
        return {};
    m_blockOfCtx.remove(it->ctx);
    it->received = received;
    it->digests = digests;
    it->ctx = newCtx(id);
    it->busy = false;
    return it->ctx;
}

void UploadSessions::releaseBlock(const QString &id)
{
    releaseBlocks({id});
}

std::optional<QList<UploadPiece>> UploadSessions::claimBlocks(const QStringList &ctxs,
                                                              QStringList *ids, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    QList<UploadPiece> pieces;
    ids->clear();
    for (const QString &ctx : ctxs) {
        const QString id = m_blockOfCtx.value(ctx);
        const auto it = m_blocks.find(id);
        if (it == m_blocks.end() || it->busy || it->expiresAt < now ||
            it->received != it->declaredSize) {
            for (const QString &claimed : std::as_const(*ids))
                m_blocks[claimed].busy = false;
            ids->clear();
            return std::nullopt;
        }
        it->busy = true;
        ids->append(id);
        pieces.append({it->path, it->received, it->digests.digests()});
    }
    return pieces;
}

void UploadSessions::releaseBlocks(const QStringList &ids)
{
    const std::lock_guard lock(m_mutex);
    for (const QString &id : ids) {
        if (const auto it = m_blocks.find(id); it != m_blocks.end())
            it->busy = false;
    }
}

void UploadSessions::removeBlocks(const QStringList &ids)
{
    const std::lock_guard lock(m_mutex);
    for (const QString &id : ids) {
        if (const auto it = m_blocks.find(id); it != m_blocks.end())
            dropBlock(it);
    }
}

QString UploadSessions::createUpload(const QString &bucket, const QString &encodedKey, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    sweep(now);
    const QString id = newId();
    if (!QDir().mkpath(m_uploadsDir + u'/' + id))
        return {};
    Upload upload;
    upload.bucket = bucket;
    upload.encodedKey = encodedKey;
    upload.expiresAt = expiresAt(now);
    m_uploads.insert(id, std::move(upload));
    return id;
}

bool UploadSessions::hasUpload(const QString &id, const QString &bucket, const QString &encodedKey,
                               qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.constFind(id);
    return it != m_uploads.cend() && !it->busy && it->expiresAt >= now && it->bucket == bucket &&
           it->encodedKey == encodedKey;
}

bool UploadSessions::putPart(const QString &id, int partNumber, StagingFile &staging,
                             const MultipartPart &part)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end() || it->busy)
        return false;
    MultipartPart stored = part;
    stored.piece.path =
        m_uploadsDir + u'/' + id + u'/' + QString::number(partNumber) + QStringLiteral(".part");
    if (!staging.moveTo(stored.piece.path))
        return false;
    it->parts.insert(partNumber, stored);
    return true;
}

std::optional<MultipartSnapshot> UploadSessions::claimUpload(const QString &id,
                                                             const QString &bucket,
                                                             const QString &encodedKey, qint64 now)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end() || it->busy || it->expiresAt < now || it->bucket != bucket ||
        it->encodedKey != encodedKey)
        return std::nullopt;
    it->busy = true;
    return MultipartSnapshot{it->bucket, it->encodedKey, it->parts};
}

void UploadSessions::releaseUpload(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_uploads.find(id); it != m_uploads.end())
        it->busy = false;
}

void UploadSessions::removeUpload(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_uploads.find(id); it != m_uploads.end())
        dropUpload(it);
}

bool UploadSessions::abortUpload(const QString &id, const QString &bucket,
                                 const QString &encodedKey)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end() || it->busy || it->bucket != bucket || it->encodedKey != encodedKey)
        return false;
    dropUpload(it);
    return true;
}
