#include "workflow/PageSetBuilder.h"

#include "imaging/IconDecoder.h"
#include "imaging/ImageResampler.h"
#include "imaging/QRCodeGenerator.h"
#include "imaging/Util.h"
#include "protocol/Digest.h"
#include "workflow/DefaultIcon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <utility>

Q_LOGGING_CATEGORY(lcPageSet, "plumex.workflow.pageset")

namespace {

const QString kDefaultVersion = QStringLiteral("1.0");
const QString kAndroidVersion = QStringLiteral("安卓");

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Failures are not reported: a file that was not written is simply not uploaded.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QString replaced(QString text, const QList<std::pair<QString, QString>> &values)
{
    for (const auto &[placeholder, value] : values)
        text.replace(placeholder, value);
    return text;
}

// The template's assets: the plain files directly in its index_files folder.
void copyAssets(const QString &templateFolder, const QString &folder)
{
    const QDir assets(templateFolder + QStringLiteral("/index_files"));
    const QStringList names = assets.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        qCInfo(lcPageSet).noquote() << QStringLiteral("apath: %1").arg(name);
        const QFileInfo entry(assets.filePath(name));
        if (!entry.isFile())
            continue;
        // Read and written rather than copied, so that files from the embedded resources do
        // not arrive read-only.
        QFile source(entry.filePath());
        if (source.open(QIODevice::ReadOnly))
            writeBytes(folder + u'/' + name, source.readAll());
    }
}

bool isPackageName(const QString &name)
{
    const QString extension = name.section(QLatin1Char('.'), -1);
    return extension == QLatin1String("ipa") || extension == QLatin1String("apk");
}

// Every file directly in the folder, the first package moved to the front (the entry it
// displaces takes its place), as upload list entries.
QList<QVariantMap> uploadListOf(const QString &folder, const QString &timeStamp)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (isPackageName(names.at(i))) {
            names.swapItemsAt(0, i);
            break;
        }
    }
    QList<QVariantMap> list;
    for (const QString &name : std::as_const(names)) {
        list.append({{QStringLiteral("filePath"), folder + u'/' + name},
                     {QStringLiteral("fileKey"), timeStamp + u'/' + name}});
    }
    return list;
}

QImage iconImage(const std::optional<QByteArray> &bytes, const QString &productName)
{
    if (bytes) {
        const QImage decoded = decodeIconImage(*bytes);
        if (!decoded.isNull())
            return decoded;
    }
    return Util::addText(productName, defaultIconImage());
}

QString percentEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

