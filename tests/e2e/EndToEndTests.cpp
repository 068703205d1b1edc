// The publishing road on loopback: queue, run, page sets in the bucket, stop, clean-up, choices.
#include "TestEndToEnd.h"

#include "CrushedPng.h"
#include "PackageFixture.h"
#include "PlistStrings.h"
#include "QrDecode.h"
#include "TestPaths.h"
#include "TestStack.h"

#include "WindowLogic.h"
#include "protocol/PageSetContract.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

// A run on a sanitizer build of a busy machine may take a while; nothing here measures speed.
constexpr int kRunTimeoutMs = 300000;

using Hud = std::pair<int, QString>;
using RunState = PublishRun::RunState;

// Turns each recorded hud emission into a pair of its first two arguments: the kind as an int and
// the text.
QList<Hud> hudsOf(const QSignalSpy &spy)
{
    QList<Hud> huds;
    for (const QList<QVariant> &arguments : spy)
        huds.append({arguments.at(0).toInt(), arguments.at(1).toString()});
    return huds;
}

QString lastText(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QStringLiteral("<none>") : spy.last().at(0).toString();
}

// Returns an empty array when the file cannot be opened.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList namesOf(const QList<QueueEntry> &queue)
{
    QStringList names;
    for (const QueueEntry &entry : queue)
        names.append(entry.fileName);
    return names;
}

// A form upload straight to the bucket, as another publisher's: the HTTP status.
int putObject(DevBucketProcess &bucket, const QString &key, const QByteArray &bytes)
{
    // Builds a put policy of its own for the bucket, valid for an hour, with insertOnly set. The
    // upload does not go through the client under test.
    QiniuPutPolicy policy;
    policy.scope = bucket.bucket();
    policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
    policy.insertOnly = true;
    // The form is created on the heap and later given the reply as parent, so deleting the reply
    // also frees the form.
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    const auto field = [form](const QByteArray &name, const QByteArray &value,
                              const QByteArray &fileName = {}) {
        QHttpPart part;
        QByteArray disposition = "form-data; name=\"" + name + '"';
        if (!fileName.isEmpty())
            disposition += "; filename=\"" + fileName + '"';
        part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
        part.setBody(value);
        form->append(part);
    };
    // The token, key and file fields are appended in this order. Only the file field carries a
    // filename.
    field("token", bucket.uploadToken(policy).toUtf8());
    field("key", key.toUtf8());
    field("file", bytes, "file");
    QNetworkAccessManager network;
    QNetworkReply *reply = network.post(QNetworkRequest(QUrl(bucket.baseUrl() + u'/')), form);
    form->setParent(reply);
    // Spins the event loop for up to 30 s. After an abort there is no status attribute, so toInt()
    // returns 0, which differs from the 200 callers expect.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 30000))
        reply->abort();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

// Lists page-set folders by their "-plumex-" name pattern. QDir::Hidden also includes dot-named
// folders.
QStringList pageSetFoldersIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*-plumex-*")}, QDir::Dirs | QDir::Hidden);
}

// The manifest address as the page's script reads it from its attribute.
QString manifestAttribute(const QString &page)
{
    // Takes the first data-manifest attribute and turns "&amp;" back into "&", as the page's
    // script sees it. No other entity is decoded. With no match, the result is empty.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("data-manifest=\"([^\"]*)\"")).match(page);
    QString value = match.captured(1);
    return value.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

// Lists the template's asset files from Qt resources under ":/<template>/index_files".
QStringList templateAssets(const QString &templateName)
{
    return QDir(QStringLiteral(":/") + templateName + QStringLiteral("/index_files"))
        .entryList(QDir::Files);
}

// Prefixes each name with the stamp and a slash, then sorts the list, so it compares in sorted
// order with the bucket's listing.
QStringList keysOf(const QString &stamp, QStringList names)
{
    for (QString &name : names)
        name = stamp + u'/' + name;
    names.sort();
    return names;
}

} // namespace

TestEndToEnd::TestEndToEnd() = default;

TestEndToEnd::~TestEndToEnd() = default;

// All tests share one temporary root and one started stack. zbarimg must be on the PATH before
// anything runs.
void TestEndToEnd::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
             "zbarimg (zbar-tools) decodes the QR codes independently");
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_stack = std::make_unique<TestStack>();
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
}

