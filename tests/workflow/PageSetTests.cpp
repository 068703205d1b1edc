// The install page builder: layout, addresses, escaping, icons, the embedded templates.
#include "TestWorkflow.h"

#include "CrushedPng.h"
#include "PlistStrings.h"
#include "TestPaths.h"

#include "imaging/IconCaption.h"
#include "imaging/ImageResampler.h"
#include "protocol/Digest.h"
#include "workflow/ChoiceTables.h"
#include "workflow/DefaultIcon.h"
#include "workflow/PageSetBuilder.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The http base of a page set is this text followed directly by kStamp, so it has to end with a
// slash.
const QString kHttp = QStringLiteral("http://dl.example.com/");
// When this is given, the distribution and manifest addresses are built on it while the page
// address stays on kHttp.
const QString kHttps = QStringLiteral("https://s.example.com/");
// The stamp names the page-set folder "-plumex-" plus stamp and prefixes every upload key as
// stamp/name.
const QString kStamp = QStringLiteral("1700000000");
// The text the builder puts where the template has its time placeholder.
const QString kDate = QStringLiteral("2023-11-15 06:13");
const QString kInstallBase = QStringLiteral("https://install.example.com");
// Appended after the bundle id and the http base before the sign is hashed, as the check in
// installServiceAddressDecodesToRawValues shows.
const QString kSuffix = QStringLiteral("k3y!");

// An unopenable or missing file gives an empty array, which never equals a non-empty expected
// content.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString readText(const QString &path)
{
    return QString::fromUtf8(readBytes(path));
}

// True only when the file opened and every byte was written.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Encodes the image as PNG in memory, giving bytes of the same kind as an icon file read out of a
// package.
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A 64 by 64 picture of one colour, so the centre pixel of any resampled size keeps that colour
// exactly.
QImage solid(const QColor &colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Percent-encodes the text once, so a test can check that the address holds each value encoded
// exactly once.
QString encoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Hidden entries are listed too so a stray dot-file fails an exact comparison, and the list is
// sorted by name to match the sorted expectations.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

} // namespace

// Builds a throw-away template whose two pages are a platform word followed by every placeholder
// under a short label, with the title placeholder a second time under T2 so a replacement that
// stops after the first occurrence shows; index_files holds two flat files and a nested folder
// whose file must not be carried into the page set.
QString TestWorkflow::makeTemplate()
{
    const QString folder = newFolder();
    const QString placeholders =
        QStringLiteral("|T=tesvolo标题|V=tesvolo版本|W=tesvolo时间|D=tesvolo分发网址"
                       "|A=tesvolo详细网址|M=plumexhttps网址|T2=tesvolo标题");
    // The chain stops at the first failed write, and the empty string returned then makes every
    // caller's isEmpty check fail.
    bool written = writeBytes(folder + QStringLiteral("/index_ipa.html"),
                              (u"ios"_qs + placeholders).toUtf8()) &&
                   writeBytes(folder + QStringLiteral("/index_apk.html"),
                              (u"android"_qs + placeholders).toUtf8()) &&
                   writeBytes(folder + QStringLiteral("/manifest.plist"),
                              readBytes(QStringLiteral(":/templates/light-card/manifest.plist"))) &&
                   QDir().mkpath(folder + QStringLiteral("/index_files/sub")) &&
                   writeBytes(folder + QStringLiteral("/index_files/style.css"), "body{}") &&
                   writeBytes(folder + QStringLiteral("/index_files/app.js"), "go()") &&
                   writeBytes(folder + QStringLiteral("/index_files/sub/deep.txt"), "no");
    return written ? folder : QString();
}

void TestWorkflow::pageSetLayout_data()
{
    QTest::addColumn<bool>("isAndroid");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("httpsDomain");
    QTest::addColumn<QVariant>("version"); // invalid: none in the Info.plist
    QTest::addColumn<QString>("productName");

    // The rows cover iOS with and without an https domain and without a version, and Android names
    // whose extension has to be stripped, including a doubled one.
    QTest::newRow("iOS, http only")
        << false << u"My App.ipa"_qs << QString() << QVariant(u"2.1"_qs) << u"我的应用"_qs;
    QTest::newRow("iOS, with https")
        << false << u"My App.ipa"_qs << kHttps << QVariant(u"2.1"_qs) << u"我的应用"_qs;
    QTest::newRow("iOS, no version")
        << false << u"a.ipa"_qs << QString() << QVariant() << u"Demo"_qs;
    QTest::newRow("Android demo.apk")
        << true << u"demo.apk"_qs << QString() << QVariant() << u"demo"_qs;
    QTest::newRow("Android x.apk.apk, with https")
        << true << u"x.apk.apk"_qs << kHttps << QVariant() << u"x"_qs;
}

