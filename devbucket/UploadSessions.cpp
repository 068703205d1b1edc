/*
 * Keeps the state of resumable uploads in memory and on disk: each v1 block is a byte file plus a
 * JSON record under blocks/, each v2 upload a directory under uploads/ with upload.json, one
 * record per part number and the part files. The maps are guarded by m_mutex, which the calls that
 * touch them take, and claim calls set a busy flag that keeps a session from a second claim, from
 * sweeping and from abort until it is released or removed. open reloads every record, deletes
 * whatever does not hold together and renews nothing. A block's ctx is replaced after each
 * appended chunk, so an old ctx stops working.
 */
#include "UploadSessions.h"

#include "StagingFile.h"
#include "protocol/Base64Codec.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <cstdio>

namespace {

// Far enough for any setting, near enough that milliseconds never overflow.
constexpr qint64 kLongestLifetimeSeconds = 100LL * 365 * 24 * 3600;

// A block is its id plus .json (record) and .blk (bytes); a part is its number plus .json (record)
// and a file ending in .part; each upload directory has one upload.json.
const QString kRecordSuffix = QStringLiteral(".json");
const QString kBlockSuffix = QStringLiteral(".blk");
const QString kPartSuffix = QStringLiteral(".part");
const QString kUploadRecord = QStringLiteral("upload.json");

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // Fills count / 4 32-bit words; the callers here ask for 16 and 24 bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          count / static_cast<int>(sizeof(quint32)));
    return bytes;
}

// A small record beside the bytes, replaced in one rename so a reader sees old or new.
bool writeRecord(const QString &path, const QJsonObject &record)
{
    // The record is written to a temporary file first; on failure it is removed and the old record
    // stays as it was.
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    const QByteArray content = QJsonDocument(record).toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size() || !file.flush()) {
        file.remove();
        return false;
    }
    // Closed before the rename so the written content is complete in the file being renamed.
    file.close();
    if (std::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// nullopt when the file cannot be opened or does not hold a JSON object.
std::optional<QJsonObject> readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? std::optional(document.object()) : std::nullopt;
}

} // namespace

UploadSessions::UploadSessions(QString sessionsDir, qint64 lifetimeSeconds)
    : m_blocksDir(sessionsDir + QStringLiteral("/blocks"))
    , m_uploadsDir(sessionsDir + QStringLiteral("/uploads"))
    , m_lifetimeMs(std::clamp<qint64>(lifetimeSeconds, 0, kLongestLifetimeSeconds) * 1000)
{
}

bool UploadSessions::open()
{
    // The directories are created before loading, so a first start finds them empty rather than
    // missing.
    if (!QDir().mkpath(m_blocksDir) || !QDir().mkpath(m_uploadsDir))
        return false;
    const std::lock_guard lock(m_mutex);
    // One time for the whole reload, so every record is judged against the same moment.
    const qint64 now = nowMs();
    loadBlocks(now);
    loadUploads(now);
    return true;
}

qint64 UploadSessions::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 UploadSessions::expiryFrom(qint64 now) const
{
    return now + m_lifetimeMs;
}

QString UploadSessions::newId()
{
    // 16 random bytes give 32 lowercase hex characters, the only id form loadBlocks accepts.
    return QString::fromLatin1(randomBytes(16).toHex());
}

QString UploadSessions::newCtx(const QString &blockId)
{
    // 24 random bytes: 32 URL-safe characters, nothing that needs escaping in a path.
    const QString ctx =
        Base64Codec::urlSafeStringFromData(randomBytes(24), Base64Codec::Padding::Keep);
    // The ctx is registered at once; callers that do not keep the block must remove it again.
    m_blockOfCtx.insert(ctx, blockId);
    return ctx;
}

QString UploadSessions::blockRecordPath(const QString &id) const
{
    return m_blocksDir + u'/' + id + kRecordSuffix;
}

QString UploadSessions::uploadDir(const QString &id) const
{
    return m_uploadsDir + u'/' + id;
}

bool UploadSessions::saveBlock(const QString &id, const Block &block) const
{
    // size is the declared size and received the bytes recorded; bytes beyond received are not
    // part of the block.
    QJsonObject record{{QStringLiteral("ctx"), block.ctx},
                       {QStringLiteral("size"), block.declaredSize},
                       {QStringLiteral("received"), block.received},
                       {QStringLiteral("expiresAtMs"), block.expiresAtMs}};
    // A complete block's digest, so a restart need not read it again.
    if (block.received == block.declaredSize)
        record.insert(QStringLiteral("checksum"),
                      QString::fromLatin1(block.digests.digests().toBase64()));
    return writeRecord(blockRecordPath(id), record);
}