// Clears the user-scoped Plumex settings before each test, so no remembered choice from an earlier
// test leaks in. The bucket's admin state is also reset each time.
void TestEndToEnd::init()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                       QStringLiteral("plumex"));
    settings.clear();
    settings.sync();
    QVERIFY(m_stack->bucket().resetAdmin());
}

// Runs after every test, so failed tests keep their logs.
void TestEndToEnd::cleanup()
{
    m_stack->keepLogsIfFailed();
}

void TestEndToEnd::cleanupTestCase()
{
    m_stack.reset();
}

// Creates folders f1, f2 and so on under the root. The counter is never reset, so each call gets a
// fresh folder for the whole run.
QString TestEndToEnd::newFolder()
{
    const QString path = m_root->filePath(QStringLiteral("f%1").arg(++m_folders));
    QDir().mkpath(path);
    return path;
}

// Each logic gets its own fresh destination folder, so page-set folders of different tests never
// mix.
std::unique_ptr<WindowLogic> TestEndToEnd::newWindowLogic()
{
    auto logic = std::make_unique<WindowLogic>(m_stack->client());
    logic->choices.setDestinationFolder(newFolder());
    return logic;
}

// Waits until the clock is past the newest stamp found in any bucket key, for up to 60 s. Keys
// with no stamp count as 0. This keeps the stamps that earlier tests left ahead of the clock from
// affecting the comparisons that follow.
void TestEndToEnd::waitUntilClockPassesStampsInBucket()
{
    const auto latestStamp = [this] {
        qint64 latest = 0;
        for (const QString &key : m_stack->bucket().listKeys(QString()))
            latest = qMax(latest, PageSetContract::stampOfKey(key).value_or(0));
        return latest;
    };
    const qint64 latest = latestStamp();
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > latest, 60000);
}

// pressStart must switch to FetchingSettings at once, before any event is processed. The test then
// waits for Idle or Failed, and the caller checks which one it got.
void TestEndToEnd::runToEnd(WindowLogic &logic)
{
    logic.presenter.pressStart();
    QCOMPARE(logic.run.runState(), RunState::FetchingSettings);
    QTRY_VERIFY_WITH_TIMEOUT(logic.run.runState() == RunState::Idle ||
                                 logic.run.runState() == RunState::Failed,
                             kRunTimeoutMs);
}

// Builds an IPA from the fixture's basic info for "Demo", with the given display name and bundle
// identifier and a crushed 120x120 green icon.
QString TestEndToEnd::makeIpa(const QString &fileName, const QString &displayName,
                              const QString &bundleId)
{
    PackageFixture fixture(newFolder());
    PackageFixture::App app;
    QVariantMap info = PackageFixture::basicInfo(QStringLiteral("Demo"));
    info.insert(QStringLiteral("CFBundleDisplayName"), displayName);
    info.insert(QStringLiteral("CFBundleIdentifier"), bundleId);
    app.info = info;
    QImage icon(120, 120, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    app.files.insert(QStringLiteral("AppIcon60x60@2x.png"), CrushedPng::make(icon));
    return fixture.makeIpa(fileName, app);
}

// Only whole 4-byte words are filled with random data. For 101 bytes, 25 words cover 100 bytes. An
// empty path means the file was not fully written.
QString TestEndToEnd::makeApk(const QString &fileName, qsizetype bytes)
{
    QByteArray content(bytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), bytes / 4);
    const QString path = newFolder() + u'/' + fileName;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != bytes)
        return {};
    return path;
}

