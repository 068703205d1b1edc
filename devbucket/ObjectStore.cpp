/*
 * Keeps each object as piece files plus a JSON sidecar in its bucket folder, mirrored by an
 * ordered in-memory index per bucket. open clears staging and has loadBucket rebuild each index
 * from the sidecars, skipping damaged records and deleting .bin files that no kept record names.
 * commit renames staged files into place and then writes the sidecar; only after that does it swap
 * the index entry and retire the old ObjectFiles. Readers hold ObjectFiles through shared_ptr, so
 * retired files are deleted when the last holder lets go. ObjectReader maps byte offsets to pieces
 * with pieceAt and reads them with pread. list walks the index by prefix, folds keys into common
 * prefixes at the delimiter and encodes where it stopped as a marker.
 */
#include "ObjectStore.h"

#include "protocol/Base64Codec.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kSidecarSuffix = QStringLiteral(".json");
const QString kDataSuffix = QStringLiteral(".bin");

// Gives the 40-character hex SHA-1 of the UTF-8 key, so key text never reaches a path.
QString nameOfKey(const QByteArray &keyUtf8)
{
    return QString::fromLatin1(QCryptographicHash::hash(keyUtf8, QCryptographicHash::Sha1).toHex());
}

// Gives 64 random bits in hex, left-padded to 16 characters; for example, 0xabc becomes
// "0000000000000abc".
QString randomHex()
{
    return QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
}

// On POSIX, rename replaces an existing target in one step. Success is reported only when it
// returns 0.
bool renameReplacing(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Writes a small file next to its final place in one rename, so readers see old or new.
bool writeAtomically(const QString &stagingDir, const QString &target, const QByteArray &content)
{
    // rename cannot cross file systems, so the staging folder must share one with the bucket
    // folders. On any failure the temporary is auto-removed.
    QTemporaryFile file(stagingDir + QStringLiteral("/sidecar-XXXXXX.tmp"));
    // A short write fails. flush pushes Qt's buffered bytes to the file before it is closed and
    // renamed.
    if (!file.open() || file.write(content) != content.size() || !file.flush())
        return false;
    file.close();
    if (!renameReplacing(file.fileName(), target))
        return false;
    // The temporary name no longer exists after the rename. Turning off auto-removal keeps the
    // destructor from acting on it.
    file.setAutoRemove(false);
    return true;
}

bool clearFolder(const QString &path)
{
    QDir dir(path);
    return dir.removeRecursively() && QDir().mkpath(path);
}

// The next position after every key that starts with prefix (UTF-8 never holds 0xFF).
QByteArray pastPrefix(const QByteArray &prefix)
{
    return prefix + '\xFF';
}

// For example, kind "k" with "photos/a.jpg" encodes {"k":"photos/a.jpg"} as compact JSON in
// URL-safe Base64 with padding. list decodes the same shape back.
QString encodeMarker(const char *kind, const QByteArray &value)
{
    const QJsonObject marker{{QString::fromLatin1(kind), QString::fromUtf8(value)}};
    return Base64Codec::urlSafeStringFromData(QJsonDocument(marker).toJson(QJsonDocument::Compact),
                                              Base64Codec::Padding::Keep);
}

} // namespace

// Always writes the "pieces" form, never "dataFile".
QJsonObject ObjectMeta::toJson() const
{
    QJsonObject meta;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        meta.insert(it.key(), it.value());
    QJsonArray files;
    for (const StoredPiece &piece : pieces)
        files.append(QJsonObject{{QStringLiteral("file"), piece.file},
                                 {QStringLiteral("size"), piece.size}});
    return QJsonObject{{QStringLiteral("key"), key},         {QStringLiteral("fsize"), fsize},
                       {QStringLiteral("hash"), hash},       {QStringLiteral("mimeType"), mimeType},
                       {QStringLiteral("putTime"), putTime}, {QStringLiteral("fname"), fname},
                       {QStringLiteral("x-qn-meta"), meta},  {QStringLiteral("pieces"), files}};
}

