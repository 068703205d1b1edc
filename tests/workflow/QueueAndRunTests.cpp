// The queue, the link actions and the publish run's states that need no service.
#include "TestWorkflow.h"

#include "PackageFixture.h"

#include "WindowLogic.h"
#include "protocol/RsaKey.h"
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "workflow/PageSetFolders.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

// Alert text that intake raises once for each dropped path it refuses; the data rows count these
// alerts and the typed-events test rewords it.
const QString kWrongKind = QStringLiteral("仅支持ipa或apk文件");

using Hud = std::pair<int, QString>;

// Turns each captured hud signal into a (level, text) pair so that whole sequences can be compared
// in one QCOMPARE. A spy with nothing captured gives an empty list.
QList<Hud> hudsOf(const QSignalSpy &spy)
{
    QList<Hud> huds;
    for (const QList<QVariant> &arguments : spy)
        huds.append({arguments.at(0).toInt(), arguments.at(1).toString()});
    return huds;
}

// The queue reduced to its file names in queue order, so an expected queue can be written as a
// plain QStringList.
QStringList namesOf(const QList<QueueEntry> &queue)
{
    QStringList names;
    for (const QueueEntry &entry : queue)
        names.append(entry.fileName);
    return names;
}

QString lastText(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QStringLiteral("<none>") : spy.last().at(0).toString();
}

// Creates or truncates the file. If the open fails, QVERIFY records the failure and returns from
// this helper only, not from the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Everything that could reach a network points at a closed port of this machine.
DeploymentSettings closedDeployment()
{
    // Generated once and shared by every call, because a 1024-bit RSA key is slow to make for each
    // test. If generation gives nothing, both key fields keep their defaults.
    static const std::optional<RsaPrivateKey> key = RsaPrivateKey::generate(1024);
    DeploymentSettings settings;
    settings.filePath = QStringLiteral("(test)");
    // Port 1 on the loopback address has nothing listening, so every request is refused quickly
    // and no outside service is reached.
    settings.serviceBaseUrl = QStringLiteral("http://127.0.0.1:1/api");
    if (key) {
        settings.servicePublicKey = key->publicKey().toSpkiPem();
        settings.replyPrivateKey = key->toPkcs1Pem();
    }
    settings.installServiceBaseUrl = QStringLiteral("https://install.example.com");
    settings.installSignSuffix = QStringLiteral("k3y!");
    // Both upload hosts also point at the closed port, so uploads fail, which the upload-failure
    // tests rely on.
    settings.uploadHost = QStringLiteral("127.0.0.1:1");
    settings.uploadBackupHost = QStringLiteral("127.0.0.1:1");
    return settings;
}

} // namespace

// Runs once before all the tests. The temporary root holds every folder that newFolder hands out
// and is removed when the object is destroyed.
void TestWorkflow::initTestCase()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // The remembered choices land in this run's own folder, never in the user's.
    const QString settingsFile = QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                           QStringLiteral("Plumex"), QStringLiteral("plumex"))
                                     .fileName();
    // Aborts the whole run, printing the settings path, unless the settings file lies under the
    // home folder, HOME agrees with QDir::homePath, and home itself lies in the temporary area.
    // Without this check, init's clear() could wipe real settings.
    QVERIFY2(settingsFile.startsWith(QDir::homePath() + u'/') &&
                 qEnvironmentVariable("HOME") == QDir::homePath() &&
                 QDir::homePath().startsWith(QDir::tempPath()),
             qPrintable(settingsFile));
}

void TestWorkflow::init()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                       QStringLiteral("plumex"));
    // Runs before every test. Clearing and syncing here means remembered choices left by one test
    // are never seen by the next.
    settings.clear();
    settings.sync();
    // A fresh client for each test, so a request still pending from an earlier test cannot deliver
    // its result into this one.
    m_service = std::make_unique<ServiceClient>(closedDeployment());
    m_storage = StorageSettings{};
    m_storage.baseUrl = QStringLiteral("http://dl.example.com/");
    // The base URL ends in a slash and uses http. Those are the two conditions the download-base
    // rows in TransferRateTests show are needed for a usable base.
    m_storage.uploadToken = QStringLiteral("not-a-token");
}