void TestEndToEnd::apkBeforeIpaPublishInOrder()
{
    QVERIFY(m_stack->storeMachineConfig());
    const QString apk = makeApk(QStringLiteral("demo.apk"), 300000);
    // A display name with "&", "<" and ">" checks that the page escapes it and that the plists
    // carry it unchanged.
    const QString ipa =
        makeIpa(QStringLiteral("Demo App.ipa"), QStringLiteral("A&B <x>"), u"com.example.a&b"_qs);
    QVERIFY(!apk.isEmpty() && !ipa.isEmpty());

    const auto logic = newWindowLogic();
    const QString destination = logic->choices.destinationFolder();
    QSignalSpy hud(&logic->presenter, &RunPresenter::hud);
    QSignalSpy status(&logic->presenter, &RunPresenter::statusText);
    QSignalSpy title(&logic->presenter, &RunPresenter::startButtonTitle);
    QSignalSpy window(&logic->presenter, &RunPresenter::windowTitle);
    QSignalSpy clipboard(&logic->presenter, &RunPresenter::clipboardText);
    logic->presenter.addPackages({apk, ipa});
    runToEnd(*logic);

    // Both published, the .apk first; the queue is empty and the run is over.
    QCOMPARE(logic->run.runState(), RunState::Idle);
    QVERIFY(logic->run.queue().isEmpty());
    const QList<PublishedRecord> published = logic->run.publishedList();
    QCOMPARE(published.size(), 2);
    const QString http = m_stack->bucket().downloadBase();
    // A published address is the download base, a 10-digit stamp and "/i.html".
    const QRegularExpression address(QRegularExpression::escape(http) +
                                     QStringLiteral("(\\d{10})/i\\.html"));
    const QRegularExpressionMatch first = address.match(published.at(0).appAddress);
    const QRegularExpressionMatch second = address.match(published.at(1).appAddress);
    QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(published.at(0).appAddress));
    const QString apkStamp = first.captured(1);
    const QString ipaStamp = second.captured(1);
    // Both stamps have 10 digits, so comparing them as strings orders them numerically: the .apk
    // went first.
    QVERIFY(apkStamp < ipaStamp);
    QCOMPARE(published.at(0).appName, u"demo"_qs);
    QCOMPARE(published.at(1).appName, u"A&B <x>"_qs);
    // The last hud has kind 3 and the text "upload complete". No hud of kind 2 appeared, which is
    // the kind the failure tests look for.
    QCOMPARE(hudsOf(hud).last(), (Hud{3, u"上传完毕"_qs}));
    for (const Hud &shown : hudsOf(hud))
        QVERIFY2(shown.first != 2, qPrintable(shown.second));
    QCOMPARE(lastText(status), u"上传完毕"_qs);
    QCOMPARE(lastText(title), u"开始上传"_qs);
    QCOMPARE(lastText(window), u"Plumex v"_qs + QStringLiteral(PLUMEX_VERSION));
    // After a successful run, no page-set folder is left in the destination.
    QVERIFY(pageSetFoldersIn(destination).isEmpty());
    // The clean-up box was not ticked: no clean-up reached the bucket.
    QCOMPARE(m_stack->bucket().requestCount(u"list"_qs), 0);

    // copyAll writes each record as its name, a newline, its address and a blank line.
    logic->presenter.copyAll();
    QCOMPARE(lastText(clipboard), u"demo\n"_qs + published.at(0).appAddress + u"\n\nA&B <x>\n"_qs +
                                      published.at(1).appAddress + u"\n\n"_qs);

    // The objects: one page set per package under its own time stamp.
    const QStringList assets = templateAssets(u"templates/light-card"_qs);
    // Each page set holds the template assets, i.html and three icons. The .apk keeps its own file
    // name, while the .ipa is stored as app520.ipa next to manifest.plist.
    QStringList common =
        assets + QStringList{u"i.html"_qs, u"icon512.png"_qs, u"icon57.png"_qs, u"icon275.png"_qs};
    QCOMPARE(m_stack->bucket().listKeys(apkStamp + u'/'),
             keysOf(apkStamp, common + QStringList{u"demo.apk"_qs}));
    QCOMPARE(m_stack->bucket().listKeys(ipaStamp + u'/'),
             keysOf(ipaStamp, common + QStringList{u"app520.ipa"_qs, u"manifest.plist"_qs}));
    QCOMPARE(DevBucketProcess::fetch(http + apkStamp + u"/demo.apk"_qs), readBytes(apk));
    QCOMPARE(DevBucketProcess::fetch(http + ipaStamp + u"/app520.ipa"_qs), readBytes(ipa));

    // The Android page links its package.
    const QString apkPage =
        QString::fromUtf8(DevBucketProcess::fetch(published.at(0).appAddress).value_or(""));
    QVERIFY(apkPage.contains(u"安卓"_qs));
    QVERIFY(apkPage.contains(http + apkStamp + u"/demo.apk"_qs));

    // The iOS page shows the name as text and links the install service, which answers with a
    // manifest made of exactly the package's values.
    const QString ipaPage =
        QString::fromUtf8(DevBucketProcess::fetch(published.at(1).appAddress).value_or(""));
    // The name appears HTML-escaped, and the raw "<x>" appears nowhere in the page.
    QVERIFY(ipaPage.contains(u"A&amp;B &lt;x&gt;"_qs));
    QVERIFY(!ipaPage.contains(u"<x>"_qs));
    // The page's manifest link must lead to the stack server's install.php. That service must
    // answer with a plist holding the name, the identifier and the package address.
    const QString install = manifestAttribute(ipaPage);
    QVERIFY2(install.startsWith(m_stack->server().httpUrl() + u"/plist/install.php?"_qs),
             qPrintable(install));
    const QString ipaBase = http + ipaStamp;
    const auto served = plistStrings(DevBucketProcess::fetch(install).value_or(""));
    QVERIFY(served);
    QVERIFY(served->contains(u"A&B <x>"_qs));
    QVERIFY(served->contains(u"com.example.a&b"_qs));
    QVERIFY(served->contains(ipaBase + u"/app520.ipa"_qs));

    // The page set's own manifest, read back from the bucket.
    const auto manifest =
        plistStrings(DevBucketProcess::fetch(ipaBase + u"/manifest.plist"_qs).value_or(""));
    QVERIFY(manifest);
    QVERIFY(manifest->contains(u"A&B <x>"_qs));
    QVERIFY(manifest->contains(u"com.example.a&b"_qs));
    QVERIFY(manifest->contains(u"1.2.3"_qs));
    QVERIFY(manifest->contains(ipaBase + u"/app520.ipa"_qs));

    // The app's own (crushed) icon, and the QR code of the page address.
    const QImage icon =
        QImage::fromData(DevBucketProcess::fetch(ipaBase + u"/icon512.png"_qs).value_or(""));
    // The 120 px green icon is scaled to 512 px, and its centre pixel is still green.
    QCOMPARE(icon.size(), QSize(512, 512));
    QCOMPARE(icon.pixelColor(256, 256), QColor(Qt::green));
    const QByteArray code = DevBucketProcess::fetch(ipaBase + u"/icon275.png"_qs).value_or("");
    QCOMPARE(QImage::fromData(code).size(), QSize(275, 275));
    // zbarimg reads the 275 px QR code independently, and it must decode to exactly the page
    // address.
    QCOMPARE(QString::fromUtf8(zbarDecode(QImage::fromData(code))), published.at(1).appAddress);
}