// A missing fsize reads as -1 and is rejected. An empty hash or a non-string key is rejected too,
// but an empty key string passes.
std::optional<ObjectMeta> ObjectMeta::fromJson(const QJsonObject &object)
{
    ObjectMeta meta;
    meta.key = object.value(QStringLiteral("key")).toString();
    meta.fsize = object.value(QStringLiteral("fsize")).toInteger(-1);
    meta.hash = object.value(QStringLiteral("hash")).toString();
    meta.mimeType = object.value(QStringLiteral("mimeType")).toString();
    meta.putTime = object.value(QStringLiteral("putTime")).toInteger();
    meta.fname = object.value(QStringLiteral("fname")).toString();
    const QJsonObject metadata = object.value(QStringLiteral("x-qn-meta")).toObject();
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        meta.metadata.insert(it.key(), it.value().toString());
    if (!object.value(QStringLiteral("key")).isString() || meta.fsize < 0 || meta.hash.isEmpty())
        return std::nullopt;

    qint64 total = 0;
    // The single-file form becomes one piece of fsize bytes; with fsize 0 that piece is empty, and
    // pieceAt skips it.
    if (const QJsonValue single = object.value(QStringLiteral("dataFile")); single.isString()) {
        // An object kept in one file, as the store wrote them before.
        meta.pieces.append({single.toString(), meta.fsize});
        total = meta.fsize;
    } else {
        for (const QJsonValue &value : object.value(QStringLiteral("pieces")).toArray()) {
            const StoredPiece piece{value[QLatin1StringView("file")].toString(),
                                    value[QLatin1StringView("size")].toInteger(-1)};
            if (piece.file.isEmpty() || piece.size < 0)
                return std::nullopt;
            total += piece.size;
            meta.pieces.append(piece);
        }
    }
    // The piece sizes must add up to fsize. For example, pieces of 4 and 6 fit fsize 10 but not
    // 11. An empty "pieces" array fits only fsize 0.
    if (total != meta.fsize)
        return std::nullopt;
    return meta;
}

// m_starts holds the running offsets of the pieces. For example, sizes 5, 0 and 3 give starts 0, 5
// and 5.
ObjectFiles::ObjectFiles(QString dir, QList<StoredPiece> pieces)
    : m_dir(std::move(dir))
    , m_pieces(std::move(pieces))
{
    m_starts.reserve(static_cast<std::size_t>(m_pieces.size()));
    qint64 start = 0;
    for (const StoredPiece &piece : std::as_const(m_pieces)) {
        m_starts.push_back(start);
        start += piece.size;
    }
}

// Runs when the last shared_ptr holder lets go, and deletes the files only if the object was
// retired by then.
ObjectFiles::~ObjectFiles()
{
    if (!m_retired)
        return;
    for (qsizetype i = 0; i < m_pieces.size(); ++i)
        QFile::remove(path(i));
}

QString ObjectFiles::path(qsizetype piece) const
{
    return m_dir + u'/' + m_pieces[piece].file;
}

// Traced with sizes 5, 3 and 0 (starts 0, 5 and 8). Offset 4 gives piece 0. Offset 5 gives piece
// 1, start 5. Offset 8 first meets empty piece 2, steps back because its start equals the offset,
// then stops at piece 1, which ends at 8, and returns -1. A negative offset also returns -1.
qsizetype ObjectFiles::pieceAt(qint64 offset, qint64 *pieceStart) const
{
    // The last piece starting at or before offset, skipping empty pieces.
    auto it = std::upper_bound(m_starts.begin(), m_starts.end(), offset);
    while (it != m_starts.begin()) {
        --it;
        const auto index = static_cast<qsizetype>(it - m_starts.begin());
        if (offset < *it + m_pieces[index].size) {
            *pieceStart = *it;
            return index;
        }
        if (*it < offset)
            break;
    }
    return -1;
}

ObjectReader::ObjectReader(std::shared_ptr<const ObjectFiles> files)
    : m_files(std::move(files))
{
}