void UploadSessions::loadBlocks(qint64 now)
{
    QDir dir(m_blocksDir);
    QSet<QString> kept;
    // Ids must be 32 lowercase hex characters, as made by newId, so a record name cannot reach
    // outside the directory.
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
    for (const QString &name : dir.entryList({u'*' + kRecordSuffix}, QDir::Files)) {
        const QString id = name.chopped(kRecordSuffix.size());
        const auto record = readRecord(dir.filePath(name));
        Block block;
        block.path = m_blocksDir + u'/' + id + kBlockSuffix;
        bool sound = record.has_value() && idPattern.match(id).hasMatch();
        if (sound) {
            block.ctx = record->value(QStringLiteral("ctx")).toString();
            // A missing size or received reads as -1 and fails the checks below.
            block.declaredSize = record->value(QStringLiteral("size")).toInteger(-1);
            block.received = record->value(QStringLiteral("received")).toInteger(-1);
            block.expiresAtMs = record->value(QStringLiteral("expiresAtMs")).toInteger();
            // A record is kept only with a ctx, 1 through declared bytes received, a declared size
            // within one block, a future expiry and a byte file at least as long as received.
            sound = !block.ctx.isEmpty() && block.received > 0 &&
                    block.received <= block.declaredSize &&
                    block.declaredSize <= BlockDigests::kBlockSize && now < block.expiresAtMs &&
                    QFileInfo(block.path).size() >= block.received;
        }
        // A chunk that arrived but was never recorded is not part of the block.
        if (sound && QFileInfo(block.path).size() > block.received)
            sound = QFile::resize(block.path, block.received);
        if (sound) {
            const QByteArray checksum = QByteArray::fromBase64(
                record->value(QStringLiteral("checksum")).toString().toLatin1());
            // A complete block whose stored digest is 20 bytes is taken as is; otherwise the
            // digests are rebuilt by reading received bytes of the file.
            if (block.received == block.declaredSize && checksum.size() == 20) {
                block.digests = BlockDigests::finished(block.received, checksum);
            } else {
                sound = block.digests.addFile(block.path, block.received);
            }
        }
        if (!sound) {
            // Only the record is removed here; the second pass removes its byte file.
            dir.remove(name);
            continue;
        }
        kept.insert(id);
        m_blockOfCtx.insert(block.ctx, id);
        m_blocks.insert(id, std::move(block));
    }
    // Bytes without a record, and records half written.
    for (const QString &name : dir.entryList(QDir::Files)) {
        if (!(name.endsWith(kBlockSuffix) && kept.contains(name.chopped(kBlockSuffix.size()))) &&
            !(name.endsWith(kRecordSuffix) && kept.contains(name.chopped(kRecordSuffix.size()))))
            dir.remove(name);
    }
}

void UploadSessions::loadUploads(qint64 now)
{
    QDir uploads(m_uploadsDir);
    static const QRegularExpression partRecord(QStringLiteral("^([0-9]{1,5})\\.json$"));
    for (const QString &id : uploads.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir dir(uploads.filePath(id));
        const auto record = readRecord(dir.filePath(kUploadRecord));
        Upload upload;
        if (record) {
            upload.bucket = record->value(QStringLiteral("bucket")).toString();
            upload.encodedKey = record->value(QStringLiteral("encodedKey")).toString();
            upload.expiresAtMs = record->value(QStringLiteral("expiresAtMs")).toInteger();
        }
        // An upload without a readable record, a bucket, an encoded key or a future expiry is
        // removed with all its files.
        if (!record || upload.bucket.isEmpty() || upload.encodedKey.isEmpty() ||
            now >= upload.expiresAtMs) {
            dir.removeRecursively();
            continue;
        }
        QSet<QString> kept{kUploadRecord};
        for (const QString &name : dir.entryList({u'*' + kRecordSuffix}, QDir::Files)) {
            const QRegularExpressionMatch match = partRecord.match(name);
            // upload.json and any name other than a number of up to five digits plus .json are
            // skipped here.
            if (!match.hasMatch())
                continue;
            const auto part = readRecord(dir.filePath(name));
            if (!part)
                continue;
            MultipartPart stored;
            const QString file = part->value(QStringLiteral("file")).toString();
            stored.piece.path = dir.filePath(file);
            stored.piece.size = part->value(QStringLiteral("size")).toInteger(-1);
            stored.piece.digests = QByteArray::fromBase64(
                part->value(QStringLiteral("digests")).toString().toLatin1());
            stored.etag = part->value(QStringLiteral("etag")).toString();
            const QFileInfo info(stored.piece.path);
            // A part counts only when its record names a .part file in the same directory whose
            // size matches, with digests in whole 20-byte units and an etag.
            if (file.contains(u'/') || !file.endsWith(kPartSuffix) || !info.isFile() ||
                info.size() != stored.piece.size || stored.piece.digests.isEmpty() ||
                stored.piece.digests.size() % 20 != 0 || stored.etag.isEmpty())
                continue;
            kept.insert(name);
            kept.insert(file);
            upload.parts.insert(match.captured(1).toInt(), stored);
        }
        // Unkept files go, such as part files replaced by a later send, records that failed the
        // checks and .tmp leftovers.
        for (const QString &name : dir.entryList(QDir::Files)) {
            if (!kept.contains(name))
                dir.remove(name);
        }
        // Reloaded uploads start with busy cleared.
        m_uploads.insert(id, std::move(upload));
    }
}

