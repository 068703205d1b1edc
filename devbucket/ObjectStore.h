#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One file of an object's bytes; an object's pieces, in order, are its content.
struct StoredPiece
{
    QString file; // file name in the bucket folder
    qint64 size = 0;
};

// What the store knows about one object besides its bytes.
struct ObjectMeta
{
    QString key;
    qint64 fsize = 0;
    QString hash;
    QString mimeType;
    qint64 putTime = 0; // 100 ns units since the Unix epoch
    QString fname;
    QMap<QString, QString> metadata; // "x-qn-meta-*" values
    QList<StoredPiece> pieces;       // the bytes, in order (none for an empty object)

    QJsonObject toJson() const;
    // Also reads the records of objects kept in one file ("dataFile").
    static std::optional<ObjectMeta> fromJson(const QJsonObject &object);
};

// A finished file that becomes a piece of an object: a form upload's staging file, a v1 block,
// a v2 part.
struct PieceSource
{
    QString path;
    qint64 size = 0;
};

// The files of one stored object. Once the object is replaced or deleted they are retired, and
// removed from disk when the last reader lets go of them.
class ObjectFiles
{
public:
    ObjectFiles(QString dir, QList<StoredPiece> pieces);
    ~ObjectFiles();
    ObjectFiles(const ObjectFiles &) = delete;
    ObjectFiles &operator=(const ObjectFiles &) = delete;

    void retire() { m_retired = true; }
    const QList<StoredPiece> &pieces() const { return m_pieces; }
    QString path(qsizetype piece) const;
    // The piece that holds byte offset, and where that piece starts.
    qsizetype pieceAt(qint64 offset, qint64 *pieceStart) const;

private:
    QString m_dir;
    QList<StoredPiece> m_pieces;
    std::vector<qint64> m_starts;
    std::atomic<bool> m_retired{false};
};

// Reads an object's bytes across its pieces, holding one piece open at a time. Not shared
// between threads.
class ObjectReader
{
public:
    explicit ObjectReader(std::shared_ptr<const ObjectFiles> files);
    ~ObjectReader();
    ObjectReader(const ObjectReader &) = delete;
    ObjectReader &operator=(const ObjectReader &) = delete;

    // Up to size bytes from offset (fewer at a piece's end); -1 on a read error or past the end.
    qint64 read(qint64 offset, char *data, qint64 size);

private:
    std::shared_ptr<const ObjectFiles> m_files;
    qsizetype m_openPiece = -1;
    int m_fd = -1;
};

// Objects on disk under the data folder, one folder per bucket. A key never becomes a path:
// the bytes live in pieces "<sha1(key)>-<random>.bin" (a form upload is one piece; a resumable
// upload keeps its blocks or parts as they arrived, moved into place, never copied) and a sidecar
// "<sha1(key)>.json" names them, so replacing an object is a rename of the new pieces plus a
// rename of the new sidecar, and a crash at any point leaves either the old or the new object.
// An in-memory index (metadata only) serves lists; a mutex guards it and is never held while
// bytes stream.
class ObjectStore
{
public:
    enum class Overwrite
    {
        Allow,
        InsertOnly,
        ForceInsertOnly
    };
    enum class Outcome
    {
        Stored,
        AlreadyThere,
        Exists,
        Failed
    };

    struct CommitResult
    {
        Outcome outcome = Outcome::Failed;
        ObjectMeta meta; // the stored object (the existing one for AlreadyThere)
    };

    struct Listing
    {
        QList<ObjectMeta> items;
        QStringList commonPrefixes;
        QString marker; // empty when nothing follows
        bool badMarker = false;
    };

    // An object opened for reading: its bytes stay readable even if the object is replaced.
    struct OpenedObject
    {
        ObjectMeta meta;
        std::shared_ptr<const ObjectFiles> files;
    };

    explicit ObjectStore(QString dataDir);

    // Creates the folders, clears what interrupted uploads left in staging and loads the index.
    bool open(const QStringList &buckets, QString *error);

    QString stagingDir() const;
    QString sessionsDir() const;

    bool hasBucket(const QString &bucket) const;

    // Moves the finished files (the object's content, in order) into the bucket as meta.key under
    // the overwrite rule; meta.fsize and meta.hash describe them. On any outcome other than
    // Stored every file is left where it was. Empty files are never moved.
    CommitResult commit(const QString &bucket, ObjectMeta meta, const QList<PieceSource> &sources,
                        Overwrite rule);
    std::optional<ObjectMeta> stat(const QString &bucket, const QString &key) const;
    std::optional<OpenedObject> openForRead(const QString &bucket, const QString &key) const;
    bool remove(const QString &bucket, const QString &key);
    Listing list(const QString &bucket, const QString &prefix, const QString &delimiter,
                 const QString &marker, int limit) const;

private:
    struct Entry
    {
        ObjectMeta meta;
        std::shared_ptr<ObjectFiles> files;
    };
    using Index = std::map<QByteArray, Entry>; // UTF-8 key -> entry, in byte order

    QString bucketDir(const QString &bucket) const;
    bool loadBucket(const QString &bucket, QString *error);

    QString m_dataDir;
    mutable std::mutex m_mutex;
    QHash<QString, Index> m_buckets;
};