// With qiniu_https_url set, the manifest link and the manifest's own addresses use that domain,
// while the page address, its QR code and the download base stay on http.
void TestEndToEnd::httpsDomainServesManifestPageStaysOnHttp()
{
    const QString https = QStringLiteral("https://secure.example.com/");
    QVERIFY(m_stack->storeMachineConfig({{QStringLiteral("qiniu_https_url"), https}}));
    const QString ipa =
        makeIpa(QStringLiteral("app.ipa"), QStringLiteral("Secure"), u"com.example.secure"_qs);
    const auto logic = newWindowLogic();
    logic->presenter.addPackages({ipa});
    runToEnd(*logic);
    QCOMPARE(logic->run.runState(), RunState::Idle);
    QCOMPARE(logic->run.publishedList().size(), 1);

    const QString address = logic->run.publishedList().constFirst().appAddress;
    const QString http = m_stack->bucket().downloadBase();
    QVERIFY2(address.startsWith(http), qPrintable(address));
    // The stamp is the first path segment after the download base.
    const QString stamp = address.mid(http.size()).section(u'/', 0, 0);
    const QString page = QString::fromUtf8(DevBucketProcess::fetch(address).value_or(""));
    QCOMPARE(manifestAttribute(page), https + stamp + u"/manifest.plist"_qs);
    QVERIFY(page.contains(address));
    const auto manifest =
        plistStrings(DevBucketProcess::fetch(http + stamp + u"/manifest.plist"_qs).value_or(""));
    QVERIFY(manifest);
    QVERIFY(manifest->contains(https + stamp + u"/app520.ipa"_qs));
    QVERIFY(manifest->contains(https + stamp + u"/icon512.png"_qs));
    const QByteArray code = DevBucketProcess::fetch(http + stamp + u"/icon275.png"_qs).value_or("");
    QCOMPARE(QString::fromUtf8(zbarDecode(QImage::fromData(code))), address);
}

