// The publish run and the check: findings told as warnings before the page set is built, a strict
// run stopping the package, the registered devices reaching the page in the local bucket.
#include "TestPreflight.h"

#include "PreflightCheckSupport.h"
#include "PreflightFixtures.h"
#include "TestStack.h"

#include "WindowLogic.h"
#include "protocol/RsaKey.h"
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "workflow/PageSetBuilder.h"

#include <QDir>
#include <QTest>

using namespace PreflightCheckSupport;

namespace {

// These three devices are the ones the development row expects its page to let install.
const QStringList kDevelopmentUdids{u"00008030-001A2B3C4D5E802E"_qs,
                                    u"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"_qs,
                                    u"00008101-000A11B22C33D44E"_qs};
// The expired rows expect these same two devices. The first one is also in kDevelopmentUdids, so
// the page check at the end tests it twice.
const QStringList kAdHocUdids{u"00008030-001A2B3C4D5E802E"_qs, u"00008110-0009876543210ABC"_qs};

// Everything but uploads points at a closed port of this machine; uploads go to uploadHost.
DeploymentSettings deploymentWith(const QString &uploadHost)
{
    // The key is static, so it is generated once and shared by every call. The same pair serves as
    // both the service key and the reply key. If generation fails, both key fields stay empty.
    static const std::optional<RsaPrivateKey> key = RsaPrivateKey::generate(1024);
    DeploymentSettings settings;
    settings.filePath = QStringLiteral("(test)");
    settings.serviceBaseUrl = QStringLiteral("http://127.0.0.1:1/api");
    if (key) {
        settings.servicePublicKey = key->publicKey().toSpkiPem();
        settings.replyPrivateKey = key->toPkcs1Pem();
    }
    settings.installServiceBaseUrl = QStringLiteral("https://install.example.com");
    settings.installSignSuffix = QStringLiteral("k3y!");
    // The primary and backup hosts are the same, so any upload lands in the one bucket whose
    // request log the strict rows check.
    settings.uploadHost = uploadHost;
    settings.uploadBackupHost = uploadHost;
    return settings;
}

} // namespace

// These are defined here rather than in the header, which only forward-declares TestStack and
// ServiceClient, because the unique_ptr members need complete types to be destroyed.
TestPreflight::TestPreflight() = default;
TestPreflight::~TestPreflight() = default;

void TestPreflight::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY2(!PreflightFixtures::folder().isEmpty(), "the pre-flight fixtures could not be made");
    m_stack = std::make_unique<TestStack>(TestStack::Options{.service = false});
    // The ServiceClient is built only after start, because its upload host uses the bucket's port,
    // which is read from the started stack.
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    m_service = std::make_unique<ServiceClient>(
        deploymentWith(u"127.0.0.1:"_qs + QString::number(m_stack->bucket().port())));
}

void TestPreflight::cleanup()
{
    // m_stack is null if initTestCase failed before creating it.
    if (m_stack)
        m_stack->keepLogsIfFailed();
}

QString TestPreflight::newFolder()
{
    // The counter gives f1, f2 and so on, so every call gets a new folder under the root.
    const QString path = m_root.filePath(QStringLiteral("f%1").arg(++m_folders));
    QDir().mkpath(path);
    return path;
}