QHash<QString, UploadSessions::Block>::iterator
UploadSessions::dropBlock(QHash<QString, Block>::iterator it)
{
    // Removes the ctx mapping, the record and the bytes, and returns the iterator after the erased
    // entry so sweep can go on.
    m_blockOfCtx.remove(it->ctx);
    QFile::remove(blockRecordPath(it.key()));
    QFile::remove(it->path);
    return m_blocks.erase(it);
}

QHash<QString, UploadSessions::Upload>::iterator
UploadSessions::dropUpload(QHash<QString, Upload>::iterator it)
{
    QDir(uploadDir(it.key())).removeRecursively();
    return m_uploads.erase(it);
}

void UploadSessions::sweep(qint64 now)
{
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        // Busy sessions outlive their expiry until released; a later sweep, run by createBlock and
        // createUpload, removes them.
        if (!it->busy && now >= it->expiresAtMs)
            it = dropBlock(it);
        else
            ++it;
    }
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        if (!it->busy && now >= it->expiresAtMs)
            it = dropUpload(it);
        else
            ++it;
    }
}

std::optional<IssuedContext> UploadSessions::createBlock(StagingFile &staging, qint64 declaredSize,
                                                         const BlockDigests &digests)
{
    const std::lock_guard lock(m_mutex);
    const qint64 now = nowMs();
    sweep(now);
    const QString id = newId();
    Block block;
    block.path = m_blocksDir + u'/' + id + kBlockSuffix;
    // The staging file is moved, not copied, into the blocks directory.
    if (!staging.moveTo(block.path))
        return std::nullopt;
    block.declaredSize = declaredSize;
    // The first chunk's bytes, as counted by the digests.
    block.received = digests.size();
    block.digests = digests;
    block.ctx = newCtx(id);
    block.expiresAtMs = expiryFrom(now);
    // If the record cannot be written, the ctx mapping and the moved file are undone and no block
    // exists.
    if (!saveBlock(id, block)) {
        m_blockOfCtx.remove(block.ctx);
        QFile::remove(block.path);
        return std::nullopt;
    }
    // The expiry is given to clients in seconds.
    const IssuedContext issued{block.ctx, block.expiresAtMs / 1000};
    m_blocks.insert(id, std::move(block));
    return issued;
}

std::optional<BlockClaim> UploadSessions::claimChunk(const QString &ctx, qint64 offset)
{
    const std::lock_guard lock(m_mutex);
    // An unknown ctx gives an empty id, which matches no block.
    const QString id = m_blockOfCtx.value(ctx);
    const auto it = m_blocks.find(id);
    // Refused when the block is unknown, busy, expired, or when the offset is not exactly the
    // bytes received.
    if (it == m_blocks.end() || it->busy || nowMs() >= it->expiresAtMs || it->received != offset)
        return std::nullopt;
    it->busy = true;
    // The claim carries the digests so far, so the caller can continue them over the new chunk.
    return BlockClaim{id, it->path, it->declaredSize, it->received, it->digests};
}

std::optional<IssuedContext> UploadSessions::advanceBlock(const QString &id, qint64 received,
                                                          const BlockDigests &digests)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_blocks.find(id);
    if (it == m_blocks.end())
        return std::nullopt;
    // Changes are made on a copy and saved first; the live entry changes only once its record is
    // on disk.
    Block updated = *it;
    updated.received = received;
    updated.digests = digests;
    updated.ctx = newCtx(id);
    updated.expiresAtMs = expiryFrom(nowMs());
    updated.busy = false;
    if (!saveBlock(id, updated)) {
        // The block stays as recorded; the chunk's bytes beyond it are not part of it.
        m_blockOfCtx.remove(updated.ctx);
        // The block stays as recorded; the chunk's bytes beyond it are cut off and busy is
        // cleared.
        QFile::resize(it->path, it->received);
        it->busy = false;
        return std::nullopt;
    }
    // The old ctx stops working once the new one is in place.
    m_blockOfCtx.remove(it->ctx);
    *it = std::move(updated);
    return IssuedContext{it->ctx, it->expiresAtMs / 1000};
}

void UploadSessions::releaseBlock(const QString &id)
{
    releaseBlocks({id});
}