void TestEndToEnd::stopMidUploadKeepsQueueAndSweeps()
{
    QVERIFY(m_stack->storeMachineConfig());
    const QString big = makeApk(QStringLiteral("big.apk"), 6 * 1024 * 1024);
    const QString small = makeApk(QStringLiteral("small.apk"), 1000);
    const auto logic = newWindowLogic();
    const QString destination = logic->choices.destinationFolder();
    // Left behind by an earlier run.
    QVERIFY(QDir().mkpath(destination + QStringLiteral("/-plumex-1600000000/inner")));
    // Slow enough that the stop comes while the package is on its way.
    QVERIFY(m_stack->bucket().setShaping(0, 1000));

    QSignalSpy hud(&logic->presenter, &RunPresenter::hud);
    QSignalSpy percent(&logic->presenter, &RunPresenter::percentText);
    QSignalSpy title(&logic->presenter, &RunPresenter::startButtonTitle);
    logic->presenter.addPackages({big, small});
    logic->presenter.pressStart();
    // A non-empty percent text shows that the upload is under way. The bucket's slow shaping keeps
    // it there while the test stops the run.
    QTRY_VERIFY_WITH_TIMEOUT(!percent.isEmpty() && !lastText(percent).isEmpty(), kRunTimeoutMs);
    QCOMPARE(logic->run.runState(), RunState::Publishing);
    // Two folders exist at this point: the one left by an earlier run and the current run's page
    // set.
    QCOMPARE(pageSetFoldersIn(destination).size(), 2);

    // Pressing start a second time stops the run. The state becomes Idle immediately, without
    // waiting for the upload.
    logic->presenter.pressStart();
    QCOMPARE(logic->run.runState(), RunState::Idle);
    QVERIFY(!logic->run.isPackageInProgress());
    QVERIFY(!logic->run.isRunActive());
    QVERIFY(logic->run.isStopRequested());
    QCOMPARE(lastText(title), u"开始上传"_qs);
    // Both packages stay queued in their original order, and nothing counts as published.
    QCOMPARE(namesOf(logic->run.queue()), (QStringList{u"big.apk"_qs, u"small.apk"_qs}));
    QVERIFY(logic->run.publishedList().isEmpty());
    // Both the current page set and the earlier run's leftover folder are gone.
    QCOMPARE(pageSetFoldersIn(destination), QStringList());
    // The abandoned uploads report their failure.
    QTRY_VERIFY_WITH_TIMEOUT(hudsOf(hud).contains(Hud{2, u"网络异常或您已取消"_qs}), kRunTimeoutMs);
    QCOMPARE(lastText(percent), QString());
    QCOMPARE(logic->run.runState(), RunState::Idle);
    // The bucket outlives this test, so its shaping is set back before the test ends.
    QVERIFY(m_stack->bucket().setShaping(0, 0));
}

void TestEndToEnd::rejectedTokenShowsNetworkError()
{
    // The service signs the token with the stored secret key, which the bucket does not know.
    QVERIFY(m_stack->storeMachineConfig(
        {{QStringLiteral("qiniu_secret_key"), QStringLiteral("not-the-bucket-secret")}}));
    const QString apk = makeApk(QStringLiteral("refused.apk"), 5000);
    const auto logic = newWindowLogic();
    const QString destination = logic->choices.destinationFolder();
    QSignalSpy hud(&logic->presenter, &RunPresenter::hud);
    QSignalSpy failed(&logic->run, &PublishRun::failed);
    logic->presenter.addPackages({apk});
    runToEnd(*logic);

    // A rejected upload leaves the run in Failed with one failed signal for refused.apk. The
    // package stays in progress and queued, and no key for it reaches the bucket.
    QCOMPARE(logic->run.runState(), RunState::Failed);
    QVERIFY(hudsOf(hud).contains(Hud{2, u"网络异常或您已取消"_qs}));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.last().at(0).value<PublishEvent::Failed>().entry.fileName, u"refused.apk"_qs);
    QVERIFY(logic->run.isPackageInProgress());
    QCOMPARE(namesOf(logic->run.queue()), QStringList{u"refused.apk"_qs});
    QVERIFY(logic->run.publishedList().isEmpty());
    QVERIFY(m_stack->bucket().listKeys(QString()).filter(u"refused.apk"_qs).isEmpty());

    // The user stops: the page set goes, the package stays.
    logic->presenter.pressStart();
    // The stop after the failure is handled at once: the page-set folder goes and the package
    // stays in the queue.
    QCOMPARE(logic->run.runState(), RunState::Idle);
    QVERIFY(pageSetFoldersIn(destination).isEmpty());
    QCOMPARE(logic->run.queue().size(), 1);
}