ObjectReader::~ObjectReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 ObjectReader::read(qint64 offset, char *data, qint64 size)
{
    qint64 pieceStart = 0;
    const qsizetype piece = m_files->pieceAt(offset, &pieceStart);
    if (piece < 0)
        return -1;
    // A file descriptor is opened only when the piece changes. m_openPiece is cleared first, so a
    // failed open leaves no stale index behind.
    if (piece != m_openPiece) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_openPiece = -1;
        m_fd = ::open(QFile::encodeName(m_files->path(piece)).constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return -1;
        m_openPiece = piece;
    }
    const qint64 inPiece = offset - pieceStart;
    // A read never crosses a piece's end. For example, with pieces of 5 and 3 bytes, offset 3 and
    // size 10 give inPiece 3 and want 2.
    const qint64 want = std::min(size, m_files->pieces()[piece].size - inPiece);
    ssize_t got = -1;
    // pread is retried when interrupted by a signal.
    do {
        got = ::pread(m_fd, data, static_cast<std::size_t>(want), static_cast<off_t>(inPiece));
    } while (got < 0 && errno == EINTR);
    // Zero bytes, meaning the file is shorter than recorded, is reported as -1 like an error.
    return got > 0 ? got : -1;
}

ObjectStore::ObjectStore(QString dataDir)
    : m_dataDir(std::move(dataDir))
{
}

QString ObjectStore::stagingDir() const
{
    return m_dataDir + QStringLiteral("/staging");
}

QString ObjectStore::sessionsDir() const
{
    return m_dataDir + QStringLiteral("/sessions");
}

QString ObjectStore::bucketDir(const QString &bucket) const
{
    return m_dataDir + QStringLiteral("/buckets/") + bucket;
}

bool ObjectStore::open(const QStringList &buckets, QString *error)
{
    // Resumable uploads between requests (the sessions folder) outlive a restart; staging holds
    // only bodies that were arriving when the server stopped.
    if (!clearFolder(stagingDir()) || !QDir().mkpath(sessionsDir())) {
        *error = QStringLiteral("cannot prepare the data folder ") + m_dataDir;
        return false;
    }
    for (const QString &bucket : buckets) {
        if (!QDir().mkpath(bucketDir(bucket)) || !loadBucket(bucket, error))
            return false;
    }
    return true;
}

// The folder is scanned without the mutex, which guards only the final insert into m_buckets. An
// unreadable sidecar is fatal; a damaged one is skipped with a warning.
bool ObjectStore::loadBucket(const QString &bucket, QString *error)
{
    const QString path = bucketDir(bucket);
    QDir dir(path);
    Index index;
    QSet<QString> dataFiles;
    const QStringList sidecars = dir.entryList({u'*' + kSidecarSuffix}, QDir::Files);
    for (const QString &name : sidecars) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read ") + file.fileName();
            return false;
        }
        const auto meta = ObjectMeta::fromJson(QJsonDocument::fromJson(file.readAll()).object());
        const QByteArray keyUtf8 = meta ? meta->key.toUtf8() : QByteArray();
        const QString stem = name.chopped(kSidecarSuffix.size());
        // A record counts only if its file name is the SHA-1 of its key. So two kept sidecars can
        // never carry the same key, and emplace never meets a duplicate.
        bool sound = meta && stem == nameOfKey(keyUtf8);
        for (qsizetype i = 0; sound && i < meta->pieces.size(); ++i) {
            const StoredPiece &piece = meta->pieces[i];
            const QFileInfo info(dir.filePath(piece.file));
            // Each piece must be named "<stem>-…", contain no slash, and exist as a regular file
            // of the recorded size.
            sound = piece.file.startsWith(stem + u'-') && !piece.file.contains(u'/') &&
                    info.isFile() && info.size() == piece.size;
        }
        if (!sound) {
            qWarning("plumex-devbucket: ignoring damaged object record %s", qPrintable(name));
            continue;
        }
        for (const StoredPiece &piece : meta->pieces)
            dataFiles.insert(piece.file);
        auto files = std::make_shared<ObjectFiles>(path, meta->pieces);
        index.emplace(keyUtf8, Entry{*meta, std::move(files)});
    }
    // Bytes no record names are the remains of an interrupted replacement.
    const QStringList stored = dir.entryList({u'*' + kDataSuffix}, QDir::Files);
    // Pieces of skipped damaged records are named by no kept record, so they are deleted here too;
    // their sidecars stay on disk.
    for (const QString &name : stored) {
        if (!dataFiles.contains(name))
            dir.remove(name);
    }
    const std::lock_guard lock(m_mutex);
    m_buckets.insert(bucket, std::move(index));
    return true;
}

