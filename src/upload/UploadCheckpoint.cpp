/*
 * Keeps one checkpoint file per upload in a private folder. Its first line is a JSON header naming
 * the source file, bucket and host, and each later line records one accepted block with its ctx
 * and expiry. open() checks the folder, sweeps expired files, names the file by hashing bucket,
 * host and path, and takes an exclusive flock. It then loads the records only when the header
 * matches, and otherwise discard() rewrites the file. record() appends lines, and a failed write
 * removes the file.
 */
#include "upload/UploadCheckpoint.h"

#include "protocol/Base64Codec.h"
#include "upload/QiniuConfig.h"
#include "upload/SourceFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCheckpoint, "plumex.upload.checkpoint")

namespace {

constexpr qint64 kBlockSize = QiniuConfig::kBlockSize;
// Ranges are hashed in pieces of this size, so one buffer of at most 1 MiB serves a range of any
// length.
constexpr qint64 kPieceSize = 1024 * 1024;
// Far more than the lines of the largest file the bucket takes: anything longer is not ours.
constexpr qint64 kMaxCheckpointBytes = 8 * 1024 * 1024;
const QString kSuffix = QStringLiteral(".checkpoint");
// Written into the header: a file of any other format fails load()'s header comparison and is
// reset.
constexpr int kFormat = 1;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// The folder exists (made now with 0700 when absent), is a real folder of this user, and nobody
// else may enter it.
bool privateFolder(const QString &folder)
{
    // Parent folders are made with default permissions, and only the last folder is made with
    // 0700. lstat is used so that a symlink in its place fails S_ISDIR.
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    const QByteArray path = nativePath(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {
    };
    if (::lstat(path.constData(), &info) != 0)
        return false;
    // Any group or other bit rejects the folder: 0750 fails, 0700 passes.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The whole file from its start; none when it is unreadable or far too long.
std::optional<QByteArray> readAll(int fd)
{
    struct stat info
    {
    };
    // An oversize file counts as unreadable, so load() resets it and sweep() deletes it. If the
    // file is shorter than fstat said, the content is cut to what pread returned.
    if (::fstat(fd, &info) != 0 || info.st_size > kMaxCheckpointBytes)
        return std::nullopt;
    QByteArray content(qsizetype(info.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t got = ::pread(fd, content.data() + done, size_t(content.size() - done), done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    content.truncate(done);
    return content;
}

// Complete lines only: a last piece without its line end was torn by a kill.
QList<QByteArray> completeLines(const QByteArray &content)
{
    // split leaves an empty last element after a final newline, or the torn tail without one, and
    // dropping it handles both cases. For example, "h\nb1\nb2" gives h and b1.
    QList<QByteArray> lines = content.split('\n');
    lines.removeLast();
    return lines;
}

QJsonObject headerOf(const UploadIdentity &identity)
{
    // load() compares this whole object with the first line, so a change to any field, or to
    // kFormat, throws away the stored blocks.
    return {{QStringLiteral("format"), kFormat},
            {QStringLiteral("path"), identity.path},
            // As text: a nanosecond time does not survive a JSON number's 53 bits.
            {QStringLiteral("size"), QString::number(identity.size)},
            {QStringLiteral("modifiedNs"), QString::number(identity.modifiedNs)},
            {QStringLiteral("edgeSha256"), QString::fromLatin1(identity.edgeSha256)},
            {QStringLiteral("bucket"), identity.bucket},
            {QStringLiteral("host"), identity.host}};
}

std::optional<std::pair<int, CheckpointBlock>> blockOf(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    const QJsonValue index = object.value(QLatin1String("block"));
    const QJsonValue ctx = object.value(QLatin1String("ctx"));
    const QJsonValue expiresAt = object.value(QLatin1String("expiredAt"));
    // A bad line is skipped, not fatal: load() ignores it and sweep() counts it as not alive.
    if (error.error != QJsonParseError::NoError || !index.isDouble() || !ctx.isString() ||
        ctx.toString().isEmpty() || !expiresAt.isDouble() || index.toInteger() < 0)
        return std::nullopt;
    return std::pair{int(index.toInteger()),
                     CheckpointBlock{ctx.toString(), expiresAt.toInteger()}};
}

// Locks the file so that no other upload uses it while this one runs; false when another holds
// it.
bool lockExclusively(int fd)
{
    int result = 0;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool addHashOfRange(const SourceFile &file, qint64 offset, qint64 length, QCryptographicHash &hash)
{
    QByteArray piece(qsizetype(qMin(length, kPieceSize)), Qt::Uninitialized);
    while (length > 0) {
        const qint64 take = qMin(length, kPieceSize);
        if (!file.readInto(piece.data(), offset, take))
            return false;
        hash.addData(QByteArrayView(piece.constData(), qsizetype(take)));
        offset += take;
        length -= take;
    }
    return true;
}

} // namespace

// fstat runs on the already open descriptor, so size and mtime describe the file that will be
// read, not whatever the path names now.
std::optional<UploadIdentity> UploadIdentity::of(const SourceFile &file, const QString &bucket,
                                                 const QString &host)
{
    struct stat info
    {
    };
    if (::fstat(file.handle(), &info) != 0)
        return std::nullopt;
    UploadIdentity identity;
    identity.path = QFileInfo(file.path()).absoluteFilePath();
    identity.size = qint64(info.st_size);
    identity.modifiedNs = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    identity.bucket = bucket;
    identity.host = host;

    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Only the first and last blocks are hashed. With 4 MiB blocks, a 10 MiB file hashes bytes 0
    // to 4 MiB and 8 to 10 MiB.
    const qint64 firstLength = qMin(kBlockSize, identity.size);
    if (!addHashOfRange(file, 0, firstLength, hash))
        return std::nullopt;
    const qint64 lastOffset =
        identity.size > kBlockSize ? (identity.size - 1) / kBlockSize * kBlockSize : identity.size;
    if (lastOffset > 0 && lastOffset < identity.size &&
        !addHashOfRange(file, lastOffset, identity.size - lastOffset, hash))
        return std::nullopt;
    identity.edgeSha256 = hash.result().toHex();
    return identity;
}

QString bucketOfUploadToken(const QString &token)
{
    // The token needs exactly three colon-separated parts, the third being URL-safe Base64 of a
    // JSON policy. The bucket is the scope's text before its first colon, so scope "b:k" gives
    // "b". Any malformed step yields an empty string.
    const QStringList parts = token.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return {};
    const std::optional<QByteArray> policy = Base64Codec::dataFromUrlSafeString(parts[2]);
    if (!policy)
        return {};
    const QString scope =
        QJsonDocument::fromJson(*policy).object().value(QLatin1String("scope")).toString();
    return scope.section(QLatin1Char(':'), 0, 0);
}

UploadCheckpoint::UploadCheckpoint(QString path, int fd, UploadIdentity identity)
    : m_path(std::move(path))
    , m_fd(fd)
    , m_identity(std::move(identity))
{
}

UploadCheckpoint::~UploadCheckpoint()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<UploadCheckpoint> UploadCheckpoint::open(const QString &folder,
                                                         const UploadIdentity &identity, qint64 now)
{
    if (folder.isEmpty() || !privateFolder(folder)) {
        qCWarning(lcCheckpoint).noquote()
            << QStringLiteral("no checkpoints: %1 is not a private folder of this user")
                   .arg(folder);
        return nullptr;
    }
    // Sweeping first also clears this upload's own expired file before its name is opened.
    sweep(folder, now);

    // The name depends only on bucket, host and absolute path. An edited file therefore reuses the
    // same name, and load() discards its stale blocks.
    const QByteArray name =
        QCryptographicHash::hash(
            (identity.bucket + u'\n' + identity.host + u'\n' + identity.path).toUtf8(),
            QCryptographicHash::Sha256)
            .toHex();
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + kSuffix);
    const QByteArray native = nativePath(path);
    // A sweep of another process may remove the file between its creation and our lock: the
    // lock then holds a file nobody finds, so open it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            ::open(native.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return nullptr;
        if (!lockExclusively(fd)) {
            ::close(fd);
            qCInfo(lcCheckpoint).noquote()
                << QStringLiteral("another upload holds %1; sending without a checkpoint")
                       .arg(path);
            return nullptr;
        }
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            ::close(fd);
            return nullptr;
        }
        // A mismatch of inode or device between the name and the held descriptor means a sweep
        // unlinked the file, so the loop tries again, three attempts in all.
        if (::lstat(native.constData(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        std::unique_ptr<UploadCheckpoint> checkpoint(new UploadCheckpoint(path, fd, identity));
        checkpoint->load();
        return checkpoint;
    }
    return nullptr;
}

void UploadCheckpoint::load()
{
    const std::optional<QByteArray> content = readAll(m_fd);
    const QList<QByteArray> lines = content ? completeLines(*content) : QList<QByteArray>();
    const bool same =
        !lines.isEmpty() && QJsonDocument::fromJson(lines.first()).object() == headerOf(m_identity);
    if (!same) {
        discard();
        return;
    }
    // A torn last line goes, so that the next record starts a line of its own.
    const qsizetype whole = content->lastIndexOf('\n') + 1;
    // whole counts the bytes up to and including the last newline. For 130 bytes whose last 10
    // lack a newline, it is 120.
    if (whole != content->size() && ::ftruncate(m_fd, whole) != 0)
        return discard();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (const auto block = blockOf(lines[i]))
            m_blocks.insert(block->first, block->second);
    }
}

int UploadCheckpoint::sweep(const QString &folder, qint64 now)
{
    int removed = 0;
    // Only regular, non-symlink files with the suffix are examined. A file that cannot be opened,
    // or that a running upload has locked, is left alone.
    const QStringList names = QDir(folder).entryList({QLatin1Char('*') + kSuffix},
                                                     QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    for (const QString &name : names) {
        const QByteArray path = nativePath(QDir(folder).filePath(name));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (lockExclusively(fd)) {
            bool alive = false;
            if (const std::optional<QByteArray> content = readAll(fd)) {
                const QList<QByteArray> lines = completeLines(*content);
                for (qsizetype i = 1; i < lines.size() && !alive; ++i) {
                    const auto block = blockOf(lines[i]);
                    // The file stays only if some record expires after now. For example, with now
                    // at 1000, records expiring at 900 and 1100 keep it. A header-only file is
                    // unlinked.
                    alive = block && block->second.expiresAt > now;
                }
            }
            if (!alive && ::unlink(path.constData()) == 0)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}

void UploadCheckpoint::record(int index, const CheckpointBlock &block)
{
    if (m_fd < 0)
        return;
    const QJsonObject line{{QStringLiteral("block"), index},
                           {QStringLiteral("ctx"), block.ctx},
                           {QStringLiteral("expiredAt"), block.expiresAt}};
    // The block enters memory only after its whole line is written, so m_blocks never holds more
    // than the file.
    if (writeLine(QJsonDocument(line).toJson(QJsonDocument::Compact)))
        m_blocks.insert(index, block);
}

void UploadCheckpoint::discard()
{
    m_blocks.clear();
    if (m_fd < 0)
        return;
    // Because of O_APPEND, the header written next lands at offset 0 of the emptied file.
    if (::ftruncate(m_fd, 0) != 0) {
        remove();
        return;
    }
    writeLine(QJsonDocument(headerOf(m_identity)).toJson(QJsonDocument::Compact));
}

void UploadCheckpoint::remove()
{
    // After this, record() does nothing and discard() only clears the blocks in memory.
    if (m_fd < 0)
        return;
    ::unlink(nativePath(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

bool UploadCheckpoint::writeLine(const QByteArray &line)
{
    // One write per line: a kill leaves either the whole line or a torn tail that load() drops.
    const QByteArray text = line + '\n';
    qsizetype done = 0;
    while (done < text.size()) {
        // A short write continues where it stopped; only an error or a zero return gives up.
        const ssize_t wrote = ::write(m_fd, text.constData() + done, size_t(text.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            qCWarning(lcCheckpoint).noquote()
                << QStringLiteral("cannot write %1: %2; no further records")
                       .arg(m_path, QString::fromLocal8Bit(::strerror(errno)));
            // What is there may be half a line: better none than a wrong one.
            remove();
            return false;
        }
        done += wrote;
    }
    return true;
}