QString TestWorkflow::newFolder()
{
    // The counter only grows, giving f1, f2, … under the root, so two calls in one test never
    // share a folder. mkpath also succeeds when the folder already exists.
    const QString path = m_root->filePath(QStringLiteral("f%1").arg(++m_folders));
    QDir().mkpath(path);
    return path;
}

void TestWorkflow::intakeFiltersByExactExtension_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("accepted");
    QTest::addColumn<int>("alerts");

    // One alert for notes.txt. The accepted names keep their drop order.
    QTest::newRow("ipa, txt, apk")
        << QStringList{u"/d/a.ipa"_qs, u"/d/notes.txt"_qs, u"/d/b.apk"_qs}
        << QStringList{u"a.ipa"_qs, u"b.apk"_qs} << 1;
    // Extension matching is case-sensitive: "IPA" and "Apk" are both refused, which gives two
    // alerts.
    QTest::newRow("upper-case extensions")
        << QStringList{u"/d/A.IPA"_qs, u"/d/B.Apk"_qs} << QStringList{} << 2;
    QTest::newRow("no dot") << QStringList{u"/d/README"_qs} << QStringList{} << 1;
    // Only the last path component is judged, so a folder called "v1.ipa" does not make "app"
    // acceptable.
    QTest::newRow("dot only in a folder name")
        << QStringList{u"/d/v1.ipa/app"_qs} << QStringList{} << 1;
    // No de-duplication: the same path dropped twice gives two queue entries and no alert.
    QTest::newRow("same file twice") << QStringList{u"/d/a.apk"_qs, u"/d/a.apk"_qs}
                                     << QStringList{u"a.apk"_qs, u"a.apk"_qs} << 0;
    // An empty drop raises no alert but still changes the queue signal once, as the test body
    // checks.
    QTest::newRow("empty drop") << QStringList{} << QStringList{} << 0;
}

void TestWorkflow::intakeFiltersByExactExtension()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, accepted);
    QFETCH(int, alerts);

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    // A pre-existing entry shows that a drop appends to the queue rather than replacing it.
    logic.run.addEntries({{u"old.apk"_qs, u"/d/old.apk"_qs}});
    QSignalSpy alertSpy(&logic.presenter, &RunPresenter::alert);
    QSignalSpy queueSpy(&logic.run, &PublishRun::queueChanged);
    // Every alert comes before anything of the drop is added.
    QList<qsizetype> queueAtAlert;
    // Records the queue size each time an alert fires. With old.apk already queued, a size of 1 at
    // every alert proves that refusals are reported before any accepted path is appended.
    connect(&logic.presenter, &RunPresenter::alert, this,
            [&] { queueAtAlert.append(logic.run.queue().size()); });

    logic.presenter.addPackages(paths);

    QCOMPARE(alertSpy.size(), alerts);
    for (const QList<QVariant> &arguments : std::as_const(alertSpy)) {
        QCOMPARE(arguments.at(0).toString(), u"Warning"_qs);
        QCOMPARE(arguments.at(1).toString(), kWrongKind);
    }
    // For example, in the "upper-case extensions" row there are two alerts, and each sees a queue
    // of size 1.
    QCOMPARE(queueAtAlert, QList<qsizetype>(alerts, 1));
    // The delegate hears of every drop, an empty one too.
    QCOMPARE(queueSpy.size(), 1);
    QCOMPARE(namesOf(logic.run.queue()), QStringList{u"old.apk"_qs} + accepted);
    // Starts at 1 to skip old.apk, which was not part of the drop. Each added entry keeps the
    // dropped path as its address and that path's last component as its name.
    for (qsizetype i = 1; i < logic.run.queue().size(); ++i) {
        const QueueEntry &entry = logic.run.queue().at(i);
        QVERIFY(paths.contains(entry.fileAddress));
        QVERIFY(entry.fileAddress.endsWith(u'/' + entry.fileName));
    }
}