void TestWorkflow::pageSetLayout()
{
    QFETCH(bool, isAndroid);
    QFETCH(QString, fileName);
    QFETCH(QString, httpsDomain);
    QFETCH(QVariant, version);
    QFETCH(QString, productName);

    const QString templateFolder = makeTemplate();
    QVERIFY(!templateFolder.isEmpty());
    const QString packages = newFolder();
    // 70000 filler bytes plus the file name, so each row's package has different contents and a
    // large package is compared byte for byte.
    const QByteArray packageBytes = QByteArray(70000, 'p') + fileName.toUtf8();
    QVERIFY(writeBytes(packages + u'/' + fileName, packageBytes));

    PageSetRequest request;
    request.isAndroid = isAndroid;
    request.entry = {fileName, packages + u'/' + fileName};
    if (!isAndroid) {
        request.productName = productName;
        request.bundleId = u"com.example.app"_qs;
        if (version.isValid())
            request.shortVersion = version.toString();
    } else {
        // Left by an earlier iOS package: the builder's own name and version replace these,
        // and the bundle id only enters the install-service address.
        request.productName = u"earlier"_qs;
        // The page must show the builder's own Android text for the version, never this value.
        request.shortVersion = u"9.9"_qs;
        request.bundleId = u"com.example.app"_qs;
    }
    request.httpDomain = kHttp;
    request.httpsDomain = httpsDomain;
    request.templateFolder = templateFolder;
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    request.dateText = kDate;
    request.installServiceBaseUrl = kInstallBase;
    request.installSignSuffix = kSuffix;

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const PageSet &set = *outcome.pageSet;

    // The addresses.
    const QString folder = request.destinationFolder + QStringLiteral("/-plumex-") + kStamp;
    const QString httpBase = kHttp + kStamp;
    // pageBase follows the https domain when one is given; the page address below stays on the
    // http base in every case.
    const QString pageBase = httpsDomain.isEmpty() ? httpBase : httpsDomain + kStamp;
    const QString page = httpBase + QStringLiteral("/i.html");
    // For iOS the distribution address is the folder address itself; for Android it names the
    // package file inside it.
    const QString distribution = isAndroid ? pageBase + u'/' + fileName : pageBase;
    // The page shows "1.0" for an iOS package without a version, whereas the held version stays
    // empty because an invalid QVariant converts to an empty string.
    const QString shownVersion =
        isAndroid ? u"安卓"_qs : (version.isValid() ? version.toString() : u"1.0"_qs);
    const QString heldVersion = isAndroid ? u"安卓"_qs : version.toString();
    const QString install = PageSetBuilder::installServiceAddress(
        kInstallBase, productName, u"com.example.app"_qs, heldVersion, httpBase, kSuffix);
    // Without https the manifest address is the install-service address; with https it is the
    // manifest file in the https folder.
    const QString manifestAddress =
        httpsDomain.isEmpty() ? install : distribution + QStringLiteral("/manifest.plist");
    QCOMPARE(set.folder, folder);
    QCOMPARE(set.pageAddress, page);
    QCOMPARE(set.distributionAddress, distribution);
    QCOMPARE(set.manifestAddress, manifestAddress);
    QCOMPARE(set.productName, productName);
    QCOMPARE(set.shortVersion.value_or(QString()), heldVersion);
    // The install-service address carries the held version, so for Android the ipaVersion item
    // holds the Android text.
    QCOMPARE(QUrlQuery(QUrl(set.installServiceAddress))
                 .queryItemValue(u"ipaVersion"_qs, QUrl::FullyDecoded),
             heldVersion);

    // The files: nothing nested, the sub-folder of index_files left out.
    const QString packageName = isAndroid ? fileName : u"app520.ipa"_qs;
    // Seven files for Android and eight for iOS with its manifest; the iOS package is always
    // placed as app520.ipa, the two index_files entries are lifted to the top level, and the
    // nested deep.txt is left out.
    QStringList expected{u"i.html"_qs,      u"style.css"_qs,  u"app.js"_qs,     packageName,
                         u"icon512.png"_qs, u"icon57.png"_qs, u"icon275.png"_qs};
    if (!isAndroid)
        expected.append(u"manifest.plist"_qs);
    expected.sort();
    QCOMPARE(filesIn(folder), expected);
    // The placed package keeps exactly the bytes of the original.
    QCOMPARE(readBytes(folder + u'/' + packageName), packageBytes);

    // The page: every placeholder, every occurrence.
    const QString pageText =
        (isAndroid ? u"android"_qs : u"ios"_qs) + u"|T="_qs + productName + u"|V="_qs +
        shownVersion + u"|W="_qs + kDate + u"|D="_qs + distribution + u"|A="_qs + page + u"|M="_qs +
        QString(manifestAddress).replace(u"&"_qs, u"&amp;"_qs) + u"|T2="_qs + productName;
    // Only the manifest address gains escaping in the page, its & turned into &amp; because it
    // sits inside HTML; the other values here hold no special characters.
    QCOMPARE(readText(folder + QStringLiteral("/i.html")), pageText);

    // The manifest (iOS): the page set's own address, on https when there is one.
    if (!isAndroid) {
        // plistStrings gives the manifest's strings in document order, or nothing when the bytes
        // do not parse.
        const auto strings = plistStrings(readBytes(folder + QStringLiteral("/manifest.plist")));
        QVERIFY(strings);
        // With https the package and icon addresses sit under the https folder, and the shown
        // version fills the version entry.
        QCOMPARE(*strings,
                 (QStringList{u"software-package"_qs, distribution + u"/app520.ipa"_qs,
                              u"display-image"_qs, distribution + u"/icon57.png"_qs,
                              u"full-size-image"_qs, distribution + u"/icon512.png"_qs,
                              u"com.example.app"_qs, shownVersion, u"software"_qs, productName}));
    }

    // The pictures: what the controller keeps is what was written.
    QCOMPARE(QImage::fromData(set.imageData512).size(), QSize(512, 512));
    // Each of the three icon sizes decodes to its square size, and the bytes held in the page set
    // equal the bytes written to disk.
    QCOMPARE(QImage::fromData(set.imageData57).size(), QSize(57, 57));
    QCOMPARE(QImage::fromData(set.imageData275).size(), QSize(275, 275));
    QCOMPARE(readBytes(folder + QStringLiteral("/icon512.png")), set.imageData512);
    QCOMPARE(readBytes(folder + QStringLiteral("/icon57.png")), set.imageData57);
    QCOMPARE(readBytes(folder + QStringLiteral("/icon275.png")), set.imageData275);

    // The upload list: the package first, every file once, keys T/name.
    QCOMPARE(set.uploadList.size(), expected.size());
    QCOMPARE(set.uploadList.constFirst().value(u"filePath"_qs).toString(),
             folder + u'/' + packageName);
    QStringList listed;
    for (const QVariantMap &file : set.uploadList) {
        const QString name = file.value(u"filePath"_qs).toString().section(u'/', -1);
        QCOMPARE(file.value(u"filePath"_qs).toString(), folder + u'/' + name);
        // Each upload key is stamp/name, so every file of the set goes up under its stamp.
        QCOMPARE(file.value(u"fileKey"_qs).toString(), kStamp + u'/' + name);
        listed.append(name);
    }
    listed.sort();
    QCOMPARE(listed, expected);
}