QString PageSetBuilder::escapeHtml(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QString PageSetBuilder::escapeXml(const QString &text)
{
    QString escaped = escapeHtml(text);
    return escaped.replace(QLatin1String("&#39;"), QLatin1String("&apos;"));
}

QString PageSetBuilder::androidProductName(const QString &fileName)
{
    QString name = fileName;
    name.remove(QStringLiteral(".apk"));
    name.remove(QStringLiteral(".APK"));
    return name;
}

QString PageSetBuilder::installServiceAddress(const QString &baseUrl, const QString &productName,
                                              const QString &bundleId, const QString &version,
                                              const QString &httpBase, const QString &signSuffix)
{
    const QString sign = md5Hex((bundleId + httpBase + signSuffix).toUtf8());
    return baseUrl + QStringLiteral("/plist/install.php?ipaTitle=") + percentEncoded(productName) +
           QStringLiteral("&ipaBundleId=") + percentEncoded(bundleId) +
           QStringLiteral("&ipaVersion=") + percentEncoded(version) +
           QStringLiteral("&ipaAddress=") + percentEncoded(httpBase) + QStringLiteral("&sign=") +
           sign;
}

PageSetOutcome PageSetBuilder::build(const PageSetRequest &request)
{
    // A manifest without a bundle identifier cannot install: refuse before writing anything.
    if (!request.isAndroid && request.bundleId.value_or(QString()).isEmpty()) {
        return {std::nullopt, PageSetOutcome::Failure::MissingBundleId,
                QStringLiteral("安装包缺少 Bundle ID，无法发布")};
    }

    PageSet set;
    set.timeStamp = request.timeStamp;
    set.folder = request.destinationFolder + QStringLiteral("/-plumex-") + request.timeStamp;
    set.httpBase = request.httpDomain + request.timeStamp;
    const QString pageBase =
        request.httpsDomain.isEmpty() ? set.httpBase : request.httpsDomain + request.timeStamp;
    set.pageAddress = set.httpBase + QStringLiteral("/i.html");

    if (!QDir().mkpath(set.folder)) {
        return {std::nullopt, PageSetOutcome::Failure::FolderNotCreated,
                QStringLiteral("文件夹创建失败")};
    }
    qCInfo(lcPageSet).noquote() << QStringLiteral("文件夹创建成功");

    const QString kindName =
        request.isAndroid ? QStringLiteral("index_apk") : QStringLiteral("index_ipa");
    if (request.isAndroid) {
        set.productName = androidProductName(request.entry.fileName);
        set.shortVersion = kAndroidVersion;
        // The file name is a path segment of the address: encoded, so that "#", "?" or a space
        // in it cannot cut the link short.
        set.distributionAddress = pageBase + u'/' + percentEncoded(request.entry.fileName);
    } else {
        set.productName = request.productName.value_or(QString());
        set.shortVersion = request.shortVersion;
        set.distributionAddress = pageBase;
    }
    const QString bundleId = request.bundleId.value_or(QString());
    const QString shownVersion = set.shortVersion.value_or(kDefaultVersion);

    set.installServiceAddress = installServiceAddress(
        request.installServiceBaseUrl, set.productName, bundleId,
        set.shortVersion.value_or(QString()), set.httpBase, request.installSignSuffix);
    set.manifestAddress = request.httpsDomain.isEmpty()
                              ? set.installServiceAddress
                              : set.distributionAddress + QStringLiteral("/manifest.plist");

    const QString page =
        readText(request.templateFolder + u'/' + kindName + QStringLiteral(".html"));
    writeBytes(
        set.folder + QStringLiteral("/i.html"),
        replaced(page, {{QStringLiteral("tesvolo标题"), escapeHtml(set.productName)},
                        {QStringLiteral("tesvolo版本"), escapeHtml(shownVersion)},
                        {QStringLiteral("tesvolo时间"), escapeHtml(request.dateText)},
                        {QStringLiteral("tesvolo分发网址"), escapeHtml(set.distributionAddress)},
                        {QStringLiteral("tesvolo详细网址"), escapeHtml(set.pageAddress)},
                        {QStringLiteral("plumexhttps网址"), escapeHtml(set.manifestAddress)}})
            .toUtf8());

    if (!request.isAndroid) {
        const QString manifest =
            readText(request.templateFolder + QStringLiteral("/manifest.plist"));
        writeBytes(
            set.folder + QStringLiteral("/manifest.plist"),
            replaced(manifest,
                     {{QStringLiteral("tesvolo分发网址"), escapeXml(set.distributionAddress)},
                      {QStringLiteral("tesvoloBundleId"), escapeXml(bundleId)},
                      {QStringLiteral("tesvoloVersion"), escapeXml(shownVersion)},
                      {QStringLiteral("tesvoloTitle"), escapeXml(set.productName)}})
                .toUtf8());
    }

    copyAssets(request.templateFolder, set.folder);

    const QString packageName =
        request.isAndroid ? request.entry.fileName : QStringLiteral("app520.ipa");
    QFile::copy(request.entry.fileAddress, set.folder + u'/' + packageName);

    const QImage code = QRCodeGenerator::qrImageForString(set.pageAddress, 512);
    const QImage icon = iconImage(request.iconBytes, set.productName);
    set.imageData512 = covertImage(icon, 512, 512);
    set.imageData57 = covertImage(icon, 57, 57);
    set.imageData275 = covertImage(code, 275, 275);
    writeBytes(set.folder + QStringLiteral("/icon512.png"), set.imageData512);
    writeBytes(set.folder + QStringLiteral("/icon275.png"), set.imageData275);
    writeBytes(set.folder + QStringLiteral("/icon57.png"), set.imageData57);

    set.uploadList = uploadListOf(set.folder, set.timeStamp);
    return {std::move(set), PageSetOutcome::Failure::None, {}};
}