void TestWorkflow::rowTagsFollowTheRows()
{
    // Removing queueRowTag(1) below takes out the second entry, and 2222 then takes out the first,
    // so a queue row's tag is tied to its current index and not to the entry it was first given.
    QCOMPARE(RunPresenter::queueRowTag(0), 2222);
    QCOMPARE(RunPresenter::publishedRowTag(4), 3337);
    QCOMPARE(RunPresenter::kRowHeight, 20);

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.run.addEntries({{u"a.apk"_qs, u"/d/a.apk"_qs},
                          {u"b.ipa"_qs, u"/d/b.ipa"_qs},
                          {u"c.apk"_qs, u"/d/c.apk"_qs}});
    QSignalSpy queueSpy(&logic.run, &PublishRun::queueChanged);
    // With a.apk, b.ipa and c.apk queued, index 1 is b.ipa.
    logic.presenter.removeRow(RunPresenter::queueRowTag(1));
    QCOMPARE(namesOf(logic.run.queue()), (QStringList{u"a.apk"_qs, u"c.apk"_qs}));
    // After a removal the rows are rebuilt: the next entry now carries tag 2222.
    logic.presenter.removeRow(2222);
    QCOMPARE(namesOf(logic.run.queue()), QStringList{u"c.apk"_qs});
    QCOMPARE(queueSpy.size(), 2);
    // A tag without a row changes nothing.
    logic.presenter.removeRow(2223);
    logic.presenter.removeRow(2221);
    QCOMPARE(namesOf(logic.run.queue()), QStringList{u"c.apk"_qs});
}

void TestWorkflow::copyActionsPutExactTexts()
{
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    QSignalSpy clipboard(&logic.presenter, &RunPresenter::clipboardText);
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);

    // An empty list empties the clipboard and still reports success.
    logic.presenter.copyAll();
    QCOMPARE(clipboard.size(), 1);
    QCOMPARE(clipboard.last().at(0).toString(), QString());

    // Each published entry pairs a name with its page address.
    logic.run.setPublishedList(
        {{u"甲"_qs, u"http://h/1/i.html"_qs}, {u"乙"_qs, u"http://h/2/i.html"_qs}});
    logic.presenter.copyAll();
    // copyAll writes the name, newline, address, and then a blank line for every entry, including
    // after the last one.
    QCOMPARE(clipboard.last().at(0).toString(),
             u"甲\nhttp://h/1/i.html\n\n乙\nhttp://h/2/i.html\n\n"_qs);
    // copyRow copies only the address of the addressed published row, here the second one.
    logic.presenter.copyRow(RunPresenter::publishedRowTag(1));
    QCOMPARE(clipboard.last().at(0).toString(), u"http://h/2/i.html"_qs);
    // One level-3 success hud for each of the three copies: the empty copyAll, the full copyAll
    // and copyRow.
    QCOMPARE(hudsOf(hud), QList<Hud>(3, {3, u"复制成功"_qs}));

    // A tag without a row copies nothing.
    logic.presenter.copyRow(RunPresenter::publishedRowTag(2));
    // publishedRowTag(2) is past the two published rows, so no clipboard signal is added.
    QCOMPARE(clipboard.size(), 3);
}

void TestWorkflow::progressShowsWholePercentAndTwoDecimals_data()
{
    QTest::addColumn<float>("fraction");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<double>("bar");

    // The percent text is rounded to a whole number after a leading "%" (0.456 gives "%46"), while
    // the bar value is rounded to two decimals (0.46).
    QTest::newRow("0.456") << 0.456f << u"%46"_qs << 0.46;
    QTest::newRow("start") << 0.0f << u"%0"_qs << 0.0;
    // 0.004 is 0.4 %, which rounds down to "%0" in the text and to 0.00 on the bar.
    QTest::newRow("just begun") << 0.004f << u"%0"_qs << 0.0;
    QTest::newRow("done") << 1.0f << u"%100"_qs << 1.0;
}

