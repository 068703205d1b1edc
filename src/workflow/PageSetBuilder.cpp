#include "workflow/PageSetBuilder.h"

#include "imaging/IconCaption.h"
#include "imaging/IconDecoder.h"
#include "imaging/ImageResampler.h"
#include "imaging/QRCodeGenerator.h"
#include "protocol/PageSetContract.h"
#include "workflow/DefaultIcon.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

Q_LOGGING_CATEGORY(lcPageSet, "plumex.workflow.pageset")

namespace {

const QString kDefaultVersion = QStringLiteral("1.0");
const QString kAndroidVersion = QStringLiteral("安卓");

// The install page's device note and UDID check: a section of the iOS page template, with a part
// of its own for development builds, and its two values.
const QString kDeviceSection = QStringLiteral("plumex设备");
const QString kDevelopmentSection = QStringLiteral("plumex设备开发版");
const QString kDeviceCount = QStringLiteral("plumex设备数");
const QString kDeviceHashes = QStringLiteral("plumex设备哈希");

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Writes the whole of bytes, or answers false (a full disk, a folder gone away).
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size() && file.flush();
}

// Every placeholder replaced by its value in one pass over the template: a value that happens to
// hold a placeholder's text is shown as it is, never filled in turn.
QString replaced(const QString &text, const QList<std::pair<QString, QString>> &values)
{
    QStringList alternatives;
    for (const auto &[placeholder, value] : values)
        alternatives.append(QRegularExpression::escape(placeholder));
    // Longer placeholders first, so that one that starts another cannot cut it short.
    std::sort(alternatives.begin(), alternatives.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const QRegularExpression pattern(alternatives.join(u'|'));
    QString result;
    result.reserve(text.size());
    qsizetype from = 0;
    for (const QRegularExpressionMatch &match : pattern.globalMatch(text)) {
        result += QStringView(text).mid(from, match.capturedStart() - from);
        for (const auto &[placeholder, value] : values) {
            if (placeholder == match.capturedView()) {
                result += value;
                break;
            }
        }
        from = match.capturedEnd();
    }
    result += QStringView(text).mid(from);
    return result;
}

// A part of a page template between "<!--name-->" and "<!--/name-->", each on a line of its
// own: kept, only the two marker lines go; dropped, the marker lines and all between them go. The
// page around it stays exactly as the template has it.
QString withSection(const QString &text, const QString &name, bool keep)
{
    const QString open = QRegularExpression::escape(QStringLiteral("<!--%1-->").arg(name));
    const QString close = QRegularExpression::escape(QStringLiteral("<!--/%1-->").arg(name));
    const QString tail = QStringLiteral("(?:[ \\t]*\\r?\\n)?");
    const QRegularExpression pattern(
        keep ? QStringLiteral("[ \\t]*(?:%1|%2)%3").arg(open, close, tail)
             : QStringLiteral("[ \\t]*%1[\\s\\S]*?%2%3").arg(open, close, tail));
    return QString(text).remove(pattern);
}

// The template's assets: the plain files directly in its index_files folder. False when one
// could not be written.
bool copyAssets(const QString &templateFolder, const QString &folder)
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
        if (!source.open(QIODevice::ReadOnly) ||
            !writeBytes(folder + u'/' + name, source.readAll()))
            return false;
    }
    return true;
}

// A copy-on-write clone of source at target (Btrfs, XFS and others); false where the file
// system cannot.
bool cloneFile(const QString &source, const QString &target)
{
#if defined(__linux__) && defined(FICLONE)
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(QFile::encodeName(target).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const bool cloned = ::ioctl(out, FICLONE, in) == 0;
    ::close(in);
    ::close(out);
    if (!cloned)
        QFile::remove(target);
    return cloned;
#else
    Q_UNUSED(source);
    Q_UNUSED(target);
    return false;
#endif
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
                     {QStringLiteral("fileKey"), PageSetContract::objectKey(timeStamp, name)}});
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
    return IconCaption::draw(productName, defaultIconImage());
}

QString percentEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

QString PageSetBuilder::escapeHtml(const QString &text)
{
    return PageSetContract::escapeHtml(text);
}