void TestWorkflow::valuesAreEscapedWhereTheyLand()
{
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/a.ipa"), "ipa"));
    PageSetRequest request;
    request.entry = {u"a.ipa"_qs, packages + QStringLiteral("/a.ipa")};
    // The name carries an ampersand and angle brackets, the version both kinds of quote and the
    // bundle id an ampersand, so each escape is exercised.
    request.productName = u"A&B <x>"_qs;
    request.shortVersion = u"1.0 \"b\" 'c'"_qs;
    request.bundleId = u"com.a&b"_qs;
    request.httpDomain = kHttp;
    request.templateFolder = QStringLiteral(":/templates/light-card");
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    request.dateText = kDate;
    request.installServiceBaseUrl = kInstallBase;
    request.installSignSuffix = kSuffix;

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const QString folder = outcome.pageSet->folder;

    // The page shows the name as text: no element is made of it.
    const QString page = readText(folder + QStringLiteral("/i.html"));
    // The page escapes &, <, >, the double quote and the single quote, so no element is made of
    // the name.
    QVERIFY(page.contains(u"A&amp;B &lt;x&gt;"_qs));
    QVERIFY(!page.contains(u"<x>"_qs));
    QVERIFY(page.contains(u"1.0 &quot;b&quot; &#39;c&#39;"_qs));
    // The manifest address reads back whole from its attribute.
    const QRegularExpressionMatch attribute =
        QRegularExpression(u"data-manifest=\"([^\"]*)\""_qs).match(page);
    QVERIFY(attribute.hasMatch());
    QCOMPARE(attribute.captured(1).replace(u"&amp;"_qs, u"&"_qs),
             outcome.pageSet->installServiceAddress);

    // The manifest stays well-formed and carries the raw values.
    const auto strings = plistStrings(readBytes(folder + QStringLiteral("/manifest.plist")));
    // A successful parse shows the XML escaping kept the manifest well-formed, and the checks
    // below show the values come back unescaped.
    QVERIFY(strings);
    QVERIFY(strings->contains(u"A&B <x>"_qs));
    QVERIFY(strings->contains(u"com.a&b"_qs));
    QVERIFY(strings->contains(u"1.0 \"b\" 'c'"_qs));
}

void TestWorkflow::installServiceAddressDecodesToRawValues_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("bundleId");
    QTest::addColumn<QString>("version");

    // The rows hold characters that mean something in a query string or a URL: &, +, #, /, ?, =,
    // ;, %, spaces and non-ASCII text.
    QTest::newRow("ampersand") << u"A & B"_qs << u"com.a.b"_qs << u"1.0"_qs;
    QTest::newRow("plus signs") << u"C++ Tool"_qs << u"com.c"_qs << u"2.0+build"_qs;
    QTest::newRow("Chinese, hash, query characters")
        << u"名字 #1/?=;"_qs << u"com.x"_qs << u"1 2"_qs;
    // "id%20x" must come back as written rather than turned into a space, and an empty version
    // still yields its query item.
    QTest::newRow("percent, empty version") << u"50% off"_qs << u"id%20x"_qs << QString();
}

void TestWorkflow::installServiceAddressDecodesToRawValues()
{
    QFETCH(QString, name);
    QFETCH(QString, bundleId);
    QFETCH(QString, version);
    // The http base itself holds = and &, so the ipaAddress value has to be encoded for the query
    // to split correctly.
    const QString httpBase = u"http://dl.example.com/a=b&c/"_qs + kStamp;

    const QString address = PageSetBuilder::installServiceAddress(kInstallBase, name, bundleId,
                                                                  version, httpBase, kSuffix);
    QVERIFY(address.startsWith(kInstallBase + u"/plist/install.php?ipaTitle="_qs));
    // StrictMode rejects malformed percent-encoding, so a valid URL here means every value was
    // encoded correctly.
    const QUrl url(address, QUrl::StrictMode);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(url.path(), u"/plist/install.php"_qs);
    const QUrlQuery query(url);
    // Exactly five items: title, bundle id, version, address and sign, so no character inside a
    // value has split off an extra item.
    QCOMPARE(query.queryItems().size(), 5);
    QCOMPARE(query.queryItemValue(u"ipaTitle"_qs, QUrl::FullyDecoded), name);
    QCOMPARE(query.queryItemValue(u"ipaBundleId"_qs, QUrl::FullyDecoded), bundleId);
    QCOMPARE(query.queryItemValue(u"ipaVersion"_qs, QUrl::FullyDecoded), version);
    QCOMPARE(query.queryItemValue(u"ipaAddress"_qs, QUrl::FullyDecoded), httpBase);
    // The sign is over the raw values.
    QCOMPARE(query.queryItemValue(u"sign"_qs), md5Hex((bundleId + httpBase + kSuffix).toUtf8()));
    // Nothing is encoded twice.
    QVERIFY(address.contains(u"ipaTitle="_qs + encoded(name) + u'&'));
}