void TestWorkflow::progressShowsWholePercentAndTwoDecimals()
{
    QFETCH(float, fraction);
    QFETCH(QString, percent);
    QFETCH(double, bar);

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    QSignalSpy percentSpy(&logic.presenter, &RunPresenter::percentText);
    QSignalSpy barSpy(&logic.presenter, &RunPresenter::progress);
    logic.presenter.showProgress(fraction);
    // The percent text is waited for with QTRY, while the bar is checked right away. The first
    // need not arrive synchronously; the second does.
    QTRY_COMPARE(percentSpy.size(), 1);
    QCOMPARE(percentSpy.last().at(0).toString(), percent);
    QCOMPARE(barSpy.size(), 1);
    QCOMPARE(barSpy.last().at(0).toDouble(), bar);
}

void TestWorkflow::startWithEmptyQueueOnlyWarns()
{
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy spinner(&logic.run, &PublishRun::preparingChanged);
    QSignalSpy state(&logic.run, &PublishRun::runStateChanged);
    // With nothing queued, start only emits a level-2 hud: no spinner signal, no state change, and
    // the state stays Idle.
    logic.presenter.pressStart();
    QCOMPARE(hudsOf(hud), (QList<Hud>{{2, u"请添加上传文件"_qs}}));
    QCOMPARE(spinner.size(), 0);
    QCOMPARE(state.size(), 0);
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
}

void TestWorkflow::failedSettingsFetchLeavesRunUnarmed()
{
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.run.addEntries({{u"a.apk"_qs, u"/d/a.apk"_qs}});
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy title(&logic.presenter, &RunPresenter::startButtonTitle);

    // One queued entry is enough to arm a start. The run first fetches settings from the service,
    // so it is preparing in FetchingSettings.
    logic.presenter.pressStart();
    QVERIFY(logic.run.isPreparing());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::FetchingSettings);
    // The fetch goes to the closed port and fails. The generous timeout allows for a slow refusal
    // on a loaded machine.
    QTRY_COMPARE_WITH_TIMEOUT(hud.size(), 1, 60000);

    QCOMPARE(hudsOf(hud), (QList<Hud>{{2, u"网络请求失败，请稍后再试"_qs}}));
    QVERIFY(!logic.run.isPreparing());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
    QVERIFY(!logic.run.isRunActive());
    // The start button's title never changed, and the queued entry is kept for a later attempt.
    QCOMPARE(title.size(), 0);
    QCOMPARE(logic.run.queue().size(), 1);
}

void TestWorkflow::tickOnEmptyQueueEndsRun()
{
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy status(&logic.presenter, &RunPresenter::statusText);
    QSignalSpy title(&logic.presenter, &RunPresenter::startButtonTitle);
    // A tick with an empty queue finishes the run right away: a level-3 hud, the matching status
    // text, the start title restored, and nothing left in progress.
    logic.tick();
    QCOMPARE(hudsOf(hud), (QList<Hud>{{3, u"上传完毕"_qs}}));
    QCOMPARE(lastText(status), u"上传完毕"_qs);
    QCOMPARE(lastText(title), u"开始上传"_qs);
    QVERIFY(!logic.run.isPackageInProgress());
    QVERIFY(!logic.run.isRunActive());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
}

void TestWorkflow::pressWhileSpinnerTurnsIsIgnored()
{
    const QString garbage = newFolder() + QStringLiteral("/first.ipa");
    writeFile(garbage, QByteArrayLiteral("not a zip either"));
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.choices.setDestinationFolder(newFolder());
    logic.presenter.addPackages({garbage});
    QSignalSpy failed(&logic.run, &PublishRun::failed);

    // The first package is taken while the spinner still turns.
    logic.presenter.pressStart();
    // The tick takes the first package even though the settings fetch started by pressStart is
    // still pending, so preparing and a package in progress hold at the same time.
    logic.tick();
    QVERIFY(logic.run.isPreparing());
    QVERIFY(logic.run.isPackageInProgress());
    // A second press during preparing neither requests a stop nor changes the state; the package
    // stays in progress.
    logic.presenter.pressStart();
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Publishing);
    QVERIFY(!logic.run.isStopRequested());
    QVERIFY(logic.run.isPackageInProgress());

    // The package's failure releases the run; the fetch's failure then changes nothing more.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!logic.run.isPreparing(), 60000);
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
    QCOMPARE(logic.run.queue().size(), 1);
}

