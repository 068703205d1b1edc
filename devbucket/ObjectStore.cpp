#include "ObjectStore.h"

#include "protocol/Base64Codec.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>
#include <cstdio>

namespace {

const QString kSidecarSuffix = QStringLiteral(".json");
const QString kDataSuffix = QStringLiteral(".bin");

QString nameOfKey(const QByteArray &keyUtf8)
{
    return QString::fromLatin1(QCryptographicHash::hash(keyUtf8, QCryptographicHash::Sha1).toHex());
}

QString randomHex()
{
    return QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
}

bool renameReplacing(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Writes a small file next to its final place in one rename, so readers see old or new.
bool writeAtomically(const QString &stagingDir, const QString &target, const QByteArray &content)
{
    QTemporaryFile file(stagingDir + QStringLiteral("/sidecar-XXXXXX.tmp"));
    if (!file.open() || file.write(content) != content.size() || !file.flush())
        return false;
    file.close();
    if (!renameReplacing(file.fileName(), target))
        return false;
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

QString encodeMarker(const char *kind, const QByteArray &value)
{
    const QJsonObject marker{{QString::fromLatin1(kind), QString::fromUtf8(value)}};
    return Base64Codec::urlSafeStringFromData(QJsonDocument(marker).toJson(QJsonDocument::Compact),
                                              Base64Codec::Padding::Keep);
}

} // namespace

QJsonObject ObjectMeta::toJson() const
{
    QJsonObject meta;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        meta.insert(it.key(), it.value());
    return QJsonObject{
        {QStringLiteral("key"), key},         {QStringLiteral("fsize"), fsize},
        {QStringLiteral("hash"), hash},       {QStringLiteral("mimeType"), mimeType},
        {QStringLiteral("putTime"), putTime}, {QStringLiteral("fname"), fname},
        {QStringLiteral("x-qn-meta"), meta},  {QStringLiteral("dataFile"), dataFile}};
}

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
    meta.dataFile = object.value(QStringLiteral("dataFile")).toString();
    if (!object.value(QStringLiteral("key")).isString() || meta.fsize < 0 || meta.hash.isEmpty())
        return std::nullopt;
    return meta;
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
    if (!clearFolder(stagingDir()) || !clearFolder(sessionsDir())) {
        *error = QStringLiteral("cannot prepare the data folder ") + m_dataDir;
        return false;
    }
    for (const QString &bucket : buckets) {
        if (!QDir().mkpath(bucketDir(bucket)) || !loadBucket(bucket, error))
            return false;
    }
    return true;
}

bool ObjectStore::loadBucket(const QString &bucket, QString *error)
{
    QDir dir(bucketDir(bucket));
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
        if (!meta || stem != nameOfKey(keyUtf8) || !meta->dataFile.startsWith(stem + u'-') ||
            !dir.exists(meta->dataFile)) {
            qWarning("plumex-devbucket: ignoring damaged object record %s", qPrintable(name));
            continue;
        }
        dataFiles.insert(meta->dataFile);
        index.emplace(keyUtf8, *meta);
    }
    // Bytes no record names are the remains of an interrupted replacement.
    const QStringList stored = dir.entryList({u'*' + kDataSuffix}, QDir::Files);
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
                                              const QString &stagedPath, Overwrite rule)
{
    const QByteArray keyUtf8 = meta.key.toUtf8();
    const QString name = nameOfKey(keyUtf8);
    const QString dir = bucketDir(bucket);

    const std::lock_guard lock(m_mutex);
    const auto bucketIt = m_buckets.find(bucket);
    if (bucketIt == m_buckets.end())
        return {};
    Index &index = *bucketIt;
    const auto existing = index.find(keyUtf8);
    if (existing != index.end() && rule != Overwrite::Allow) {
        if (rule == Overwrite::InsertOnly && existing->second.hash == meta.hash)
            return {Outcome::AlreadyThere, existing->second};
        return {Outcome::Exists, existing->second};
    }

    meta.dataFile = name + u'-' + randomHex() + kDataSuffix;
    const QString dataPath = dir + u'/' + meta.dataFile;
    if (!renameReplacing(stagedPath, dataPath))
        return {};
    if (!writeAtomically(stagingDir(), dir + u'/' + name + kSidecarSuffix,
                         QJsonDocument(meta.toJson()).toJson(QJsonDocument::Compact))) {
        QFile::remove(dataPath);
        return {};
    }
    if (existing != index.end()) {
        QFile::remove(dir + u'/' + existing->second.dataFile);
        existing->second = meta;
    } else {
        index.emplace(keyUtf8, meta);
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
    return it->second;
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
    // Opened under the lock: a replacement may unlink the name later, the handle stays good.
    auto file = std::make_shared<QFile>(bucketDir(bucket) + u'/' + it->second.dataFile);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return OpenedObject{it->second, std::move(file)};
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
    const QString dir = bucketDir(bucket);
    if (!QFile::remove(dir + u'/' + nameOfKey(keyUtf8) + kSidecarSuffix))
        return false;
    QFile::remove(dir + u'/' + it->second.dataFile);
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
    auto it = index.lower_bound(prefixUtf8);
    if (!marker.isEmpty()) {
        const auto resume =
            afterPrefix ? index.lower_bound(pastPrefix(after)) : index.upper_bound(after);
        if (resume == index.end() || (it != index.end() && resume->first > it->first))
            it = resume;
    }

    QString lastPosition;
    int count = 0;
    for (; it != index.end() && it->first.startsWith(prefixUtf8) && count < limit; ++count) {
        const qsizetype cut =
            delimiterUtf8.isEmpty() ? -1 : it->first.indexOf(delimiterUtf8, prefixUtf8.size());
        if (cut >= 0) {
            const QByteArray common = it->first.left(cut + delimiterUtf8.size());
            listing.commonPrefixes.append(QString::fromUtf8(common));
            lastPosition = encodeMarker("p", common);
            it = index.lower_bound(pastPrefix(common));
        } else {
            listing.items.append(it->second);
            lastPosition = encodeMarker("k", it->first);
            ++it;
        }
    }
    if (it != index.end() && it->first.startsWith(prefixUtf8))
        listing.marker = lastPosition;
    return listing;
}