void TestWorkflow::androidProductName_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("name");
    // The rows show that the final ".apk" goes and that inner ".apk" pieces are also removed,
    // whatever their case.
    QTest::newRow("demo.apk") << u"demo.apk"_qs << u"demo"_qs;
    QTest::newRow("x.apk.apk") << u"x.apk.apk"_qs << u"x"_qs;
    QTest::newRow("inside the name") << u"my.apk-tool.apk"_qs << u"my-tool"_qs;
    QTest::newRow("upper-case inner") << u"Y.APK.apk"_qs << u"Y"_qs;
}

void TestWorkflow::androidProductName()
{
    QFETCH(QString, fileName);
    QFETCH(QString, name);
    QCOMPARE(PageSetBuilder::androidProductName(fileName), name);
}

void TestWorkflow::iconChoice_data()
{
    // An invalid value means the request carries no icon bytes at all.
    QTest::addColumn<QVariant>("bytes"); // invalid: no icon file
    QTest::addColumn<QColor>("centre");  // invalid: the captioned default icon

    QTest::newRow("no icon") << QVariant() << QColor();
    // Bytes that do not decode are treated like a missing icon and give the captioned default.
    QTest::newRow("undecodable bytes") << QVariant(QByteArray("not a picture")) << QColor();
    QTest::newRow("plain PNG") << QVariant(pngOf(solid(Qt::red))) << QColor(Qt::red);
    // The output of CrushedPng::make must decode to the same colour as a plain PNG does.
    QTest::newRow("crushed PNG") << QVariant(CrushedPng::make(solid(Qt::blue))) << QColor(Qt::blue);
}

void TestWorkflow::iconChoice()
{
    QFETCH(QVariant, bytes);
    QFETCH(QColor, centre);
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/a.ipa"), "ipa"));
    PageSetRequest request;
    request.entry = {u"a.ipa"_qs, packages + QStringLiteral("/a.ipa")};
    request.productName = u"Caption"_qs;
    request.bundleId = u"com.example.caption"_qs;
    if (bytes.isValid())
        request.iconBytes = bytes.toByteArray();
    request.httpDomain = kHttp;
    request.templateFolder = makeTemplate();
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const QImage icon = QImage::fromData(outcome.pageSet->imageData512);
    const QImage small = QImage::fromData(outcome.pageSet->imageData57);
    // With a decodable icon, the centre pixel of the 512 and the 57 picture keeps the icon's
    // colour.
    if (centre.isValid()) {
        QCOMPARE(icon.pixelColor(256, 256), centre);
        QCOMPARE(small.pixelColor(28, 28), centre);
        return;
    }
    // Otherwise the expected picture is the default icon with the product name drawn on it,
    // resampled to each size, compared pixel for pixel.
    const QImage plain = defaultIconImage();
    QVERIFY(!plain.isNull());
    const QImage captioned = IconCaption::draw(u"Caption"_qs, plain);
    QCOMPARE(icon, QImage::fromData(resampledPng(captioned, 512, 512)));
    QCOMPARE(small, QImage::fromData(resampledPng(captioned, 57, 57)));
    // The caption is really there.
    QVERIFY(icon != QImage::fromData(resampledPng(plain, 512, 512)));
}

void TestWorkflow::embeddedTemplatesFillEveryPlaceholder_data()
{
    QTest::addColumn<QString>("templateFolder");
    QTest::addColumn<bool>("isAndroid");
    // One row per embedded template and platform, taken from the same rows the template choice
    // lists.
    for (const HtmlModel &row : htmlSelectRows()) {
        const QString folder = templateResourceFolder(row);
        QTest::addRow("%s, iOS", qPrintable(row.fileName)) << folder << false;
        QTest::addRow("%s, Android", qPrintable(row.fileName)) << folder << true;
    }
}

void TestWorkflow::embeddedTemplatesFillEveryPlaceholder()
{
    QFETCH(QString, templateFolder);
    QFETCH(bool, isAndroid);
    const QString fileName = isAndroid ? u"demo.apk"_qs : u"demo.ipa"_qs;
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + u'/' + fileName, "package"));
    PageSetRequest request;
    request.isAndroid = isAndroid;
    request.entry = {fileName, packages + u'/' + fileName};
    request.productName = u"演示 App"_qs;
    request.shortVersion = u"3.4.5"_qs;
    request.bundleId = u"com.example.demo"_qs;
    request.httpDomain = kHttp;
    request.templateFolder = templateFolder;
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    request.dateText = kDate;
    request.installServiceBaseUrl = kInstallBase;
    request.installSignSuffix = kSuffix;

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const QString folder = outcome.pageSet->folder;
    const QString page = readText(folder + QStringLiteral("/i.html"));
    QVERIFY(!page.isEmpty());
    // No placeholder text of either prefix may be left in the page.
    QVERIFY(!page.contains(u"tesvolo"_qs));
    QVERIFY(!page.contains(u"plumexhttps"_qs));
    // The Android page shows the name taken from the file name, "demo", rather than the request's
    // product name.
    QVERIFY(page.contains(isAndroid ? u"demo"_qs : u"演示 App"_qs));
    // Every file directly inside the template's index_files must appear flat in the page-set
    // folder.
    const QStringList assets =
        QDir(templateFolder + QStringLiteral("/index_files")).entryList(QDir::Files);
    QVERIFY(!assets.isEmpty());
    for (const QString &asset : assets)
        QVERIFY2(QFileInfo(folder + u'/' + asset).isFile(), qPrintable(asset));
    if (!isAndroid) {
        const QByteArray manifest = readBytes(folder + QStringLiteral("/manifest.plist"));
        QVERIFY(!manifest.contains("tesvolo"));
        // The manifest of each embedded template still parses after filling.
        QVERIFY(plistStrings(manifest));
    }
}