void TestWorkflow::failedInspectionReleasesRun()
{
    const QString packages = newFolder();
    const QString garbage = packages + QStringLiteral("/broken.ipa");
    writeFile(garbage, QByteArrayLiteral("this is not a zip archive"));

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.choices.setDestinationFolder(newFolder());
    logic.presenter.addPackages({garbage});
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy failed(&logic.run, &PublishRun::failed);
    QSignalSpy title(&logic.presenter, &RunPresenter::startButtonTitle);

    // A tick without pressStart is enough to take the first queued package and enter Publishing.
    logic.tick();
    QVERIFY(logic.run.isPackageInProgress());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Publishing);
    // While the package is in progress it cannot be removed.
    logic.presenter.removeRow(2222);
    // A level-1 hud refuses the removal, and the entry stays queued.
    QCOMPARE(hudsOf(hud), (QList<Hud>{{1, u"请停止上传后删除"_qs}}));
    QCOMPARE(logic.run.queue().size(), 1);

    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
    QCOMPARE(failed.last().at(0).value<PublishEvent::Failed>().entry.fileName, u"broken.ipa"_qs);
    // Exactly two huds: the refused removal and the unpack failure. The failure event carries the
    // entry that failed.
    QCOMPARE(hud.size(), 2);
    QCOMPARE(hudsOf(hud).last(), (Hud{2, u"Unzip failed. Please try again"_qs}));
    // Released: nothing in progress, no run going on, the button offers a new start, the spinner is
    // gone, and the package is still first in the queue.
    QVERIFY(!logic.run.isPackageInProgress());
    QVERIFY(!logic.run.isRunActive());
    QVERIFY(!logic.run.isPreparing());
    QCOMPARE(lastText(title), u"开始上传"_qs);
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
    QCOMPARE(namesOf(logic.run.queue()), QStringList{u"broken.ipa"_qs});
    // The user may now remove it.
    logic.presenter.removeRow(2222);
    QVERIFY(logic.run.queue().isEmpty());
}

