/*
 * Builds test packages on disk under one root folder. Static helpers turn QVariantMaps into
 * property lists through libplist, or write XML and zip bytes by hand. writeApp lays out one app
 * folder from an App description. makeIpa, makeStoredIpa and zipFiles each stage files in a fresh
 * staging-N folder and run the external zip tool there. writeFile, truncatedCopy and
 * withLeadingJunk write byte variants next to the archives. Staging folders from makeIpa and
 * zipFiles stay on disk; only makeStoredIpa removes its own.
 */
#include "PackageFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimeZone>
#include <array>
#include <cstdlib>

#include <plist/plist.h>

namespace {

constexpr qint64 referenceDateSecs = 978307200; // 2001-01-01 in Unix time

// Converts one QVariant into a new libplist node, recursing through lists and maps, and the caller
// owns the returned tree; any other type stops the test program through qFatal.
plist_t toNode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Every integer type is stored as an unsigned plist integer, read through toLongLong.
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        // Property-list dates count from the reference date, not the Unix epoch:
        // 2001-01-01T00:00:01.250 UTC gives msecs 1250, so 1 second and 250000 microseconds.
        const qint64 msecs = value.toDateTime().toMSecsSinceEpoch() - referenceDateSecs * 1000;
        return plist_new_date(static_cast<int32_t>(msecs / 1000),
                              static_cast<int32_t>(msecs % 1000) * 1000);
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant &item : value.toList())
            plist_array_append_item(array, toNode(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, so dictionary keys are added sorted.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), toNode(it.value()));
        return dict;
    }
    default:
        qFatal("PackageFixture: no property-list form for %s", value.typeName());
    }
}