// boxState 1 ticks the clean-up box. isCloseDelete is the service's switch as a string, where "1"
// turns clean-up off. sent says whether the bucket should see a list request.
void TestEndToEnd::cleanUpRequestOnlyWhenTickedAndAllowed_data()
{
    QTest::addColumn<int>("boxState");
    QTest::addColumn<QString>("isCloseDelete");
    QTest::addColumn<bool>("sent");
    QTest::newRow("ticked, allowed") << 1 << u"0"_qs << true;
    QTest::newRow("not ticked") << 0 << u"0"_qs << false;
    QTest::newRow("ticked, switched off by the service") << 1 << u"1"_qs << false;
}

void TestEndToEnd::cleanUpRequestOnlyWhenTickedAndAllowed()
{
    QFETCH(int, boxState);
    QFETCH(QString, isCloseDelete);
    QFETCH(bool, sent);
    QVERIFY(m_stack->storeMachineConfig());
    // Sets the service's switch and then resets the bucket's admin state right before the run, so
    // the list count below starts with this run.
    QVERIFY(m_stack->setCloseDelete(isCloseDelete));
    QVERIFY(m_stack->bucket().resetAdmin());

    const auto logic = newWindowLogic();
    logic->choices.setCleanUpTicked(boxState == 1);
    QSignalSpy hud(&logic->presenter, &RunPresenter::hud);
    QSignalSpy box(&logic->presenter, &RunPresenter::cleanUpBoxVisible);
    logic->presenter.addPackages({makeApk(QStringLiteral("clean.apk"), 2000)});
    runToEnd(*logic);
    QCOMPARE(logic->run.runState(), RunState::Idle);
    QCOMPARE(logic->run.publishedList().size(), 1);

    // The service's switch came with the settings; the box follows it.
    logic->presenter.setStorageSettings(logic->presenter.storageSettings());
    QCOMPARE(box.last().at(0).toBool(), isCloseDelete != u"1"_qs);
    // The clean-up request runs alongside the run, so it is waited for rather than counted at
    // once.
    if (sent) {
        // The request is not waited for: it reaches the bucket alongside the run.
        QTRY_COMPARE_WITH_TIMEOUT(m_stack->bucket().requestCount(u"list"_qs), 1, kRunTimeoutMs);
    } else {
        // It would have been sent when the run was armed, before the package was taken.
        QCOMPARE(m_stack->bucket().requestCount(u"list"_qs), 0);
    }
    // A clean-up failure hud ("cleanup failed") must not appear in any of the three cases.
    QVERIFY(!hudsOf(hud).contains(Hud{2, u"清理空间失败"_qs}));
    // Sets the service's switch back to "0" for the tests that follow.
    QVERIFY(m_stack->setCloseDelete(u"0"_qs));
}