// Every embedded template carries each file of resources/templates/shared as it is there.
void TestWorkflow::embeddedTemplatesHoldTheSharedFiles()
{
    // The shared files are read from the source tree and each must be byte-equal to its copy
    // inside every embedded template.
    const QDir shared(plumexSourceDir() + QStringLiteral("/resources/templates/shared"));
    QStringList sharedFiles;
    QDirIterator files(shared.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        sharedFiles.append(shared.relativeFilePath(files.next()));
    // Requiring this one file stops an empty or moved shared folder from passing with nothing
    // compared.
    QVERIFY(sharedFiles.contains(u"index_files/udid.js"_qs));
    for (const HtmlModel &row : htmlSelectRows()) {
        for (const QString &file : std::as_const(sharedFiles)) {
            const QString embedded = templateResourceFolder(row) + u'/' + file;
            QVERIFY2(QFileInfo(embedded).isFile(), qPrintable(embedded));
            QVERIFY2(readBytes(embedded) == readBytes(shared.filePath(file)),
                     qPrintable(embedded + u" differs from the shared one"_qs));
        }
    }
}

void TestWorkflow::refusedPageSetsWriteNothing()
{
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/a.ipa"), "ipa"));
    PageSetRequest request;
    request.entry = {u"a.ipa"_qs, packages + QStringLiteral("/a.ipa")};
    // No bundle id is set, so this iOS request must be refused.
    request.productName = u"NoId"_qs;
    request.httpDomain = kHttp;
    request.templateFolder = makeTemplate();
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;

    // An iOS package without a bundle identifier would give a manifest that cannot install.
    PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(!outcome);
    QCOMPARE(outcome.failure, PageSetOutcome::Failure::MissingBundleId);
    QCOMPARE(outcome.message, u"安装包缺少 Bundle ID，无法发布"_qs);
    // The refusal comes before anything is written, so the destination stays empty.
    QVERIFY(filesIn(request.destinationFolder).isEmpty());

    // A destination that is a file: the folder cannot be made.
    request.bundleId = u"com.example.noid"_qs;
    // The destination now names an existing file, so the page-set folder cannot be made under it.
    request.destinationFolder = packages + QStringLiteral("/a.ipa");
    outcome = PageSetBuilder::build(request);
    QVERIFY(!outcome);
    QCOMPARE(outcome.failure, PageSetOutcome::Failure::FolderNotCreated);
    QCOMPARE(outcome.message, u"文件夹创建失败"_qs);
}

void TestWorkflow::unfinishedPageSetsLeaveNothing_data()
{
    // Each row breaks one step of an Android build and names the failure that must come back.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("failure");
    QTest::newRow("package gone") << u"package"_qs
                                  << int(PageSetOutcome::Failure::PackageNotCopied);
    QTest::newRow("stamp taken") << u"stamp"_qs << int(PageSetOutcome::Failure::StampTaken);
    QTest::newRow("page not writable")
        << u"page"_qs << int(PageSetOutcome::Failure::FileNotWritten);
}

// A page set goes out whole or not at all: whatever stops it midway takes its folder with it,
// and a folder of the same stamp made by someone else is never written into.
void TestWorkflow::unfinishedPageSetsLeaveNothing()
{
    QFETCH(QString, fault);
    QFETCH(int, failure);
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/demo.apk"), "apk"));
    PageSetRequest request;
    request.isAndroid = true;
    request.entry = {u"demo.apk"_qs, packages + QStringLiteral("/demo.apk")};
    request.httpDomain = kHttp;
    request.templateFolder = makeTemplate();
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    // The folder the build would make, derived the same way as in pageSetLayout.
    const QString folder = request.destinationFolder + QStringLiteral("/-plumex-") + kStamp;
    if (fault == QLatin1String("package")) {
        QVERIFY(QFile::remove(request.entry.fileAddress));
    } else if (fault == QLatin1String("stamp")) {
        // A folder with this stamp already holds someone else's file, so the build must refuse
        // with StampTaken and leave it untouched.
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeBytes(folder + QStringLiteral("/demo.apk"), "someone else's"));
    }
    // A disk that takes no more than a few bytes per file: the page cannot be written whole.
    rlimit before{};
    // The current limit is kept so it can be put back after the build.
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    if (fault == QLatin1String("page")) {
        rlimit tiny = before;
        // Files written by this process are capped at 64 bytes, and the filled page is longer, so
        // its write fails partway.
        tiny.rlim_cur = 64;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    }
    // The limit and the signal handler are put back right after the build, before any check below
    // can return early.
    const PageSetOutcome outcome = PageSetBuilder::build(request);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);

    QVERIFY(!outcome);
    QCOMPARE(int(outcome.failure), failure);
    QVERIFY(!outcome.message.isEmpty());
    // A folder made by someone else survives with only its own file; in the other cases the
    // half-made folder must be gone.
    if (fault == QLatin1String("stamp")) {
        QCOMPARE(filesIn(folder), QStringList{u"demo.apk"_qs});
        QCOMPARE(readBytes(folder + QStringLiteral("/demo.apk")), QByteArray("someone else's"));
    } else {
        QVERIFY(!QFileInfo::exists(folder));
    }
}