QString PageSetBuilder::escapeXml(const QString &text)
{
    return PageSetContract::escapeXml(text);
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
    return PageSetContract::installServiceAddress(baseUrl, productName, bundleId, version, httpBase,
                                                  signSuffix);
}

std::optional<PageSetRequest::DeviceRestriction>
PageSetBuilder::deviceRestrictionOf(const PackageIdentity &identity)
{
    if (identity.kind != PackageIdentity::Kind::Ios || !identity.profile)
        return std::nullopt;
    const ProvisioningProfile &profile = *identity.profile;
    if (profile.type != ProvisioningProfile::Type::Development &&
        profile.type != ProvisioningProfile::Type::AdHoc)
        return std::nullopt;
    PageSetRequest::DeviceRestriction restriction;
    restriction.development = profile.type == ProvisioningProfile::Type::Development;
    restriction.deviceCount = int(profile.devices.size());
    for (const QString &device : profile.devices) {
        // A blank entry names no device: no hash would ever be pasted for it.
        if (device.trimmed().isEmpty())
            continue;
        const QString hash = udidHash(device);
        if (!restriction.udidHashes.contains(hash))
            restriction.udidHashes.append(hash);
    }
    return restriction;
}

QString PageSetBuilder::udidHash(const QString &udid)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(udid.trimmed().toUpper().toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

bool PageSetBuilder::placePackage(const QString &source, const QString &target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    // A hard link costs no disk and no time. The source is never changed through it: the page
    // set is only read, then removed.
    if (::link(from.constData(), to.constData()) == 0)
        return true;
    if (cloneFile(source, target))
        return true;
    if (QFile::copy(source, target)) {
        // QFile::copy keeps the source's permissions; the page set's copy must stay removable.
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
        return true;
    }
    QFile::remove(target);
    return false;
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
    set.folder = request.destinationFolder + u'/' + PageSetContract::folderName(request.timeStamp);
    set.httpBase = request.httpDomain + request.timeStamp;
    const QString pageBase =
        request.httpsDomain.isEmpty() ? set.httpBase : request.httpsDomain + request.timeStamp;
    set.pageAddress = set.httpBase + u'/' + PageSetContract::kPageFileName;

    // The folder is made here and nowhere else: one that exists belongs to another publisher
    // that took the same second (two CI jobs on one machine), and is never written into.
    if (QFileInfo::exists(set.folder)) {
        return {std::nullopt, PageSetOutcome::Failure::StampTaken,
                QStringLiteral("文件夹创建失败")};
    }
    if (!QDir().mkpath(request.destinationFolder) || !QDir().mkdir(set.folder)) {
        const bool taken = QFileInfo::exists(set.folder);
        return {std::nullopt,
                taken ? PageSetOutcome::Failure::StampTaken
                      : PageSetOutcome::Failure::FolderNotCreated,
                QStringLiteral("文件夹创建失败")};
    }
    qCInfo(lcPageSet).noquote() << QStringLiteral("文件夹创建成功");
    // Whatever fails from here on takes the whole folder with it: a page set goes out whole or
    // not at all.
    auto removeUnfinished = qScopeGuard([&set] { QDir(set.folder).removeRecursively(); });
    const auto failed = [](PageSetOutcome::Failure failure, const QString &message) {
        return PageSetOutcome{std::nullopt, failure, message};
    };
    const QString notWritten = QStringLiteral("页面文件写入失败");

    const QString kindName =
        request.isAndroid ? QStringLiteral("index_apk") : QStringLiteral("index_ipa");
    const std::optional<PackageIdentity> &details = request.androidIdentity;
    if (request.isAndroid) {
        const QString label = details ? details->label.value_or(QString()).trimmed() : QString();
        set.productName = label.isEmpty() ? androidProductName(request.entry.fileName) : label;
        const QString versionName =
            details ? details->shortVersion.value_or(QString()).trimmed() : QString();
        set.shortVersion = versionName.isEmpty() ? kAndroidVersion : versionName;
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
                              : set.distributionAddress + u'/' + PageSetContract::kManifestFileName;

    // Only registered devices install a development or ad hoc build: the iOS page says so and
    // lets a tester check a UDID against the hashes it carries. Other pages leave it out whole.
    const std::optional<PageSetRequest::DeviceRestriction> restriction =
        request.isAndroid ? std::nullopt : request.deviceRestriction;
    QString page = readText(request.templateFolder + u'/' + kindName + QStringLiteral(".html"));
    page = withSection(page, kDevelopmentSection, restriction && restriction->development);
    page = withSection(page, kDeviceSection, restriction.has_value());
    const QString deviceCount = restriction ? QString::number(restriction->deviceCount) : QString();
    const QString deviceHashes = restriction ? restriction->udidHashes.join(u' ') : QString();
    const bool pageWritten = writeBytes(
        set.folder + u'/' + PageSetContract::kPageFileName,
        replaced(page, {{QStringLiteral("tesvolo标题"), escapeHtml(set.productName)},
                        {QStringLiteral("tesvolo版本"), escapeHtml(shownVersion)},
                        {QStringLiteral("tesvolo时间"), escapeHtml(request.dateText)},
                        {QStringLiteral("tesvolo分发网址"), escapeHtml(set.distributionAddress)},
                        {QStringLiteral("tesvolo详细网址"), escapeHtml(set.pageAddress)},
                        {QStringLiteral("plumexhttps网址"), escapeHtml(set.manifestAddress)},
                        {kDeviceCount, escapeHtml(deviceCount)},
                        {kDeviceHashes, escapeHtml(deviceHashes)}})
            .toUtf8());
    if (!pageWritten)
        return failed(PageSetOutcome::Failure::FileNotWritten, notWritten);

    if (!request.isAndroid) {
        const QString manifest =
            readText(request.templateFolder + QStringLiteral("/manifest.plist"));
        const bool manifestWritten = writeBytes(
            set.folder + u'/' + PageSetContract::kManifestFileName,
            replaced(manifest,
                     {{QStringLiteral("tesvolo分发网址"), escapeXml(set.distributionAddress)},
                      {QStringLiteral("tesvoloBundleId"), escapeXml(bundleId)},
                      {QStringLiteral("tesvoloVersion"), escapeXml(shownVersion)},
                      {QStringLiteral("tesvoloTitle"), escapeXml(set.productName)}})
                .toUtf8());
        if (!manifestWritten)
            return failed(PageSetOutcome::Failure::FileNotWritten, notWritten);
    }

    if (!copyAssets(request.templateFolder, set.folder))
        return failed(PageSetOutcome::Failure::FileNotWritten, notWritten);

    const QString packageName =
        request.isAndroid ? request.entry.fileName : QString(PageSetContract::kIosPackageFileName);
    if (!placePackage(request.entry.fileAddress, set.folder + u'/' + packageName))
        return failed(PageSetOutcome::Failure::PackageNotCopied, QStringLiteral("安装包复制失败"));

    const QImage code = QRCodeGenerator::qrImageForString(set.pageAddress, 512);
    const std::optional<QByteArray> &iconBytes =
        request.isAndroid ? (details ? details->iconBytes : std::nullopt) : request.iconBytes;
    const QImage icon = iconImage(iconBytes, set.productName);
    set.imageData512 = resampledPng(icon, 512, 512);
    set.imageData57 = resampledPng(icon, 57, 57);
    set.imageData275 = resampledPng(code, 275, 275);
    using namespace PageSetContract;
    for (const auto &[name, bytes] : {std::pair{kLargeIconFileName, set.imageData512},
                                      std::pair{kQrCodeFileName, set.imageData275},
                                      std::pair{kSmallIconFileName, set.imageData57}}) {
        if (bytes.isEmpty() || !writeBytes(set.folder + u'/' + name, bytes))
            return failed(PageSetOutcome::Failure::FileNotWritten, notWritten);
    }

    set.uploadList = uploadListOf(set.folder, set.timeStamp);
    removeUnfinished.dismiss();
    return {std::move(set), PageSetOutcome::Failure::None, {}};
}