// Creates missing parent folders first; true only when every byte was written.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Empty when the file cannot be opened, so a missing file reads like an empty one.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// CRC-32 as zip records it for each entry: the 256-entry table is built once on the first call,
// the register starts at all ones and is inverted at the end, so empty input gives 0.
quint32 crc32(const QByteArray &bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ static_cast<quint8>(byte)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Appends the low 16 bits little-endian, as zip stores numbers; higher bits are dropped.
void put16(QByteArray &out, quint32 value)
{
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

// Low half first, so 0x04034b50 is appended as the bytes 50 4b 03 04.
void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

// The result of mkpath is not checked, so a failure only shows when later writes return empty
// paths.
PackageFixture::PackageFixture(const QString &root)
    : m_root(root)
{
    QDir().mkpath(root);
}

// Builds the node tree, serialises it with libplist into a buffer, copies that buffer into a
// QByteArray, then releases both the buffer and the tree.
QByteArray PackageFixture::plist(const QVariantMap &dict, PlistFormat format)
{
    plist_t root = toNode(dict);
    char *data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(root, &data, &length);
    else
        plist_to_xml(root, &data, &length);
    const QByteArray bytes(data, static_cast<qsizetype>(length));
    free(data);
    plist_free(root);
    return bytes;
}

QVariantMap PackageFixture::basicInfo(const QString &name)
{
    // The identifier comes from the lowercased name, so "Demo" gives com.example.demo; the version
    // strings are the same for every name.
    return {{QStringLiteral("CFBundleDisplayName"), name},
            {QStringLiteral("CFBundleName"), name},
            {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.example.") + name.toLower()},
            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.3")},
            {QStringLiteral("CFBundleVersion"), QStringLiteral("45")},
            {QStringLiteral("MinimumOSVersion"), QStringLiteral("12.0")}};
}

QByteArray PackageFixture::iconBytes(const QString &tag)
{
    // Only the first eight bytes are a PNG signature; the rest is the tag, so a test can tell by
    // comparing bytes which icon came through.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + "icon:" + tag.toUtf8();
}

QByteArray PackageFixture::oversizedPlist(qsizetype bytes)
{
    QVariantMap info = basicInfo();
    // The padding string alone holds bytes characters, so the XML is larger than bytes by the
    // other keys and the markup.
    info.insert(QStringLiteral("Padding"), QString(bytes, QLatin1Char('x')));
    return plist(info, PlistFormat::Xml);
}

QByteArray PackageFixture::deeplyNestedPlist(int depth)
{
    // Written by hand so the nesting is exactly depth arrays: depth 2 makes
    // <array><array></array></array> the value of Deep.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.deep</string><key>Deep</key>" +
           QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) +
           "</dict></plist>\n";
}

QByteArray PackageFixture::storedZip(const QList<std::pair<QString, QByteArray>> &entries)
{
    // DOS date packing: year minus 1980 from bit 9, month from bit 5, day in bits 0 to 4, so the
    // value is 33.
    constexpr quint32 dosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01
    QByteArray out;
    QByteArray directory;
    // Each entry is written twice: a local header plus its data into out, and a matching
    // central-directory record into directory that remembers where that local header starts.
    for (const auto &[name, data] : entries) {
        const QByteArray fileName = name.toUtf8();
        // Offsets and sizes are 32-bit fields and no zip64 records are written, so the archive has
        // to stay below 4 GiB.
        const quint32 offset = static_cast<quint32>(out.size());
        const quint32 crc = crc32(data);
        const auto size = static_cast<quint32>(data.size());

        put32(out, 0x04034b50);
        put16(out, 20); // version needed
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put16(out, 0);  // time
        put16(out, dosDate);
        put32(out, crc);
        put32(out, size);
        // Compressed and uncompressed sizes are the same because entries use method 0, stored.
        put32(out, size);
        put16(out, static_cast<quint32>(fileName.size()));
        put16(out, 0); // extra field
        // The name goes in exactly as given, with no normalisation, which is how names such as
        // "../x" reach the archive.
        out += fileName + data;

        put32(directory, 0x02014b50);
        put16(directory, 20); // made by
        put16(directory, 20); // needed
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, dosDate);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<quint32>(fileName.size()));
        put16(directory, 0); // extra field
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        // Offset of this entry's local header in out, taken before the header was written.
        put32(directory, offset);
        directory += fileName;
    }
    // The central directory starts right after the last entry's data; the end record then gives
    // the entry count twice (this disk and total), the directory size and this offset.
    const auto directoryOffset = static_cast<quint32>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<quint32>(entries.size()));
    put16(out, static_cast<quint32>(entries.size()));
    put32(out, static_cast<quint32>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0); // comment
    return out;
}

QString PackageFixture::writeApp(const App &app, const QString &folder) const
{
    // Files, links and sparse files are all placed relative to folder/<name>.app, and parent
    // folders are created for each file.
    const QString appFolder = folder + QLatin1Char('/') + app.name + QStringLiteral(".app");
    QDir().mkpath(appFolder);
    const QString infoPath = appFolder + QStringLiteral("/Info.plist");
    // rawInfo wins over info; with neither, no Info.plist is written. Write results are not
    // checked.
    if (app.rawInfo)
        writeBytes(infoPath, *app.rawInfo);
    else if (app.info)
        writeBytes(infoPath, plist(*app.info, app.format));
    for (auto it = app.files.cbegin(); it != app.files.cend(); ++it)
        writeBytes(appFolder + QLatin1Char('/') + it.key(), it.value());
    // The map value is the link target and is stored as given, so a relative target resolves from
    // the link's own folder.
    for (auto it = app.links.cbegin(); it != app.links.cend(); ++it)
        QFile::link(it.value(), appFolder + QLatin1Char('/') + it.key());
    for (auto it = app.sparseFiles.cbegin(); it != app.sparseFiles.cend(); ++it) {
        const QString path = appFolder + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.resize(it.value()); // a hole: no blocks are written
    }
    return appFolder;
}