void TestEndToEnd::rememberedChoicesSurviveRestart()
{
    QVERIFY(m_stack->storeMachineConfig());
    {
        // The first logic is destroyed at the end of the block. Only what it stored in settings
        // survives to the second logic.
        const auto first = newWindowLogic();
        first->choices.chooseRegion(3);
        first->choices.chooseTemplate(1);
    }
    // A restart: a new logic, loaded from the remembered choices alone.
    const auto second = newWindowLogic();
    QCOMPARE(second->choices.regionIndex(), 3);
    // Region 3 is "North America", and its host points at the local bucket's port.
    const HostModel host = second->choices.runSettings(second->presenter.storageSettings()).region;
    QCOMPARE(host.name, u"北美"_qs);
    QCOMPARE(host.host, u"127.0.0.1:"_qs + QString::number(m_stack->bucket().port()));
    QCOMPARE(second->choices.templateIndex(), 1);
    // Template 1 is "dark".
    QCOMPARE(second->choices.runSettings(second->presenter.storageSettings()).pageTemplate.fileName,
             u"dark"_qs);

    // The run builds its page from the remembered template.
    second->presenter.addPackages({makeApk(QStringLiteral("choice.apk"), 2000)});
    runToEnd(*second);
    QCOMPARE(second->run.runState(), RunState::Idle);
    QCOMPARE(second->run.publishedList().size(), 1);
    const QString address = second->run.publishedList().constFirst().appAddress;
    // Removing "/i.html" leaves the page set's base address.
    const QString base = address.chopped(QStringLiteral("/i.html").size());
    for (const QString &asset : templateAssets(u"templates/dark"_qs)) {
        QCOMPARE(DevBucketProcess::fetch(base + u'/' + asset),
                 readBytes(u":/templates/dark/index_files/"_qs + asset));
    }
    // The two templates' stylesheets differ, so the loop above would notice the wrong template.
    QVERIFY(readBytes(u":/templates/dark/index_files/style.css"_qs) !=
            readBytes(u":/templates/light-card/index_files/style.css"_qs));
}