// The strict column matters only when a finding is an error: notes and warnings still publish
// under strict, and each row with published false is strict with at least one error. The udids
// column is empty when the page should carry no device hashes.
void TestPreflight::runTellsFindingsAndStrictStops_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<bool>("androidDetails");
    QTest::addColumn<QString>("iosFloor"); // empty: the deployment's
    QTest::addColumn<int>("androidFloor"); // 0: the deployment's
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("published");
    QTest::addColumn<bool>("packageDetails"); // warnings of an Android package's details
    QTest::addColumn<QStringList>("udids");   // the devices the page lets install

    const QString devices = u"note ios.registered-devices"_qs;
    const QStringList development{u"note ios.development-build"_qs, devices};
    const QStringList expired{u"error ios.profile-expired"_qs, devices};
    const QStringList unsigned_{u"error android.unsigned"_qs};
    const QStringList unreadable{u"error package.unreadable"_qs};
    const QStringList none;

    QTest::newRow("development") << u"ios-development.ipa"_qs << false << false << QString() << 0
                                 << development << true << false << kDevelopmentUdids;
    QTest::newRow("development, strict") << u"ios-development.ipa"_qs << true << false << QString()
                                         << 0 << development << true << false << kDevelopmentUdids;
    QTest::newRow("ad hoc") << u"ios-adhoc.ipa"_qs << false << false << QString() << 0
                            << QStringList{devices} << true << false << kAdHocUdids;
    QTest::newRow("enterprise, strict") << u"ios-enterprise.ipa"_qs << true << false << QString()
                                        << 0 << none << true << false << none;
    // With the default floor the same package has no findings, so this warning comes only from the
    // lower floor given here.
    QTest::newRow("enterprise above a lower floor")
        << u"ios-enterprise.ipa"_qs << true << false << u"14.2"_qs << 0
        << QStringList{u"warning ios.minimum-os-above-floor"_qs} << true << false << none;
    // This pair shows that strict alone decides: the same expiry error publishes without strict,
    // with the ad hoc devices on the page, and stops the package with strict.
    QTest::newRow("expired") << u"ios-expired.ipa"_qs << false << false << QString() << 0 << expired
                             << true << false << kAdHocUdids;
    QTest::newRow("expired, strict") << u"ios-expired.ipa"_qs << true << false << QString() << 0
                                     << expired << false << false << none;
    QTest::newRow("no profile, strict")
        << u"ios-none.ipa"_qs << true << false << QString() << 0
        << QStringList{u"error ios.profile-missing"_qs} << false << false << none;
    QTest::newRow("apk unsigned") << u"android-unsigned.apk"_qs << false << false << QString() << 0
                                  << unsigned_ << true << false << none;
    QTest::newRow("apk unsigned, strict") << u"android-unsigned.apk"_qs << true << false
                                          << QString() << 0 << unsigned_ << false << false << none;
    QTest::newRow("apk debuggable, details, strict")
        << u"android-debuggable.apk"_qs << true << true << QString() << 0
        << QStringList{u"warning android.debuggable"_qs} << true << false << none;
    QTest::newRow("apk above a lower floor")
        << u"android-signed-v1.apk"_qs << false << false << QString() << 20
        << QStringList{u"warning android.min-sdk-above-floor"_qs} << true << false << none;
    QTest::newRow("apk not a zip") << u"garbage.apk"_qs << false << false << QString() << 0
                                   << unreadable << true << false << none;
    // This row sends one details warning alongside the unreadable error, and it still publishes.
    QTest::newRow("apk not a zip, details") << u"garbage.apk"_qs << false << true << QString() << 0
                                            << unreadable << true << true << none;
    QTest::newRow("apk not a zip, strict") << u"garbage.apk"_qs << true << false << QString() << 0
                                           << unreadable << false << false << none;
}