std::optional<QList<UploadPiece>> UploadSessions::claimBlocks(const QStringList &ctxs,
                                                              QStringList *ids)
{
    const std::lock_guard lock(m_mutex);
    const qint64 now = nowMs();
    QList<UploadPiece> pieces;
    ids->clear();
    for (const QString &ctx : ctxs) {
        const QString id = m_blockOfCtx.value(ctx);
        const auto it = m_blocks.find(id);
        // Every block must be known, free, unexpired and complete; a ctx listed twice fails, since
        // its block is busy the second time.
        if (it == m_blocks.end() || it->busy || now >= it->expiresAtMs ||
            it->received != it->declaredSize) {
            // On failure, blocks claimed earlier in this call are freed again, so the call claims
            // all or none.
            for (const QString &claimed : std::as_const(*ids))
                m_blocks[claimed].busy = false;
            ids->clear();
            return std::nullopt;
        }
        it->busy = true;
        ids->append(id);
        // Pieces come in the order of the ctx list, which is the object's content order.
        pieces.append({it->path, it->received, it->digests.digests()});
    }
    return pieces;
}

void UploadSessions::releaseBlocks(const QStringList &ids)
{
    const std::lock_guard lock(m_mutex);
    // Ids no longer known are ignored.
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

std::optional<IssuedContext> UploadSessions::createUpload(const QString &bucket,
                                                          const QString &encodedKey)
{
    const std::lock_guard lock(m_mutex);
    const qint64 now = nowMs();
    // Expired, unclaimed sessions are cleared before a new one is added.
    sweep(now);
    const QString id = newId();
    Upload upload;
    upload.bucket = bucket;
    upload.encodedKey = encodedKey;
    upload.expiresAtMs = expiryFrom(now);
    // The directory and its upload.json are made before the upload joins the map; on failure the
    // directory is removed.
    if (!QDir().mkpath(uploadDir(id)) ||
        !writeRecord(uploadDir(id) + u'/' + kUploadRecord,
                     QJsonObject{{QStringLiteral("bucket"), bucket},
                                 {QStringLiteral("encodedKey"), encodedKey},
                                 {QStringLiteral("expiresAtMs"), upload.expiresAtMs}})) {
        QDir(uploadDir(id)).removeRecursively();
        return std::nullopt;
    }
    const IssuedContext issued{id, upload.expiresAtMs / 1000};
    m_uploads.insert(id, std::move(upload));
    return issued;
}

bool UploadSessions::hasUpload(const QString &id, const QString &bucket, const QString &encodedKey)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.constFind(id);
    // A busy upload, being completed, counts as absent.
    return it != m_uploads.cend() && !it->busy && nowMs() < it->expiresAtMs &&
           it->bucket == bucket && it->encodedKey == encodedKey;
}

bool UploadSessions::putPart(const QString &id, int partNumber, StagingFile &staging,
                             const MultipartPart &part)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(id);
    // Needs the upload to exist and not be claimed by a complete.
    if (it == m_uploads.end() || it->busy)
        return false;
    // A part sent again replaces the earlier one: new bytes under a new name, then the record.
    const QString file = QString::number(partNumber) + u'-' + newId() + kPartSuffix;
    // The new bytes get their own file name, so the earlier part's file stays intact until the new
    // record is written.
    MultipartPart stored = part;
    stored.piece.path = uploadDir(id) + u'/' + file;
    if (!staging.moveTo(stored.piece.path))
        return false;
    if (!writeRecord(uploadDir(id) + u'/' + QString::number(partNumber) + kRecordSuffix,
                     QJsonObject{{QStringLiteral("file"), file},
                                 {QStringLiteral("size"), stored.piece.size},
                                 {QStringLiteral("digests"),
                                  QString::fromLatin1(stored.piece.digests.toBase64())},
                                 {QStringLiteral("etag"), stored.etag}})) {
        QFile::remove(stored.piece.path);
        return false;
    }
    // The earlier file of this part number is removed only after the new record points elsewhere.
    if (const auto earlier = it->parts.constFind(partNumber); earlier != it->parts.cend())
        QFile::remove(earlier->piece.path);
    it->parts.insert(partNumber, stored);
    return true;
}

std::optional<MultipartSnapshot>
UploadSessions::claimUpload(const QString &id, const QString &bucket, const QString &encodedKey)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end() || it->busy || nowMs() >= it->expiresAtMs || it->bucket != bucket ||
        it->encodedKey != encodedKey)
        return std::nullopt;
    it->busy = true;
    // The parts map is copied, so the caller works on it without the lock.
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
    // Refused for an unknown, busy or mismatched upload; expiry is not checked here.
    if (it == m_uploads.end() || it->busy || it->bucket != bucket || it->encodedKey != encodedKey)
        return false;
    dropUpload(it);
    return true;
}