bool ObjectStore::hasBucket(const QString &bucket) const
{
    const std::lock_guard lock(m_mutex);
    return m_buckets.contains(bucket);
}

ObjectStore::CommitResult ObjectStore::commit(const QString &bucket, ObjectMeta meta,
                                              const QList<PieceSource> &sources, Overwrite rule)
{
    const QByteArray keyUtf8 = meta.key.toUtf8();
    const QString name = nameOfKey(keyUtf8);
    const QString dir = bucketDir(bucket);

    // The whole commit, renames and sidecar write included, runs under the mutex. It is safe to
    // hold here because no bytes are copied.
    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.find(bucket);
    // A bucket that is not loaded gives the default result, Failed.
    if (bucketIt == m_buckets.end())
        return {};
    Index &index = *bucketIt;
    const auto existing = index.find(keyUtf8);
    // Allow always replaces. InsertOnly gives AlreadyThere when the hashes match, else Exists.
    // ForceInsertOnly gives Exists for any existing key.
    if (existing != index.end() && rule != Overwrite::Allow) {
        if (rule == Overwrite::InsertOnly && existing->second.meta.hash == meta.hash)
            return {Outcome::AlreadyThere, existing->second.meta};
        return {Outcome::Exists, existing->second.meta};
    }

    // Every piece is renamed into place (no byte is copied); a failure puts back what moved.
    meta.pieces.clear();
    QList<const PieceSource *> moved;
    const auto putBack = [&] {
        for (qsizetype i = 0; i < moved.size(); ++i)
            renameReplacing(dir + u'/' + meta.pieces[i].file, moved[i]->path);
    };
    for (const PieceSource &source : sources) {
        // Empty sources are skipped and stay where they are. If all are empty, the object has no
        // pieces.
        if (source.size == 0)
            continue;
        // The random suffix keeps new piece names apart from the old pieces of the same key, which
        // stay valid until the sidecar is replaced.
        const StoredPiece piece{name + u'-' + randomHex() + kDataSuffix, source.size};
        if (!renameReplacing(source.path, dir + u'/' + piece.file)) {
            putBack();
            return {};
        }
        meta.pieces.append(piece);
        moved.append(&source);
    }
    // The sidecar rename is the point of commit. Before it, the old sidecar still names the old
    // pieces.
    if (!writeAtomically(stagingDir(), dir + u'/' + name + kSidecarSuffix,
                         QJsonDocument(meta.toJson()).toJson(QJsonDocument::Compact))) {
        putBack();
        return {};
    }
    auto files = std::make_shared<ObjectFiles>(dir, meta.pieces);
    // Retiring only marks the old files. They are deleted when the last OpenedObject or reader
    // releases its shared_ptr.
    if (existing != index.end()) {
        // Readers that have the old object open keep its files until they are done.
        existing->second.files->retire();
        existing->second = Entry{meta, std::move(files)};
    } else {
        index.emplace(keyUtf8, Entry{meta, std::move(files)});
    }
    return {Outcome::Stored, meta};
}

std::optional<ObjectMeta> ObjectStore::stat(const QString &bucket, const QString &key) const
{
    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.constFind(bucket);
    if (bucketIt == m_buckets.cend())
        return std::nullopt;
    const auto it = bucketIt->find(key.toUtf8());
    if (it == bucketIt->end())
        return std::nullopt;
    // Returns a copy taken under the mutex.
    return it->second.meta;
}

