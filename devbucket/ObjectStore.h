#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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
    QString dataFile;                // file name of the bytes in the bucket folder

    QJsonObject toJson() const;
    static std::optional<ObjectMeta> fromJson(const QJsonObject &object);
};

// Objects on disk under the data folder, one folder per bucket. A key never becomes a path:
// the bytes live in "<sha1(key)>-<random>.bin" and a sidecar "<sha1(key)>.json" names them, so
// replacing an object is a rename of the new bytes plus a rename of the new sidecar, and a crash
// at any point leaves either the old or the new object. An in-memory index (metadata only) serves
// lists; a mutex guards it and is never held while bytes stream.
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

    // An object opened for reading: the handle stays valid even if the object is replaced.
    struct OpenedObject
    {
        ObjectMeta meta;
        std::shared_ptr<QFile> file;
    };

    explicit ObjectStore(QString dataDir);

    // Creates the folders, clears what interrupted uploads left and loads the index.
    bool open(const QStringList &buckets, QString *error);

    QString stagingDir() const;
    QString sessionsDir() const;

    bool hasBucket(const QString &bucket) const;

    // Moves a finished staging file into the bucket as meta.key under the overwrite rule.
    // On any outcome other than Stored the staging file is left where it is.
    CommitResult commit(const QString &bucket, ObjectMeta meta, const QString &stagedPath,
                        Overwrite rule);
    std::optional<ObjectMeta> stat(const QString &bucket, const QString &key) const;
    std::optional<OpenedObject> openForRead(const QString &bucket, const QString &key) const;
    bool remove(const QString &bucket, const QString &key);
    Listing list(const QString &bucket, const QString &prefix, const QString &delimiter,
                 const QString &marker, int limit) const;

private:
    using Index = std::map<QByteArray, ObjectMeta>; // UTF-8 key -> meta, in byte order

    QString bucketDir(const QString &bucket) const;
    bool loadBucket(const QString &bucket, QString *error);

    QString m_dataDir;
    mutable std::mutex m_mutex;
    QHash<QString, Index> m_buckets;
};