void TestWorkflow::packageIsLinkedNotCopied()
{
    const QString packages = newFolder();
    const QString apk = packages + QStringLiteral("/demo.apk");
    // A 64 KiB package, large enough that a copy and a link would differ in what they cost.
    QVERIFY(writeBytes(apk, QByteArray(64 * 1024, 'k')));
    PageSetRequest request;
    request.isAndroid = true;
    request.entry = {u"demo.apk"_qs, apk};
    request.httpDomain = kHttp;
    request.templateFolder = makeTemplate();
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const QString placed = outcome.pageSet->folder + QStringLiteral("/demo.apk");
    QCOMPARE(readBytes(placed), readBytes(apk));
    // Same file system: the page set holds a second name of the same file, no second copy.
    struct stat placedStat
    {
    }, packageStat{};
    // The same inode on the same device shows that the placed name and the original are one file.
    QCOMPARE(::stat(QFile::encodeName(placed).constData(), &placedStat), 0);
    QCOMPARE(::stat(QFile::encodeName(apk).constData(), &packageStat), 0);
    QCOMPARE(placedStat.st_ino, packageStat.st_ino);
    QCOMPARE(placedStat.st_dev, packageStat.st_dev);

    // Across file systems (or where links are refused) it is copied, and the copy is whole.
    const QString target = newFolder() + QStringLiteral("/copy.apk");
    // placePackage is also callable on its own, and whichever way it places the file the bytes
    // must match.
    QVERIFY(PageSetBuilder::placePackage(apk, target));
    QCOMPARE(readBytes(target), readBytes(apk));
    // A missing source makes placePackage return false.
    QVERIFY(!PageSetBuilder::placePackage(packages + QStringLiteral("/missing.apk"),
                                          newFolder() + QStringLiteral("/x.apk")));
}

namespace {

// The registered devices of the development and ad hoc builds the tests publish.
const QStringList kDevelopmentUdids{u"00008030-001A2B3C4D5E802E"_qs,
                                    u"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"_qs,
                                    u"00008101-000A11B22C33D44E"_qs};
// The ad hoc list shares its first device with the development list.
const QStringList kAdHocUdids{u"00008030-001A2B3C4D5E802E"_qs, u"00008110-0009876543210ABC"_qs};

// Maps each UDID through udidHash, keeping the order, so the expected hashes are built the way the
// page's are.
QStringList hashesOf(const QStringList &udids)
{
    QStringList hashes;
    for (const QString &udid : udids)
        hashes.append(PageSetBuilder::udidHash(udid));
    return hashes;
}

} // namespace

void TestWorkflow::deviceRestrictionFollowsTheProfile_data()
{
    using Type = ProvisioningProfile::Type;
    QTest::addColumn<bool>("android");
    QTest::addColumn<QVariant>("type"); // invalid: no profile read
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<bool>("restricted");
    QTest::addColumn<bool>("development");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("hashed"); // the UDIDs whose hashes the page carries, in order

    // A development profile restricts with the development flag, a count of 3 and every device
    // hashed.
    QTest::newRow("development") << false << QVariant::fromValue(int(Type::Development))
                                 << kDevelopmentUdids << true << true << 3 << kDevelopmentUdids;
    QTest::newRow("ad hoc") << false << QVariant::fromValue(int(Type::AdHoc)) << kAdHocUdids << true
                            << false << 2 << kAdHocUdids;
    // The third entry differs from the first only by a leading space and by case, so the hashes
    // drop it as a duplicate while the count stays 3, the length of the raw list.
    QTest::newRow("ad hoc, one device twice in other case")
        << false << QVariant::fromValue(int(Type::AdHoc))
        << QStringList{u"00008030-001A2B3C4D5E802E"_qs, u"00008110-0009876543210ABC"_qs,
                       u" 00008030-001a2b3c4d5e802e"_qs}
        << true << false << 3 << kAdHocUdids;
    // The blank entry gives no hash but is still counted, giving a count of 2 with one hash.
    QTest::newRow("development, a blank entry")
        << false << QVariant::fromValue(int(Type::Development))
        << QStringList{u"  "_qs, u"00008101-000A11B22C33D44E"_qs} << true << true << 2
        << QStringList{u"00008101-000A11B22C33D44E"_qs};
    // Enterprise, App Store and a missing profile give no restriction, and neither does an Android
    // package even with an ad hoc profile.
    QTest::newRow("enterprise") << false << QVariant::fromValue(int(Type::Enterprise))
                                << QStringList() << false << false << 0 << QStringList();
    QTest::newRow("App Store") << false << QVariant::fromValue(int(Type::AppStore)) << QStringList()
                               << false << false << 0 << QStringList();
    QTest::newRow("no profile") << false << QVariant() << QStringList() << false << false << 0
                                << QStringList();
    QTest::newRow("Android") << true << QVariant::fromValue(int(Type::AdHoc)) << kAdHocUdids
                             << false << false << 0 << QStringList();
}