std::optional<ObjectStore::OpenedObject> ObjectStore::openForRead(const QString &bucket,
                                                                  const QString &key) const
{
    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.constFind(bucket);
    if (bucketIt == m_buckets.cend())
        return std::nullopt;
    const auto it = bucketIt->find(key.toUtf8());
    if (it == bucketIt->end())
        return std::nullopt;
    // A replacement or deletion later retires the files; they stay on disk while this is held.
    return OpenedObject{it->second.meta, it->second.files};
}

bool ObjectStore::remove(const QString &bucket, const QString &key)
{
    const QByteArray keyUtf8 = key.toUtf8();
    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.find(bucket);
    if (bucketIt == m_buckets.end())
        return false;
    const auto it = bucketIt->find(keyUtf8);
    if (it == bucketIt->end())
        return false;
    // The sidecar is deleted first. If that fails, the index and the files stay as they were, and
    // false is returned.
    if (!QFile::remove(bucketDir(bucket) + u'/' + nameOfKey(keyUtf8) + kSidecarSuffix))
        return false;
    it->second.files->retire();
    bucketIt->erase(it);
    return true;
}

ObjectStore::Listing ObjectStore::list(const QString &bucket, const QString &prefix,
                                       const QString &delimiter, const QString &marker,
                                       int limit) const
{
    Listing listing;
    const QByteArray prefixUtf8 = prefix.toUtf8();
    const QByteArray delimiterUtf8 = delimiter.toUtf8();

    // The marker says where the previous page stopped: after a key, or after a common prefix.
    QByteArray after;
    bool afterPrefix = false;
    if (!marker.isEmpty()) {
        // An undecodable marker, or one whose "p" or "k" value is not a string, sets badMarker and
        // lists nothing.
        const auto json = Base64Codec::dataFromUrlSafeString(marker);
        const QJsonObject object = json ? QJsonDocument::fromJson(*json).object() : QJsonObject();
        afterPrefix = object.contains(QStringLiteral("p"));
        const QJsonValue value =
            object.value(afterPrefix ? QStringLiteral("p") : QStringLiteral("k"));
        if (!value.isString()) {
            listing.badMarker = true;
            return listing;
        }
        after = value.toString().toUtf8();
    }

    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.constFind(bucket);
    if (bucketIt == m_buckets.cend())
        return listing;
    const Index &index = *bucketIt;
    // Listing starts at the first key not below prefix.
    auto it = index.lower_bound(prefixUtf8);
    if (!marker.isEmpty()) {
        // A key marker resumes just after that key. A prefix marker skips every key under that
        // common prefix. The resume point is used only if it lies past the prefix start or is the
        // end, so a marker behind the prefix never moves the walk back.
        const auto resume =
            afterPrefix ? index.lower_bound(pastPrefix(after)) : index.upper_bound(after);
        if (resume == index.end() || (it != index.end() && resume->first > it->first))
            it = resume;
    }

    QString lastPosition;
    int count = 0;
    // Items and common prefixes both count toward limit. Traced with prefix "a/", delimiter "/"
    // and keys "a/b/1", "a/b/2" and "a/c": the walk yields common prefix "a/b/", jumps past it,
    // then yields item "a/c". With limit 1 it stops after "a/b/" and hands back the marker for
    // {"p":"a/b/"}.
    for (; it != index.end() && it->first.startsWith(prefixUtf8) && count < limit; ++count) {
        const qsizetype cut =
            delimiterUtf8.isEmpty() ? -1 : it->first.indexOf(delimiterUtf8, prefixUtf8.size());
        if (cut >= 0) {
            const QByteArray common = it->first.left(cut + delimiterUtf8.size());
            listing.commonPrefixes.append(QString::fromUtf8(common));
            lastPosition = encodeMarker("p", common);
            it = index.lower_bound(pastPrefix(common));
        } else {
            listing.items.append(it->second.meta);
            lastPosition = encodeMarker("k", it->first);
            ++it;
        }
    }
    // A marker is set only when a matching key is still left after the last position.
    if (it != index.end() && it->first.startsWith(prefixUtf8))
        listing.marker = lastPosition;
    return listing;
}