void TestPreflight::runTellsFindingsAndStrictStops()
{
    QFETCH(QString, file);
    QFETCH(bool, strict);
    QFETCH(bool, androidDetails);
    QFETCH(QString, iosFloor);
    QFETCH(int, androidFloor);
    QFETCH(QStringList, expected);
    QFETCH(bool, published);
    QFETCH(bool, packageDetails);
    QFETCH(QStringList, udids);

    const QString path = fixture(file);
    QVERIFY(!path.isEmpty());
    QVERIFY(m_stack->bucket().resetAdmin());
    StorageSettings storage;
    storage.accessKey = m_stack->bucket().accessKey();
    storage.secretKey = QString::fromLatin1(m_stack->bucket().secretKey());
    storage.bucketName = m_stack->bucket().bucket();
    storage.baseUrl = m_stack->bucket().downloadBase();
    storage.httpsUrl = u"https://dl.example.com/"_qs;
    storage.isCloseDelete = u"1"_qs;
    storage.uploadToken = m_stack->bucket().uploadToken();

    WindowLogic logic(*m_service);
    logic.presenter.setStorageSettings(storage);
    const QString destination = newFolder();
    logic.choices.setDestinationFolder(destination);
    logic.choices.setAndroidDetails(androidDetails, false);
    logic.choices.setStrict(strict);
    // An androidFloor of 0 becomes nullopt, which leaves the deployment's floor in force.
    logic.choices.setPreflightFloors(iosFloor, androidFloor > 0 ? std::optional<int>(androidFloor)
                                                                : std::nullopt);
    logic.presenter.addPackages({path});
    // The entry is captured before the run, so later events and the queue can be compared with it.
    const QueueEntry entry = logic.run.queue().constFirst();

    QStringList events;
    QList<PublishEvent::Warning> findings;
    std::optional<PublishEvent::Failed> failure;
    QString pageAddress;
    connect(&logic.run, &PublishRun::warning, this, [&](const PublishEvent::Warning &w) {
        if (w.kind == PublishEvent::Warning::Kind::Preflight) {
            findings.append(w);
            events << u"preflight"_qs;
        } else if (w.kind == PublishEvent::Warning::Kind::PackageDetails) {
            events << u"details"_qs;
        }
    });
    connect(&logic.run, &PublishRun::uploadStarted, this, [&] { events << u"uploading"_qs; });
    connect(&logic.run, &PublishRun::published, this, [&](const PublishEvent::Published &e) {
        events << u"published"_qs;
        pageAddress = e.record.appAddress;
    });
    connect(&logic.run, &PublishRun::failed, this, [&](const PublishEvent::Failed &e) {
        events << u"failed"_qs;
        failure = e;
    });
    // "released" marks the end of the run after a failure; any other end is recorded as "ended".
    connect(&logic.run, &PublishRun::runEnded, this, [&](PublishEvent::RunEnd end) {
        events << (end == PublishEvent::RunEnd::Released ? u"released"_qs : u"ended"_qs);
    });

    logic.tick();
    // The wait ends at the first published event or failure, processing events for up to 60
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(events.contains(u"published"_qs) || failure, 60000);

    // Every finding, in the check's order, each about the package and worded as the finding.
    QList<PreflightFinding> told;
    // Only warnings of the Preflight kind were collected, so each one must carry a finding.
    for (const PublishEvent::Warning &warning : std::as_const(findings)) {
        QVERIFY(warning.finding);
        QCOMPARE(warning.entry, entry);
        QCOMPARE(warning.text, warning.finding->message);
        told.append(*warning.finding);
    }
    QCOMPARE(levelsAndCodes(told), expected);
    QCOMPARE(events.contains(u"details"_qs), packageDetails);
    // Told before anything of the page set.
    const qsizetype firstAfter =
        std::max(events.indexOf(u"uploading"_qs), events.indexOf(u"failed"_qs));
    QVERIFY2(firstAfter >= 0 && events.lastIndexOf(u"preflight"_qs) < firstAfter,
             qPrintable(events.join(u' ')));

    if (!published) {
        QVERIFY(failure);
        QCOMPARE(failure->reason, PublishEvent::FailureReason::Preflight);
        QCOMPARE(failure->entry, entry);
        // The failure must quote the first finding's message.
        QVERIFY2(failure->text.contains(told.constFirst().message), qPrintable(failure->text));
        QVERIFY(!events.contains(u"uploading"_qs));
        // After the failure, only the run's release may follow.
        QCOMPARE(events.mid(events.indexOf(u"failed"_qs)),
                 (QStringList{u"failed"_qs, u"released"_qs}));
        // Nothing built, nothing sent; the package stays first in the queue.
        QVERIFY(QDir(destination).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // The bucket received no request at all.
        QCOMPARE(m_stack->bucket().requestLog().size(), 0);
        // The stopped package stays in the queue and the run returns to idle, so the package can
        // be run again.
        QCOMPARE(logic.run.queue(), QList<QueueEntry>{entry});
        QCOMPARE(logic.run.runState(), PublishRun::RunState::Idle);
        return;
    }
    QVERIFY2(!failure, qPrintable(failure ? failure->text : QString()));
    // A published package leaves the queue.
    QVERIFY(logic.run.queue().isEmpty());

    // The page in the bucket lets the registered devices check themselves, by hash only.
    const std::optional<QByteArray> page = DevBucketProcess::fetch(pageAddress);
    QVERIFY2(page, qPrintable(pageAddress));
    const QString text = QString::fromUtf8(*page);
    // No raw device id may appear in the page in any letter case. A device's hash appears exactly
    // when the row lists that device.
    for (const QString &udid : kDevelopmentUdids + kAdHocUdids) {
        QVERIFY2(!text.contains(udid, Qt::CaseInsensitive), qPrintable(udid));
        QCOMPARE(text.contains(PageSetBuilder::udidHash(udid)), udids.contains(udid));
    }
}

// Each floor comes from the caller if one is given, otherwise from the deployment, and otherwise
// from the check's defaults of 15.0 and 24.
void TestPreflight::runFloorsComeFromDeploymentOrCaller()
{
    // Port 1 is never used here because nothing is sent; only the settings are built.
    DeploymentSettings deployment = deploymentWith(u"127.0.0.1:1"_qs);
    deployment.iosMinimumOsFloor = u"16.0"_qs;
    deployment.androidMinSdkFloor = u"26"_qs;
    ServiceClient service(deployment);
    WindowLogic logic(service);
    StorageSettings storage;
    // The context's https domain is taken from httpsUrl, not from baseUrl.
    storage.baseUrl = u"http://dl.example.com/"_qs;
    storage.httpsUrl = u"https://secure.example.com/"_qs;
    logic.presenter.setStorageSettings(storage);

    RunSettings run = logic.choices.runSettings(logic.presenter.storageSettings());
    QCOMPARE(run.iosMinimumOsFloor, u"16.0"_qs);
    QCOMPARE(run.androidMinSdkFloor, 26);
    QVERIFY(!run.strict);

    logic.choices.setPreflightFloors(u"17.2"_qs, 30);
    logic.choices.setStrict(true);
    run = logic.choices.runSettings(logic.presenter.storageSettings());
    QCOMPARE(run.iosMinimumOsFloor, u"17.2"_qs);
    QCOMPARE(run.androidMinSdkFloor, 30);
    QVERIFY(run.strict);
    // The context takes the run's floors and the storage's https address; the install address
    // matches the one deploymentWith sets.
    const PreflightContext context = preflightContextOf(run);
    QVERIFY(context.addressesKnown);
    QCOMPARE(context.httpsDomain, u"https://secure.example.com/"_qs);
    QCOMPARE(context.installServiceBaseUrl, u"https://install.example.com"_qs);
    QCOMPARE(context.iosMinimumOsFloor, u"17.2"_qs);
    QCOMPARE(context.androidMinSdkFloor, 30);

    // Neither given: the deployment's again.
    logic.choices.setPreflightFloors(QString(), std::nullopt);
    run = logic.choices.runSettings(logic.presenter.storageSettings());
    QCOMPARE(run.iosMinimumOsFloor, u"16.0"_qs);
    QCOMPARE(run.androidMinSdkFloor, 26);

    // A deployment that sets none: the check's own defaults.
    ServiceClient plain(deploymentWith(u"127.0.0.1:1"_qs));
    WindowLogic other(plain);
    QCOMPARE(other.choices.runSettings(other.presenter.storageSettings()).iosMinimumOsFloor,
             u"15.0"_qs);
    QCOMPARE(other.choices.runSettings(other.presenter.storageSettings()).androidMinSdkFloor, 24);
}