void TestWorkflow::deviceRestrictionFollowsTheProfile()
{
    QFETCH(bool, android);
    QFETCH(QVariant, type);
    QFETCH(QStringList, devices);
    QFETCH(bool, restricted);
    QFETCH(bool, development);
    QFETCH(int, count);
    QFETCH(QStringList, hashed);

    PackageIdentity identity;
    identity.kind = android ? PackageIdentity::Kind::Android : PackageIdentity::Kind::Ios;
    identity.bundleId = u"com.plumex.fixture"_qs;
    // The state stays Missing unless a profile is attached below.
    identity.profileState = PackageIdentity::ProfileState::Missing;
    if (type.isValid()) {
        ProvisioningProfile profile;
        profile.type = ProvisioningProfile::Type(type.toInt());
        // getTaskAllow and provisionsAllDevices are set to match the type, so the fixture's
        // profile is consistent with itself.
        profile.getTaskAllow = profile.type == ProvisioningProfile::Type::Development;
        profile.provisionsAllDevices = profile.type == ProvisioningProfile::Type::Enterprise;
        profile.devices = devices;
        identity.profileState = PackageIdentity::ProfileState::Read;
        identity.profile = profile;
    }

    const auto restriction = PageSetBuilder::deviceRestrictionOf(identity);
    QCOMPARE(restriction.has_value(), restricted);
    if (!restriction)
        return;
    QCOMPARE(restriction->development, development);
    QCOMPARE(restriction->deviceCount, count);
    QCOMPARE(restriction->udidHashes, hashesOf(hashed));
}

void TestWorkflow::udidHashNormalisesLikeThePage_data()
{
    QTest::addColumn<QString>("udid");
    QTest::addColumn<QString>("hash"); // SHA-256 of the trimmed, upper-cased UTF-8 text

    // The expected hash of the first development device; the lower-case, padded form below must
    // give the same value.
    const QString registered =
        u"c03fe5c468583c2f529780a772dec25d310d2625c064f432e346e508d6545314"_qs;
    QTest::newRow("as listed") << u"00008030-001A2B3C4D5E802E"_qs << registered;
    QTest::newRow("pasted in lower case with spaces")
        << u"  00008030-001a2b3c4d5e802e \n"_qs << registered;
    QTest::newRow("older 40-digit form")
        << u"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"_qs
        << u"31dace05a4d406d6997763ed23fce773ff8917a8c081a0b881b3a09e79c7181f"_qs;
    QTest::newRow("empty")
        << QString() << u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_qs;
    QTest::newRow("abc, upper-cased first")
        << u"abc"_qs << u"b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78"_qs;
}

void TestWorkflow::udidHashNormalisesLikeThePage()
{
    QFETCH(QString, udid);
    QFETCH(QString, hash);
    QCOMPARE(PageSetBuilder::udidHash(udid), hash);
}

void TestWorkflow::deviceSectionFollowsTheRestriction_data()
{
    QTest::addColumn<QVariant>("development"); // invalid: no restriction
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("hashes");
    QTest::addColumn<QString>("productName");
    QTest::addColumn<QString>("page");

    // The rows give the restriction, the product name and the page expected from the template
    // written in the test.
    QTest::newRow("no restriction")
        << QVariant() << 0 << QStringList() << u"Demo"_qs << u"ios|Demo\nend\n"_qs;
    QTest::newRow("ad hoc") << QVariant(false) << 2 << QStringList{u"aa"_qs, u"bb"_qs} << u"Demo"_qs
                            << u"ios|Demo\n  N=2 H=\"aa bb\"\nend\n"_qs;
    QTest::newRow("development") << QVariant(true) << 3 << QStringList{u"cc"_qs} << u"Demo"_qs
                                 << u"ios|Demo\n  N=3 H=\"cc\"\n  DEV\nend\n"_qs;
    QTest::newRow("escaped values")
        << QVariant(false) << 1 << QStringList{u"a\"b"_qs, u"<c>&'"_qs} << u"Demo"_qs
        << u"ios|Demo\n  N=1 H=\"a&quot;b &lt;c&gt;&amp;&#39;\"\nend\n"_qs;
    // A product name holding marker and placeholder texts is escaped like any value, so it is
    // never taken for a marker and its placeholder words stay as written.
    QTest::newRow("placeholders inside a value stay text")
        << QVariant(true) << 1 << QStringList{u"dd"_qs}
        << u"plumex设备数 tesvolo时间 <!--/plumex设备-->"_qs
        << u"ios|plumex设备数 tesvolo时间 &lt;!--/plumex设备--&gt;\n  N=1 H=\"dd\"\n  DEV\nend\n"_qs;
}