void TestWorkflow::missingBundleIdPublishesNothing()
{
    PackageFixture fixture(newFolder());
    PackageFixture::App app;
    QVariantMap info = PackageFixture::basicInfo(u"Demo"_qs);
    // The fixture's basic info minus the bundle identifier gives a valid archive whose identity
    // lacks only that field.
    info.remove(u"CFBundleIdentifier"_qs);
    app.info = info;
    const QString ipa = fixture.makeIpa(u"nobundle.ipa"_qs, app);
    QVERIFY(!ipa.isEmpty());

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    const QString destination = newFolder();
    logic.choices.setDestinationFolder(destination);
    logic.presenter.addPackages({ipa});
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy failed(&logic.run, &PublishRun::failed);
    QSignalSpy read(&logic.run, &PublishRun::identityRead);

    logic.tick();
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
    // The identity is still read and reported once, with the display name present. The failure
    // comes after that read, as a level-1 hud.
    QCOMPARE(hudsOf(hud), (QList<Hud>{{1, u"安装包缺少 Bundle ID，无法发布"_qs}}));
    QCOMPARE(read.size(), 1);
    const PackageIdentity identity = read.last().at(0).value<PublishEvent::IdentityRead>().identity;
    QCOMPARE(identity.displayName, std::optional<QString>(u"Demo"_qs));
    QVERIFY(!identity.bundleId);
    // Hidden entries are counted too, so not even a partial page set may be left in the
    // destination.
    QVERIFY(QDir(destination).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QVERIFY(!logic.run.isPackageInProgress());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
    QCOMPARE(logic.run.queue().size(), 1);
}

void TestWorkflow::failedUploadWaitsForStopWhichSweeps()
{
    const QString packages = newFolder();
    const QString apk = packages + QStringLiteral("/demo.apk");
    // 2048 arbitrary bytes are enough for an .apk to reach page building and upload here. Its
    // product name comes from the file's base name, "demo".
    writeFile(apk, QByteArray(2048, 'a'));
    const QString destination = newFolder();
    // Left over by an earlier run, and something of the user's.
    QVERIFY(QDir().mkpath(destination + QStringLiteral("/-plumex-1600000000/inner")));
    // A user file whose name merely contains the prefix. It must survive the sweep.
    writeFile(destination + QStringLiteral("/keep-plumex-notes.txt"), "mine");

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.choices.setDestinationFolder(destination);
    logic.presenter.addPackages({apk});
    QSignalSpy hud(&logic.presenter, &RunPresenter::hud);
    QSignalSpy status(&logic.presenter, &RunPresenter::statusText);
    QSignalSpy percent(&logic.presenter, &RunPresenter::percentText);
    QSignalSpy title(&logic.presenter, &RunPresenter::startButtonTitle);

    // The page set is built on a worker thread; the status as its upload starts (the upload
    // may fail at once afterwards, nothing listens at its host).
    std::optional<QStringList> statusAtUpload;
    // Takes a snapshot of every status text emitted so far at the moment the upload starts,
    // because the upload may fail immediately afterwards and change the status.
    connect(&logic.run, &PublishRun::uploadStarted, this, [&] {
        QStringList texts;
        for (const QList<QVariant> &arguments : std::as_const(status))
            texts.append(arguments.at(0).toString());
        statusAtUpload = texts;
    });
    logic.tick();
    QTRY_VERIFY(statusAtUpload.has_value());
    QCOMPARE(statusAtUpload->size(), 1);
    QCOMPARE(statusAtUpload->constLast(), u"正在上传：demo"_qs);
    // The older page-set folder is removed from the list, so exactly one new one, this run's page
    // set, must remain.
    QStringList pageSets = QDir(destination).entryList({QStringLiteral("-plumex-*")}, QDir::Dirs);
    pageSets.removeOne(u"-plumex-1600000000"_qs);
    QCOMPARE(pageSets.size(), 1);
    // The page names the package after its file and shows "安卓" as its version.
    QFile page(destination + u'/' + pageSets.constFirst() + QStringLiteral("/i.html"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(page.readAll());
    QVERIFY(html.contains(u"demo"_qs));
    QVERIFY(html.contains(u"安卓"_qs));

    // Nothing listens at the upload host: the upload fails and the run waits for a stop.
    QTRY_COMPARE_WITH_TIMEOUT(logic.run.runState(), PublishRun::RunState::Failed, 60000);
    QVERIFY(hudsOf(hud).contains(Hud{2, u"网络异常或您已取消"_qs}));
    QCOMPARE(lastText(status), QString());
    QCOMPARE(lastText(percent), QString());
    QVERIFY(logic.run.isPackageInProgress());
    QVERIFY(QFileInfo::exists(destination + u'/' + pageSets.constFirst()));
    // Ticks do nothing now.
    logic.tick();
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Failed);

    // In Failed the start button acts as stop: the stop is requested, the run returns to Idle and
    // the entry stays queued.
    logic.presenter.pressStart();
    QVERIFY(logic.run.isStopRequested());
    QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
    QVERIFY(!logic.run.isPackageInProgress());
    QCOMPARE(lastText(title), u"开始上传"_qs);
    QCOMPARE(namesOf(logic.run.queue()), QStringList{u"demo.apk"_qs});
    // The stop swept both page-set folders, the old one and this run's, and left only the user's
    // file.
    QCOMPARE(QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{u"keep-plumex-notes.txt"_qs});
}

// What front ends other than the window read (the CLI's lines and JSON) comes from the typed
// events, which stay the same whatever the window's texts say.
void TestWorkflow::typedEventsDoNotDependOnTexts()
{
    const QString packages = newFolder();
    // "not a zip" is 9 bytes, which is the size the started event reports for it below.
    writeFile(packages + QStringLiteral("/broken.ipa"), "not a zip");
    writeFile(packages + QStringLiteral("/demo.apk"), QByteArray(4096, 'd'));

    // Runs the same two-package sequence under the given window texts. It returns the typed events
    // as lines together with the huds, so two runs can be compared.
    const auto runOnce = [&](const RunPresenter::WindowTexts &texts) {
        WindowLogic logic(*m_service);
        logic.presenter.setStorageSettings(m_storage);
        logic.presenter.setTexts(texts);
        logic.choices.setDestinationFolder(newFolder());
        QStringList events;
        connect(&logic.run, &PublishRun::packageStarted, this,
                [&](const PublishEvent::PackageStarted &e) {
                    events << u"started "_qs + e.entry.fileName + u' ' + QString::number(e.bytes);
                });
        connect(&logic.run, &PublishRun::uploadStarted, this,
                [&](const PublishEvent::UploadStarted &e) {
                    events << u"uploading "_qs + e.entry.fileName + u' ' + e.productName;
                });
        connect(&logic.run, &PublishRun::failed, this, [&](const PublishEvent::Failed &e) {
            events << u"failed "_qs + e.entry.fileName + u' ' + QString::number(int(e.reason));
        });
        connect(&logic.run, &PublishRun::runEnded, this, [&](PublishEvent::RunEnd end) {
            events << u"ended "_qs + QString::number(int(end));
        });
        QSignalSpy hud(&logic.presenter, &RunPresenter::hud);

        logic.presenter.addPackages(
            {packages + QStringLiteral("/broken.ipa"), packages + QStringLiteral("/demo.apk")});
        logic.tick();
        // QTRY macros return from the function that contains them on failure, and runOnce returns
        // a pair, so each wait is wrapped in a void lambda the macro can return from.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(logic.run.runState(), PublishRun::RunState::Idle, 60000);
        }();
        // After broken.ipa fails and releases the run, it is still first in the queue. Removing
        // row 0 lets the next tick take demo.apk.
        logic.presenter.removeRow(RunPresenter::queueRowTag(0));
        logic.tick();
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(logic.run.runState(), PublishRun::RunState::Failed, 60000);
        }();
        // Called on the run directly, which ends the failed upload with the Stopped run end.
        logic.run.stop();
        return std::pair{events, hudsOf(hud)};
    };

    const auto [described, describedHuds] = runOnce({});
    RunPresenter::WindowTexts other;
    // Every text is prefixed, so any event that depended on window wording would differ between
    // the two runs.
    for (QString *text : {&other.startTitle, &other.stopTitle, &other.finished, &other.uploadFailed,
                          &other.wrongKind, &other.addFiles, &other.stopBeforeRemoving,
                          &other.copied, &other.cleanUpFailed})
        *text = u"reworded "_qs + *text;
    // The uploading text gets its own format with a %1 slot instead of a prefix.
    other.uploading = u"Uploading %1…"_qs;
    const auto [reworded, rewordedHuds] = runOnce(other);

    // Expected sequence: the broken package starts with 9 bytes, fails to unzip and releases the
    // run; demo starts with 4096 bytes, uploads under product name "demo", fails the upload, and
    // the stop ends the run.
    QCOMPARE(
        described,
        (QStringList{
            u"started broken.ipa 9"_qs,
            u"failed broken.ipa "_qs + QString::number(int(PublishEvent::FailureReason::Unzip)),
            u"ended "_qs + QString::number(int(PublishEvent::RunEnd::Released)),
            u"started demo.apk 4096"_qs, u"uploading demo.apk demo"_qs,
            u"failed demo.apk "_qs + QString::number(int(PublishEvent::FailureReason::Upload)),
            u"ended "_qs + QString::number(int(PublishEvent::RunEnd::Stopped))}));
    QCOMPARE(reworded, described);
    // The huds do follow the texts; only the typed events stay the same.
    QVERIFY(describedHuds.contains(Hud{2, u"网络异常或您已取消"_qs}));
    QVERIFY(rewordedHuds.contains(Hud{2, u"reworded 网络异常或您已取消"_qs}));
}