// Two CI jobs on one machine and one bucket, each with its own app.apk, while a third publisher
// already holds the next seconds' addresses: nobody's objects are replaced, and each job's page
// serves its own package under an address of its own.
void TestEndToEnd::sameSecondPublishersNeverShareAnAddress()
{
    QVERIFY(m_stack->storeMachineConfig());
    // The first job publishes with the package's own label, which must survive a rebuild.
    const QByteArray mine =
        readBytes(plumexSourceDir() + QStringLiteral("/tests/fixtures/apk/label-default.apk"));
    QVERIFY(!mine.isEmpty());
    // The second job's package is 300000 bytes of 'b', different from the first job's.
    const QByteArray yours = QByteArray(300000, 'b');
    const QByteArray theirs = QByteArrayLiteral("someone else's package");
    const QString folderA = newFolder();
    const QString folderB = newFolder();
    QString apkA = folderA + QStringLiteral("/app.apk");
    QString apkB = folderB + QStringLiteral("/app.apk");
    for (const auto &[path, bytes] : {std::pair{apkA, mine}, std::pair{apkB, yours}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }

    // Once the clock has passed every stamp in the bucket, the next three seconds' stamps are
    // taken by the third publisher's app.apk and i.html. Each upload must get status 200.
    waitUntilClockPassesStampsInBucket();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList taken;
    for (qint64 stamp = now + 1; stamp <= now + 3; ++stamp) {
        const QString prefix = QString::number(stamp) + u'/';
        QCOMPARE(putObject(m_stack->bucket(), prefix + QStringLiteral("app.apk"), theirs), 200);
        QCOMPARE(putObject(m_stack->bucket(), prefix + QStringLiteral("i.html"), theirs), 200);
        taken.append(QString::number(stamp));
    }

    // Both jobs write their page sets into the same folder, as two jobs of one user would.
    const auto first = newWindowLogic();
    first->choices.setAndroidDetails(true, false);
    const auto second = newWindowLogic();
    // The second job shares the first job's destination folder.
    second->choices.setDestinationFolder(first->choices.destinationFolder());
    first->presenter.addPackages({apkA});
    second->presenter.addPackages({apkB});
    // Both runs are started before either is waited for, so they overlap.
    first->presenter.pressStart();
    second->presenter.pressStart();
    for (WindowLogic *logic : {first.get(), second.get()}) {
        QTRY_VERIFY_WITH_TIMEOUT(logic->run.runState() == RunState::Idle ||
                                     logic->run.runState() == RunState::Failed,
                                 kRunTimeoutMs);
        QCOMPARE(logic->run.runState(), RunState::Idle);
        QCOMPARE(logic->run.publishedList().size(), 1);
    }

    const QString addressA = first->run.publishedList().constFirst().appAddress;
    const QString addressB = second->run.publishedList().constFirst().appAddress;
    // The two addresses must differ, and neither may reuse a stamp from taken.
    QVERIFY2(addressA != addressB, qPrintable(addressA));
    QCOMPARE(first->run.publishedList().constFirst().appName, u"Plumex Demo"_qs);
    QVERIFY(DevBucketProcess::fetch(addressA).value_or(QByteArray()).contains("Plumex Demo"));
    for (const auto &[address, bytes] : {std::pair{addressA, mine}, std::pair{addressB, yours}}) {
        const QString base = address.chopped(QStringLiteral("/i.html").size());
        QVERIFY2(!taken.contains(base.section(u'/', -1)), qPrintable(address));
        QCOMPARE(DevBucketProcess::fetch(base + QStringLiteral("/app.apk")),
                 std::optional<QByteArray>(bytes));
        QVERIFY(DevBucketProcess::fetch(address).value_or(QByteArray()).contains("app.apk"));
    }
    // The third publisher's packages still serve their original bytes.
    for (const QString &stamp : std::as_const(taken)) {
        QCOMPARE(DevBucketProcess::fetch(m_stack->bucket().downloadBase() + stamp +
                                         QStringLiteral("/app.apk")),
                 std::optional<QByteArray>(theirs));
    }
    QVERIFY(pageSetFoldersIn(first->choices.destinationFolder()).isEmpty());
}

// A batch is published package after package, each under the next stamp the run has not used:
// distinct, in queue order, and never further ahead of the clock than the packages taken.
void TestEndToEnd::batchTakesDistinctStampsInOrder()
{
    QVERIFY(m_stack->storeMachineConfig());
    QStringList packages;
    // The five packages are 100 to 104 bytes long.
    for (int i = 0; i < 5; ++i)
        packages.append(makeApk(QStringLiteral("tiny%1.apk").arg(i), 100 + i));
    waitUntilClockPassesStampsInBucket();
    const auto logic = newWindowLogic();
    logic->presenter.addPackages(packages);
    // before and after bracket the run, so the stamps can be checked against the clock.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    runToEnd(*logic);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(logic->run.runState(), RunState::Idle);
    const QList<PublishedRecord> published = logic->run.publishedList();
    QCOMPARE(published.size(), packages.size());
    const QString http = m_stack->bucket().downloadBase();
    QList<qint64> stamps;
    for (const PublishedRecord &record : published) {
        const QString stamp = record.appAddress.mid(http.size()).section(u'/', 0, 0);
        QVERIFY2(PageSetContract::isStamp(stamp), qPrintable(record.appAddress));
        stamps.append(stamp.toLongLong());
    }
    for (qsizetype i = 1; i < stamps.size(); ++i)
        QVERIFY2(stamps.at(i - 1) < stamps.at(i), qPrintable(QString::number(stamps.at(i))));
    QVERIFY(stamps.constFirst() >= before);
    // Each package may move the stamp one second ahead. With 5 packages and after = 1000, the last
    // stamp may be at most 1004.
    QVERIFY(stamps.constLast() <= after + stamps.size() - 1);
    // Each package under its own stamp, in the order they were queued.
    for (qsizetype i = 0; i < stamps.size(); ++i) {
        // The package at queue position i is under the i-th stamp.
        QCOMPARE(DevBucketProcess::fetch(http + QString::number(stamps.at(i)) +
                                         QStringLiteral("/tiny%1.apk").arg(i)),
                 std::optional<QByteArray>(readBytes(packages.at(i))));
    }

    // The next run, as the next CLI call would make it, starts after the batch's stamps (which
    // may lie ahead of the clock) instead of colliding with them.
    const auto next = newWindowLogic();
    // The next run must choose a stamp after the batch's last one. It must also never warn that it
    // had to take another address.
    QSignalSpy warnings(&next->run, &PublishRun::warning);
    next->presenter.addPackages({makeApk(QStringLiteral("next.apk"), 99)});
    runToEnd(*next);
    QCOMPARE(next->run.runState(), RunState::Idle);
    QCOMPARE(next->run.publishedList().size(), 1);
    const QString nextStamp =
        next->run.publishedList().constFirst().appAddress.mid(http.size()).section(u'/', 0, 0);
    QVERIFY2(nextStamp.toLongLong() > stamps.constLast(), qPrintable(nextStamp));
    for (const QList<QVariant> &arguments : std::as_const(warnings)) {
        const auto warning = arguments.at(0).value<PublishEvent::Warning>();
        QVERIFY2(warning.kind != PublishEvent::Warning::Kind::AddressRetaken,
                 qPrintable(warning.text));
    }
}
