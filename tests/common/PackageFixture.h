#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <utility>

// Builds iOS packages and their parts in code, under one root folder: Info.plist files in either
// encoding, app folders with icons and other files, .ipa archives made by the real `zip` tool,
// and hostile archives (damaged, without Payload, with "../" entry names).
class PackageFixture
{
public:
    enum class PlistFormat
    {
        Binary,
        Xml
    };

    // One app folder, Payload/<name>.app inside a package.
    struct App
    {
        QString name = QStringLiteral("Demo");
        // Written as Info.plist unless absent. Values: QString, bool, integers, double,
        // QByteArray, QDateTime, QVariantList, QVariantMap.
        std::optional<QVariantMap> info;
        PlistFormat format = PlistFormat::Binary;
        // Written as Info.plist byte for byte instead of info (garbage, oversized...).
        std::optional<QByteArray> rawInfo;
        // Further files, by path relative to the app folder.
        QMap<QString, QByteArray> files;
        // Symbolic links, by path relative to the app folder, to their targets.
        QMap<QString, QString> links;
        // Files of that many zero bytes, by path relative to the app folder, written sparse (they
        // take almost no disk until an archive stores them).
        QMap<QString, qint64> sparseFiles;
    };

    explicit PackageFixture(const QString &root);

    // Encodes dict as a property list.
    static QByteArray plist(const QVariantMap &dict, PlistFormat format = PlistFormat::Binary);
    // A small info dictionary with the four identity keys.
    static QVariantMap basicInfo(const QString &name = QStringLiteral("Demo"));
    // Bytes that stand for an icon file and tell which file they came from.
    static QByteArray iconBytes(const QString &tag);
    // A well-formed XML property list of at least bytes bytes (one long string value).
    static QByteArray oversizedPlist(qsizetype bytes);
    // A well-formed XML property list: a dictionary holding arrays nested depth levels deep.
    static QByteArray deeplyNestedPlist(int depth);
    // A minimal zip with stored (uncompressed) entries under exactly the names given, which may
    // be anything (e.g. "../x"): the `zip` tool refuses such names.
    static QByteArray storedZip(const QList<std::pair<QString, QByteArray>> &entries);

    // Writes the app folder into folder; returns its path (folder/<name>.app).
    QString writeApp(const App &app, const QString &folder) const;
    // A package named fileName whose Payload holds the given apps; empty on failure.
    QString makeIpa(const QString &fileName, const QList<App> &apps) const;
    QString makeIpa(const QString &fileName, const App &app) const
    {
        return makeIpa(fileName, QList{app});
    }
    // Like makeIpa, with every member stored uncompressed (the archive is as large as its
    // contents).
    QString makeStoredIpa(const QString &fileName, const QList<App> &apps) const;
    // A zip made by the `zip` tool from files given by their paths inside the archive, and
    // symbolic links (stored as links) by their paths inside the archive, to their targets.
    QString zipFiles(const QString &fileName, const QMap<QString, QByteArray> &files,
                     const QMap<QString, QString> &links = {}) const;
    // Writes bytes as the file fileName under the root; returns its path.
    QString writeFile(const QString &fileName, const QByteArray &bytes) const;
    // The first half of the archive at path, as fileName.
    QString truncatedCopy(const QString &path, const QString &fileName) const;
    // The archive at path behind some junk bytes, as fileName: unzip extracts it with a warning.
    QString withLeadingJunk(const QString &path, const QString &fileName) const;

    QString root() const { return m_root; }

private:
    QString newStagingFolder() const;
    QString runZip(const QString &stagingFolder, const QString &fileName, bool store = false) const;

    QString m_root;
};