// The section between the device markers is dropped whole without a restriction; with one, only
// the marker lines go, and the development part stays for development builds alone.
void TestWorkflow::deviceSectionFollowsTheRestriction()
{
    QFETCH(QVariant, development);
    QFETCH(int, count);
    QFETCH(QStringList, hashes);
    QFETCH(QString, productName);
    QFETCH(QString, page);

    const QString templateFolder = makeTemplate();
    QVERIFY(!templateFolder.isEmpty());
    // The template puts the outer device markers and the inner development markers on lines of
    // their own, with the closing outer marker followed by spaces to show such a line is still
    // removed whole.
    QVERIFY(writeBytes(templateFolder + QStringLiteral("/index_ipa.html"),
                       "ios|tesvolo标题\n"
                       "<!--plumex设备-->\n"
                       "  N=plumex设备数 H=\"plumex设备哈希\"\n"
                       "  <!--plumex设备开发版-->\n"
                       "  DEV\n"
                       "  <!--/plumex设备开发版-->\n"
                       "  <!--/plumex设备-->  \n"
                       "end\n"));
    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/a.ipa"), "ipa"));
    PageSetRequest request;
    request.entry = {u"a.ipa"_qs, packages + QStringLiteral("/a.ipa")};
    request.productName = productName;
    request.bundleId = u"com.plumex.fixture"_qs;
    request.httpDomain = kHttp;
    request.templateFolder = templateFolder;
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    if (development.isValid())
        request.deviceRestriction = {development.toBool(), count, hashes};

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    QCOMPARE(readText(outcome.pageSet->folder + QStringLiteral("/i.html")), page);
}

void TestWorkflow::deviceNoteOnEveryTemplate_data()
{
    QTest::addColumn<QString>("templateFolder");
    QTest::addColumn<QVariant>("development"); // invalid: no restriction
    QTest::addColumn<QStringList>("udids");
    // Every embedded template is checked with a development restriction, an ad hoc one and none.
    for (const HtmlModel &row : htmlSelectRows()) {
        const QString folder = templateResourceFolder(row);
        QTest::addRow("%s, development", qPrintable(row.fileName))
            << folder << QVariant(true) << kDevelopmentUdids;
        QTest::addRow("%s, ad hoc", qPrintable(row.fileName))
            << folder << QVariant(false) << kAdHocUdids;
        QTest::addRow("%s, no restriction", qPrintable(row.fileName))
            << folder << QVariant() << QStringList();
    }
}

void TestWorkflow::deviceNoteOnEveryTemplate()
{
    QFETCH(QString, templateFolder);
    QFETCH(QVariant, development);
    QFETCH(QStringList, udids);

    const QString packages = newFolder();
    QVERIFY(writeBytes(packages + QStringLiteral("/demo.ipa"), "package"));
    PageSetRequest request;
    request.entry = {u"demo.ipa"_qs, packages + QStringLiteral("/demo.ipa")};
    request.productName = u"Fixture"_qs;
    request.shortVersion = u"1.0"_qs;
    request.bundleId = u"com.plumex.fixture"_qs;
    request.httpDomain = kHttp;
    request.templateFolder = templateFolder;
    request.destinationFolder = newFolder();
    request.timeStamp = kStamp;
    request.dateText = kDate;
    request.installServiceBaseUrl = kInstallBase;
    request.installSignSuffix = kSuffix;
    if (development.isValid()) {
        ProvisioningProfile profile;
        profile.type = development.toBool() ? ProvisioningProfile::Type::Development
                                            : ProvisioningProfile::Type::AdHoc;
        profile.devices = udids;
        PackageIdentity identity;
        identity.profileState = PackageIdentity::ProfileState::Read;
        identity.profile = profile;
        // The restriction comes from deviceRestrictionOf, so the page carries real hashes of the
        // fixture UDIDs.
        request.deviceRestriction = PageSetBuilder::deviceRestrictionOf(identity);
        QVERIFY(request.deviceRestriction);
    }

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    QVERIFY(outcome);
    const QString page = readText(outcome.pageSet->folder + QStringLiteral("/i.html"));
    QVERIFY(page.contains(u"Fixture"_qs));
    // No device marker or device placeholder may remain in any of the three cases.
    QVERIFY2(!page.contains(u"plumex设备"_qs), "a device marker or placeholder is left");
    const QString devModeLine = u"iOS 16 及以上需在 设置 › 隐私与安全性 中开启开发者模式"_qs;
    if (!development.isValid()) {
        // Nothing of the device note: no section, no field, no script for it.
        QVERIFY(!page.contains(u"仅限已登记的设备安装"_qs));
        QVERIFY(!page.contains(devModeLine));
        // Without a restriction nothing mentions a UDID in any case: no field, no script and no
        // hash attribute.
        QVERIFY(!page.contains(u"udid"_qs, Qt::CaseInsensitive));
        QVERIFY(!page.contains(u"id=\"devices\""_qs));
        return;
    }
    // The note shows the number of listed devices.
    QVERIFY(page.contains(u"仅限已登记的设备安装（共 %1 台）"_qs.arg(udids.size())));
    QCOMPARE(page.contains(devModeLine), development.toBool());
    // The hashes, and never a UDID, in whatever case.
    const QRegularExpressionMatch attribute =
        QRegularExpression(u"data-udid-hashes=\"([^\"]*)\""_qs).match(page);
    QVERIFY(attribute.hasMatch());
    // The hashes attribute holds the hashes in list order, separated by single spaces.
    QCOMPARE(attribute.captured(1).split(u' '), hashesOf(udids));
    // No raw UDID may appear anywhere in the page, whatever its case.
    for (const QString &udid : std::as_const(udids))
        QVERIFY2(!page.contains(udid, Qt::CaseInsensitive), qPrintable(udid));
    // A field with its label, a live answer, and the page's own hash in the set.
    QVERIFY(page.contains(u"<label for=\"udid\">"_qs));
    QVERIFY(page.contains(u"aria-live=\"polite\""_qs));
    QVERIFY(page.contains(u"<script src=\"udid.js\"></script>"_qs));
    // The script the page loads is placed flat in the page-set folder.
    QVERIFY(QFileInfo(outcome.pageSet->folder + QStringLiteral("/udid.js")).isFile());
}