QString PackageFixture::makeIpa(const QString &fileName, const QList<App> &apps) const
{
    // Every call stages in a new staging-N folder, so files from earlier calls never end up in
    // this archive.
    const QString staging = newStagingFolder();
    QDir().mkpath(staging + QStringLiteral("/Payload"));
    for (const App &app : apps)
        writeApp(app, staging + QStringLiteral("/Payload"));
    // Empty when zip failed.
    return runZip(staging, fileName);
}

QString PackageFixture::makeStoredIpa(const QString &fileName, const QList<App> &apps) const
{
    const QString staging = newStagingFolder();
    QDir().mkpath(staging + QStringLiteral("/Payload"));
    for (const App &app : apps)
        writeApp(app, staging + QStringLiteral("/Payload"));
    const QString archive = runZip(staging, fileName, true);
    // The staging folder is removed whether or not zip succeeded.
    QDir(staging).removeRecursively();
    return archive;
}

QString PackageFixture::zipFiles(const QString &fileName, const QMap<QString, QByteArray> &files,
                                 const QMap<QString, QString> &links) const
{
    const QString staging = newStagingFolder();
    // Each key is both the path under the staging folder and, because zip runs there on ".", the
    // entry name in the archive.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeBytes(staging + QLatin1Char('/') + it.key(), it.value());
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        const QString link = staging + QLatin1Char('/') + it.key();
        // Creating a symbolic link does not make its parent folders, so they are made here.
        QDir().mkpath(QFileInfo(link).absolutePath());
        QFile::link(it.value(), link);
    }
    return runZip(staging, fileName);
}

QString PackageFixture::writeFile(const QString &fileName, const QByteArray &bytes) const
{
    // fileName is joined to the root as it is, so it may name a subfolder, which writeBytes
    // creates; empty on failure.
    const QString path = m_root + QLatin1Char('/') + fileName;
    return writeBytes(path, bytes) ? path : QString();
}

QString PackageFixture::truncatedCopy(const QString &path, const QString &fileName) const
{
    const QByteArray bytes = readBytes(path);
    // Keeps the size halved and rounded down, so a 101-byte archive keeps its first 50 bytes and
    // loses its end-of-central-directory record; an unreadable source gives an empty file.
    return writeFile(fileName, bytes.left(bytes.size() / 2));
}

QString PackageFixture::withLeadingJunk(const QString &path, const QString &fileName) const
{
    // The prefix is 24 bytes, so every offset recorded inside the archive now points 24 bytes
    // before the record it names.
    return writeFile(fileName, QByteArray("junk before the archive\n") + readBytes(path));
}

QString PackageFixture::newStagingFolder() const
{
    // Tries staging-0, staging-1 and so on, and takes the first name that does not exist yet and
    // can be created.
    for (int n = 0;; ++n) {
        const QString folder = m_root + QStringLiteral("/staging-%1").arg(n);
        if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
            return folder;
    }
}

QString PackageFixture::runZip(const QString &stagingFolder, const QString &fileName,
                               bool store) const
{
    const QString archive = m_root + QLatin1Char('/') + fileName;
    // Any old archive is removed first, because zip would otherwise add to it instead of replacing
    // it.
    QFile::remove(archive);
    QProcess zip;
    // Running in the staging folder on "." gives relative entry names such as
    // Payload/Demo.app/Info.plist.
    zip.setWorkingDirectory(stagingFolder);
    // Output and errors share one channel, so the warning on failure shows both.
    zip.setProcessChannelMode(QProcess::MergedChannels);
    // -r: whole tree; -y: links stored as links; -X: no extra attributes; -0: stored.
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-y"),
                          QStringLiteral("-X")};
    if (store)
        arguments.append(QStringLiteral("-0"));
    zip.start(QStringLiteral("zip"), arguments + QStringList{archive, QStringLiteral(".")});
    // Waits ten minutes at most; a timeout, a crash or a non-zero exit code all give an empty
    // path.
    if (!zip.waitForFinished(600000) || zip.exitStatus() != QProcess::NormalExit ||
        zip.exitCode() != 0) {
        qWarning("zip failed: %s", zip.readAll().constData());
        return QString();
    }
    return archive;
}