void TestWorkflow::sweepRemovesOnlyPageSetFolders()
{
    const QString destination = newFolder();
    const QString outside = newFolder();
    writeFile(outside + QStringLiteral("/precious.txt"), "keep");
    // A mix of near-miss names: the prefix inside a longer name, upper case, no prefix at all, and
    // a matching name nested one level down.
    for (const QString &name : {u"-plumex-1700000000"_qs, u"x-plumex-y"_qs, u"plumex"_qs,
                                u"-PLUMEX-1"_qs, u"deeper"_qs, u"deeper/-plumex-2"_qs})
        QVERIFY(QDir().mkpath(destination + u'/' + name));
    writeFile(destination + QStringLiteral("/-plumex-1700000000/i.html"), "page");
    writeFile(destination + QStringLiteral("/-plumex-file"), "a file");
    // A link named with the prefix but without digits, pointing at the folder that holds
    // precious.txt.
    QVERIFY(QFile::link(outside, destination + QStringLiteral("/-plumex-link")));

    for (const QString &name : {u"my-plumex-stuff"_qs, u"-plumex-123456789"_qs,
                                u"-plumex-12345678901"_qs, u"-plumex-170000000x"_qs})
        QVERIFY(QDir().mkpath(destination + u'/' + name));
    // A link with the exact page-set form. Its name matches, so the link itself is removed, while
    // its target folder and precious.txt remain.
    QVERIFY(QFile::link(outside, destination + QStringLiteral("/-plumex-1700000001")));

    // Only what is named exactly as a page set ("-plumex-" and ten digits) goes: the page set
    // and the link of that name (not its target). Folders of the user's that merely contain
    // the name stay.
    QCOMPARE(sweepPageSetFolders(destination), 2);

    // QDir::System is included so that links appear in the listing. The exact-form folder and link
    // are gone, and 9 digits, 11 digits, a non-digit tail, upper case and non-exact names all
    // stay.
    QCOMPARE(QDir(destination)
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name),
             (QStringList{u"-PLUMEX-1"_qs, u"-plumex-123456789"_qs, u"-plumex-12345678901"_qs,
                          u"-plumex-170000000x"_qs, u"-plumex-file"_qs, u"-plumex-link"_qs,
                          u"deeper"_qs, u"my-plumex-stuff"_qs, u"plumex"_qs, u"x-plumex-y"_qs}));
    // The sweep does not recurse: a matching name inside "deeper" is kept.
    QVERIFY(QFileInfo::exists(destination + QStringLiteral("/deeper/-plumex-2")));
    QVERIFY(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));
    // A destination that does not exist sweeps nothing and reports 0.
    QCOMPARE(sweepPageSetFolders(destination + QStringLiteral("/missing")), 0);
}

void TestWorkflow::cleanUpBoxFollowsServiceSwitch_data()
{
    QTest::addColumn<QString>("isCloseDelete");
    QTest::addColumn<bool>("visible");
    // Only the exact string "1" hides the clean-up box; "0", an empty string and " 1" with a
    // leading space all keep it visible.
    QTest::newRow("switched off") << u"1"_qs << false;
    QTest::newRow("on") << u"0"_qs << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("not exactly 1") << u" 1"_qs << true;
}

void TestWorkflow::cleanUpBoxFollowsServiceSwitch()
{
    QFETCH(QString, isCloseDelete);
    QFETCH(bool, visible);
    // Set before the logic is built, so the first setStorageSettings already applies it. The spy
    // below only catches the re-application.
    m_storage.isCloseDelete = isCloseDelete;
    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(m_storage);
    logic.choices.setCleanUpTicked(true);
    QSignalSpy box(&logic.presenter, &RunPresenter::cleanUpBoxVisible);
    // Applying the same settings again still emits the visibility signal once, and the ticked
    // choice stays unchanged whether the box is shown or hidden.
    logic.presenter.setStorageSettings(logic.presenter.storageSettings());
    QCOMPARE(box.size(), 1);
    QCOMPARE(box.last().at(0).toBool(), visible);
    // Its state is left as it was.
    QVERIFY(logic.choices.cleanUpTicked());
}
