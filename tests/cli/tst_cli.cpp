// plumex-cli end to end: the real binary against the real plumex-server and plumex-devbucket on
// loopback, with a home folder of its own (settings, Documents, caches) for every child.
#include "CliRun.h"
#include "PackageFixture.h"
#include "SamplePackages.h"
#include "TestPaths.h"
#include "TestPorts.h"
#include "TestStack.h"
#include "cli/Console.h"
#include "workflow/TransferRate.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>

namespace {

// The longest time, 240 s, that the loops polling a running child wait through their
// QDeadlineTimer before they give up on it.
constexpr int kRunTimeoutMs = 240000;
// The message the CLI reports for a package whose upload failed. Tests expect it after "file: " on
// standard error, and as the "message" of failed and retrying events.
const QString kUploadFailed = QStringLiteral("网络异常或您已取消");
// The message the CLI reports when a request to the service gets no answer.
// unreachableServiceNamesItsAddress expects it beside the address that was asked.
const QString kTransportFailure = QStringLiteral("网络请求失败，请稍后再试");

// What the bucket does with a run's uploads.
enum class Bucket
{
    // No fault is set, and the run is expected to publish with exit code 0. The values travel
    // through the test data as int.
    Healthy,
    Refusing, // the first block is refused (401)
    Down,     // nothing listens on its port
};

// Make-block requests in a devbucket request log, and of them those it answered with 200.
struct BlockRequests
{
    // Every mkblk entry counts here, whatever status it ended with, including entries still
    // without one.
    int sent = 0;
    int accepted = 0;
    int running = 0; // no status yet
};

// Only entries whose route is "mkblk" are counted. An entry without a status counts as running. A
// status other than 200 counts only in sent. For example, three mkblk entries with 200, 401 and no
// status give sent 3, accepted 1 and running 1.
BlockRequests blockRequests(const QJsonArray &log)
{
    BlockRequests blocks;
    for (const QJsonValue &value : log) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("route")).toString() != QLatin1String("mkblk"))
            continue;
        ++blocks.sent;
        if (!request.contains(QStringLiteral("status")))
            ++blocks.running;
        else if (request.value(QStringLiteral("status")).toInt() == 200)
            ++blocks.accepted;
    }
    return blocks;
}

// A line that is not a JSON object gives an empty object. Its "event" value is empty, so the
// caller's check for progress events passes over it.
QJsonObject parseEvent(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

} // namespace

// Runs the CLI binary as a child process against the loopback stack. QtTest calls the private
// slots in the order they are declared, and state carries over between them.
// unconfiguredMachineIsTold must come before configSetAndShowMaskTheSecret, which stores the
// devbucket's account that the later publish tests rely on.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every other slot. Nothing else can run until the stack has started and the
    // sample packages are written.
    void initTestCase();
    // Called after each test function, including failed ones.
    void cleanup() { m_stack.keepLogsIfFailed(); }
    // Before any settings are stored: the machine is told how to set itself up.
    void unconfiguredMachineIsTold();
    void machineIdIsStable();
    void configSetAndShowMaskTheSecret();
    void inspectReadsAnIpa();
    void inspectTellsAnApkByName();
    void inspectReadsAnApksManifest();
    // Each _data slot adds rows, and QtTest runs the matching test once per row with that row's
    // values.
    void usageErrorsExitWithTwo_data();
    void usageErrorsExitWithTwo();
    void settingsProblemsAreNamed_data();
    void settingsProblemsAreNamed();
    void unreachableServiceNamesItsAddress();
    void publishesInTheGivenOrder();
    void jsonEventsAndChoicesOfOneRun();
    void emptyPackageReachesWholeProgress();
    void backToBackRunsKeepTheirOwnStamps();
    void failedPackageDoesNotStopTheOthers();
    void rejectedTokenFailsEveryPackage();
    void stopSignalEndsCleanly_data();
    void stopSignalEndsCleanly();
    void killedPublishResumesWithTheMissingBlocks();
    void retriesOnlyWhatFailedInTransport_data();
    void retriesOnlyWhatFailedInTransport();
    void standardErrorHoldsOnlyItsOwnLines_data();
    void standardErrorHoldsOnlyItsOwnLines();
    void progressFormatting();

private:
    // Each child gets a home folder inside the temporary root, so its settings, Documents and
    // caches are the test's own and shared by every child of this test.
    QProcessEnvironment childEnvironment() const { return cliEnvironment(m_home); }
    // Starts the child without waiting; the caller takes the process and waits on it. An empty
    // environment means "use childEnvironment", so no caller can hand over a deliberately empty
    // one.
    QProcess *startCli(const QStringList &arguments,
                       const QProcessEnvironment &environment = QProcessEnvironment())
    {
        return ::startCli(arguments, environment.isEmpty() ? childEnvironment() : environment,
                          m_root.path(), this);
    }
    // Runs the child to its end, feeding input on standard input. Every child's working folder is
    // the temporary root.
    CliRun run(const QStringList &arguments, const QByteArray &input = {},
               const QProcessEnvironment &environment = QProcessEnvironment())
    {
        return runCli(arguments, environment.isEmpty() ? childEnvironment() : environment,
                      m_root.path(), input);
    }
    // The --settings option goes before the command, pointing the child at the stack's client
    // settings file.
    CliRun runWithSettings(const QStringList &arguments, const QByteArray &input = {})
    {
        return run(QStringList{QStringLiteral("--settings"), m_settings} + arguments, input);
    }
    bool storeSettings(const QByteArray &secretKey);
    QByteArray download(const QString &url, int *status = nullptr);
    QStringList leftoverPageSets() const;
    QString documents() const { return m_home + QStringLiteral("/Documents"); }
    // The checkpoints the children keep in their cache folder.
    QStringList checkpoints() const;
    // A package of random bytes under the packages folder.
    QString makeApk(const QString &name, qint64 bytes);

    // Removed with everything in it, home folder included, when the test object is destroyed.
    QTemporaryDir m_root;
    QString m_home;
    // Only valid once the stack has started in initTestCase.
    QString m_settings;
    QString m_packages;
    QString m_ipa;
    QString m_apk;
    SamplePackages::Identity m_identity;
    // The install service is only named in the pages, never asked: an https address passes the
    // pre-flight check.
    TestStack m_stack{
        TestStack::Options{.clientSettings = {{QStringLiteral("installServiceBaseUrl"),
                                               QStringLiteral("https://127.0.0.1:9443")}}}};
    // Used only by download; it lives as long as the test object, so replies can finish after a
    // test's own locals are gone.
    QNetworkAccessManager m_network;
};

// The secret goes into a file and reaches the CLI through --secret-key-file, so it is never on a
// command line. Tests call this to switch accounts and to restore the devbucket's own, and a false
// result comes with the child's standard error in the log.
bool TestCli::storeSettings(const QByteArray &secretKey)
{
    const QString secretFile = m_root.filePath(QStringLiteral("secret.txt"));
    QFile file(secretFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(secretKey + '\n');
    file.close();
    const CliRun set = runWithSettings(
        {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--access-key"),
         m_stack.bucket().accessKey(), QStringLiteral("--secret-key-file"), secretFile,
         QStringLiteral("--bucket"), m_stack.bucket().bucket(), QStringLiteral("--base-url"),
         m_stack.bucket().downloadBase()});
    if (set.exitCode != 0)
        qWarning().noquote() << "config set failed:" << set.err;
    return set.exitCode == 0;
}

// Waits in a local event loop for the reply, or for 60 s at most. On a timeout the reply is not
// aborted: the body is whatever has arrived so far, and the status is 0 when no status line came.
QByteArray TestCli::download(const QString &url, int *status)
{
    QNetworkReply *reply = m_network.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // The reply is freed the next time control reaches an event loop, after its body has been
    // copied out.
    reply->deleteLater();
    return body;
}

// Names in the home's Documents folder that match "*-plumex-*". Tests expect none after a run that
// ended by itself, failed or stopped, since such runs remove their page set.
QStringList TestCli::leftoverPageSets() const
{
    return QDir(documents())
        .entryList({QStringLiteral("*-plumex-*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

// QDir::Hidden is included so that checkpoint files whose names start with a dot are counted too.
QStringList TestCli::checkpoints() const
{
    return QDir(m_home + QStringLiteral("/.cache/plumex/uploads"))
        .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Filled with random 32-bit words, so no two calls write the same contents. For example, 16 blocks
// of 4 MiB are 67108864 bytes, or 16777216 words. A short write gives an empty path, which the
// caller checks.
QString TestCli::makeApk(const QString &name, qint64 bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()),
                                          data.size() / qsizetype(sizeof(quint32)));
    const QString path = m_packages + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != bytes)
        return {};
    return path;
}

// The stack must start before its client settings path is read, and the sample packages are
// written under the packages folder for every later test.
void TestCli::initTestCase()
{
    // The binary comes from PLUMEX_CLI_BINARY, so nothing can run without it.
    QVERIFY2(!cliBinary().isEmpty() && QFileInfo(cliBinary()).isExecutable(),
             "PLUMEX_CLI_BINARY must name the built plumex-cli");
    QVERIFY(m_root.isValid());
    m_home = m_root.filePath(QStringLiteral("home"));
    m_packages = m_root.filePath(QStringLiteral("packages"));
    QVERIFY(QDir().mkpath(documents()));
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    m_settings = m_stack.clientSettingsPath();

    const SamplePackages::Written ipa =
        SamplePackages::writeIpa(m_packages, QStringLiteral("sample.ipa"), m_identity);
    QVERIFY2(ipa, qPrintable(ipa.error));
    m_ipa = ipa.path;
    const SamplePackages::Written apk =
        SamplePackages::writeApk(m_packages, QStringLiteral("demo-app.apk"));
    QVERIFY2(apk, qPrintable(apk.error));
    m_apk = apk.path;
}

// With no account stored, publish stops with exit code 1, says on standard error how to set one
// up, and prints nothing on standard output. config show still succeeds but carries the same
// warning.
void TestCli::unconfiguredMachineIsTold()
{
    const CliRun publish = runWithSettings({QStringLiteral("publish"), m_apk});
    QCOMPARE(publish.exitCode, 1);
    QVERIFY2(publish.err.contains(QStringLiteral("no storage settings")), qPrintable(publish.err));
    QVERIFY(publish.err.contains(QStringLiteral("config set")));
    QVERIFY(publish.out.isEmpty());

    const CliRun show = runWithSettings({QStringLiteral("config"), QStringLiteral("show")});
    QCOMPARE(show.exitCode, 0);
    QVERIFY(show.out.contains(QStringLiteral("access key:  (none)")));
    QVERIFY(show.err.contains(QStringLiteral("no storage settings")));
}

// The id must be 32 upper-case hex digits and the same on two runs sharing the home folder, and
// config show must print it as well.
void TestCli::machineIdIsStable()
{
    const CliRun first = run({QStringLiteral("machine-id")});
    const CliRun second = run({QStringLiteral("machine-id")});
    QCOMPARE(first.exitCode, 0);
    const QString id = first.out.trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(id).hasMatch(),
             qPrintable(id));
    QCOMPARE(second.out.trimmed(), id);
    const CliRun show = runWithSettings({QStringLiteral("config"), QStringLiteral("show")});
    QVERIFY(show.out.contains(QStringLiteral("machine:     ") + id));
}

// The first config set reads the secret from standard input ("-"). The second, through
// storeSettings, replaces it with the devbucket's account, which the publish tests after this one
// use.
void TestCli::configSetAndShowMaskTheSecret()
{
    // Read from standard input: the secret needs to be nowhere on the command line.
    const QByteArray other = "OTHER-secret-key-0000wxyz";
    const CliRun fromStdin = runWithSettings(
        {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--access-key"),
         QStringLiteral("AK-from-stdin"), QStringLiteral("--secret-key"), QStringLiteral("-"),
         QStringLiteral("--bucket"), QStringLiteral("b1"), QStringLiteral("--base-url"),
         QStringLiteral("http://cdn.example/"), QStringLiteral("--https-url"),
         QStringLiteral("https://cdn.example/")},
        other + '\n');
    QCOMPARE(fromStdin.exitCode, 0);
    // Standard output of the set must not echo the secret.
    QVERIFY(!fromStdin.out.contains(QString::fromLatin1(other)));
    CliRun show = runWithSettings(
        {QStringLiteral("config"), QStringLiteral("show"), QStringLiteral("--json")});
    QCOMPARE(show.exitCode, 0);
    QJsonObject stored = QJsonDocument::fromJson(show.out.toUtf8()).object();
    QCOMPARE(stored.value(QStringLiteral("accessKey")).toString(), QStringLiteral("AK-from-stdin"));
    // The secret shows as eight asterisks and its last four characters:
    // "OTHER-secret-key-0000wxyz" becomes "********wxyz".
    QCOMPARE(stored.value(QStringLiteral("secretKey")).toString(), QStringLiteral("********wxyz"));
    QCOMPARE(stored.value(QStringLiteral("httpsUrl")).toString(),
             QStringLiteral("https://cdn.example/"));
    QCOMPARE(stored.value(QStringLiteral("configured")).toBool(), true);

    // The devbucket's own account, from a file; no https address this time.
    QVERIFY(storeSettings(m_stack.bucket().secretKey()));
    // The second set gave no --https-url, and the test expects "https URL: (none)" below, so the
    // earlier https address is not kept.
    show = runWithSettings({QStringLiteral("config"), QStringLiteral("show")});
    QCOMPARE(show.exitCode, 0);
    const QString secret = QString::fromLatin1(m_stack.bucket().secretKey());
    // The full secret must appear in neither stream.
    QVERIFY2(!show.out.contains(secret) && !show.err.contains(secret), qPrintable(show.out));
    QVERIFY(show.out.contains(QStringLiteral("secret key:  ********") + secret.right(4)));
    QVERIFY(show.out.contains(QStringLiteral("access key:  ") + m_stack.bucket().accessKey()));
    QVERIFY(show.out.contains(QStringLiteral("bucket:      ") + m_stack.bucket().bucket()));
    QVERIFY(show.out.contains(QStringLiteral("base URL:    ") + m_stack.bucket().downloadBase()));
    QVERIFY(show.out.contains(QStringLiteral("https URL:   (none)")));
}

// In JSON mode, inspect prints exactly one object. It must not create the re-signing working
// folder in the cache.
void TestCli::inspectReadsAnIpa()
{
    const CliRun inspect = run({QStringLiteral("inspect"), QStringLiteral("--json"), m_ipa});
    QCOMPARE(inspect.exitCode, 0);
    const QList<QJsonObject> objects = inspect.events();
    QCOMPARE(objects.size(), 1);
    const QJsonObject report = objects.constFirst();
    QCOMPARE(report.value(QStringLiteral("kind")).toString(), QStringLiteral("ios"));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QStringLiteral("sample.ipa"));
    QCOMPARE(report.value(QStringLiteral("displayName")).toString(), m_identity.displayName);
    QCOMPARE(report.value(QStringLiteral("bundleId")).toString(), m_identity.bundleId);
    QCOMPARE(report.value(QStringLiteral("shortVersion")).toString(), m_identity.shortVersion);
    QCOMPARE(report.value(QStringLiteral("build")).toString(), m_identity.build);
    QCOMPARE(report.value(QStringLiteral("minimumOS")).toString(), m_identity.minimumOS);
    // The sample's icon is a crushed PNG, as Xcode writes them: it must still be read.
    QCOMPARE(report.value(QStringLiteral("iconFound")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("iconSize")).toString(), QStringLiteral("120x120"));
    // Nothing is written for a read: no working folder appears.
    QVERIFY(!QFileInfo::exists(m_home + QStringLiteral("/.cache/Plumex/plumex-cli/resign")));

    // An app without an icon or versions: the gaps show as such.
    PackageFixture fixture(m_root.filePath(QStringLiteral("bare")));
    // Only a bundle identifier is set, so the version and icon are absent.
    PackageFixture::App bare;
    bare.info = QVariantMap{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.x.bare")}};
    const QString bareIpa = fixture.makeIpa(QStringLiteral("bare.ipa"), bare);
    // In text mode the gaps read "(none)" and "not found" instead of being left out.
    const CliRun text = run({QStringLiteral("inspect"), bareIpa});
    QCOMPARE(text.exitCode, 0);
    QVERIFY(text.out.contains(QStringLiteral("bundle id:     com.x.bare")));
    QVERIFY(text.out.contains(QStringLiteral("short version: (none)")));
    QVERIFY(text.out.contains(QStringLiteral("icon:          not found")));

    // A damaged archive is the inspection's own error.
    const CliRun broken = run(
        {QStringLiteral("inspect"), fixture.truncatedCopy(m_ipa, QStringLiteral("broken.ipa"))});
    // A truncated archive is a failed inspection with exit code 1, not a usage error with 2.
    QCOMPARE(broken.exitCode, 1);
    QVERIFY2(broken.err.contains(QStringLiteral("Unzip failed")), qPrintable(broken.err));
}

void TestCli::inspectTellsAnApkByName()
{
    const CliRun inspect = run({QStringLiteral("inspect"), QStringLiteral("--json"), m_apk});
    QCOMPARE(inspect.exitCode, 0);
    // value(0) gives an empty object when nothing was printed, so the comparisons below fail
    // instead of reading past the list.
    const QJsonObject report = inspect.events().value(0);
    QCOMPARE(report.value(QStringLiteral("kind")).toString(), QStringLiteral("android"));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QStringLiteral("demo-app.apk"));
}

// A checked-in APK whose label is the zh-CN string below. Its manifest is read in full, with no
// warnings.
void TestCli::inspectReadsAnApksManifest()
{
    const QString apk = plumexSourceDir() + QStringLiteral("/tests/fixtures/apk/label-zh-cn.apk");
    const CliRun json = run({QStringLiteral("inspect"), QStringLiteral("--json"), apk});
    QCOMPARE(json.exitCode, 0);
    const QList<QJsonObject> objects = json.events();
    QCOMPARE(objects.size(), 1);
    const QJsonObject report = objects.constFirst();
    QCOMPARE(report.value(QStringLiteral("kind")).toString(), QStringLiteral("android"));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QStringLiteral("label-zh-cn.apk"));
    // The reported size is the file's size on disk.
    QCOMPARE(report.value(QStringLiteral("size")).toInteger(), QFileInfo(apk).size());
    QCOMPARE(report.value(QStringLiteral("packageName")).toString(),
             QStringLiteral("com.plumex.demo"));
    QCOMPARE(report.value(QStringLiteral("versionName")).toString(), QStringLiteral("2.3.1"));
    QCOMPARE(report.value(QStringLiteral("versionCode")).toString(), QStringLiteral("42"));
    QCOMPARE(report.value(QStringLiteral("minSdk")).toString(), QStringLiteral("21"));
    QCOMPARE(report.value(QStringLiteral("label")).toString(), QStringLiteral("普鲁简体"));
    QCOMPARE(report.value(QStringLiteral("iconFound")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("iconSize")).toString(), QStringLiteral("32x32"));
    QCOMPARE(report.value(QStringLiteral("warnings")).toArray(), QJsonArray());

    const CliRun text = run({QStringLiteral("inspect"), apk});
    QCOMPARE(text.exitCode, 0);
    // Text mode prints exactly these eight lines in this order; the size shows only in JSON.
    QCOMPARE(
        text.outLines(),
        QStringList({QStringLiteral("kind:          android"),
                     QStringLiteral("file:          label-zh-cn.apk"),
                     QStringLiteral("package name:  com.plumex.demo"),
                     QStringLiteral("version name:  2.3.1"), QStringLiteral("version code:  42"),
                     QStringLiteral("minimum SDK:   21"), QStringLiteral("label:         普鲁简体"),
                     QStringLiteral("icon:          found, 32x32 pixels")}));

    // A manifest that cannot be read: every value shows as absent, and a warning says why.
    const CliRun unreadable = run({QStringLiteral("inspect"), m_apk});
    // The generated demo APK's manifest cannot be read. That is a warning on standard error, not a
    // failure, so the exit code stays 0.
    QCOMPARE(unreadable.exitCode, 0);
    QVERIFY(unreadable.out.contains(QStringLiteral("package name:  (none)")));
    QVERIFY(unreadable.out.contains(QStringLiteral("icon:          not found")));
    QVERIFY2(unreadable.err.contains(QStringLiteral("warning: ")), qPrintable(unreadable.err));
}

// Each row is a command line and a text that standard error must contain. "sample.ipa" is given as
// a bare name; only the last row's message is about a missing file.
void TestCli::usageErrorsExitWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString ipa = QStringLiteral("sample.ipa");
    QTest::newRow("no command") << QStringList{} << QStringLiteral("no command");
    QTest::newRow("unknown command")
        << QStringList{QStringLiteral("deploy")} << QStringLiteral("unknown command: deploy");
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("publish"), QStringLiteral("--fast"), ipa}
        << QStringLiteral("unknown option: --fast");
    QTest::newRow("no files") << QStringList{QStringLiteral("publish"), QStringLiteral("--json")}
                              << QStringLiteral("no package files");
    // The template number must be 1 to 4, so 5 is refused, and so is a word, as the next row
    // shows.
    QTest::newRow("template 5") << QStringList{QStringLiteral("publish"),
                                               QStringLiteral("--template"), QStringLiteral("5"),
                                               ipa}
                                << QStringLiteral("--template must be 1, 2, 3 or 4");
    QTest::newRow("template word")
        << QStringList{QStringLiteral("publish"), QStringLiteral("--template=two"), ipa}
        << QStringLiteral("--template must be");
    QTest::newRow("unknown region")
        << QStringList{QStringLiteral("publish"), QStringLiteral("--region"),
                       QStringLiteral("火星"), ipa}
        << QStringLiteral("unknown region 火星");
    QTest::newRow("missing value")
        << QStringList{QStringLiteral("publish"), ipa, QStringLiteral("--region")}
        << QStringLiteral("--region needs a value");
    QTest::newRow("unsupported extension")
        << QStringList{QStringLiteral("publish"), ipa, QStringLiteral("notes.zip")}
        << QStringLiteral("unsupported package notes.zip: 仅支持ipa或apk文件");
    // An upper-case ".IPA" is refused with the same message as any other extension.
    QTest::newRow("extension case")
        << QStringList{QStringLiteral("inspect"), QStringLiteral("APP.IPA")}
        << QStringLiteral("仅支持ipa或apk文件");
    QTest::newRow("option of another command")
        << QStringList{QStringLiteral("inspect"), QStringLiteral("--region"), QStringLiteral("z0"),
                       ipa}
        << QStringLiteral("inspect does not take --region");
    QTest::newRow("config set without secret")
        << QStringList{QStringLiteral("config"),       QStringLiteral("set"),
                       QStringLiteral("--access-key"), QStringLiteral("AK"),
                       QStringLiteral("--bucket"),     QStringLiteral("b"),
                       QStringLiteral("--base-url"),   QStringLiteral("http://x/")}
        << QStringLiteral("give the secret key once");
    QTest::newRow("config set without bucket")
        << QStringList{QStringLiteral("config"),       QStringLiteral("set"),
                       QStringLiteral("--access-key"), QStringLiteral("AK"),
                       QStringLiteral("--secret-key"), QStringLiteral("SK"),
                       QStringLiteral("--base-url"),   QStringLiteral("http://x/")}
        << QStringLiteral("--bucket is required");
    // --retries takes a whole number from 0 to 100.
    QTest::newRow("retries below zero")
        << QStringList{QStringLiteral("publish"), QStringLiteral("--retries"), QStringLiteral("-1"),
                       ipa}
        << QStringLiteral("--retries must be a whole number from 0 to 100, not -1");
    QTest::newRow("retries word") << QStringList{QStringLiteral("publish"),
                                                 QStringLiteral("--retries=some"), ipa}
                                  << QStringLiteral("--retries must be a whole number");
    QTest::newRow("inspect takes no retries")
        << QStringList{QStringLiteral("inspect"), QStringLiteral("--retries"), QStringLiteral("2"),
                       ipa}
        << QStringLiteral("inspect does not take --retries");
    // A package file that cannot be read is a usage error with exit code 2 as well.
    QTest::newRow("missing package file")
        << QStringList{QStringLiteral("publish"), QStringLiteral("/nonexistent/app.ipa")}
        << QStringLiteral("cannot read the package file /nonexistent/app.ipa");
}

// Every row must exit with 2, print nothing on standard output and leave no page-set folder.
void TestCli::usageErrorsExitWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const CliRun result = runWithSettings(arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(result.out.isEmpty());
    QVERIFY(leftoverPageSets().isEmpty());
}

void TestCli::settingsProblemsAreNamed_data()
{
    QTest::addColumn<QString>("file");
    // An empty contents value is what keeps the "missing file" row's file unwritten.
    QTest::addColumn<QByteArray>("contents"); // empty: the file is not written
    QTest::addColumn<QString>("message");
    QTest::newRow("missing file") << QStringLiteral("absent.json") << QByteArray()
                                  << QStringLiteral("absent.json");
    QTest::newRow("missing member")
        << QStringLiteral("partial.json") << QByteArray("{\"serviceBaseUrl\": \"http://x/api\"}")
        << QStringLiteral("partial.json");
}

// Both publish and config show must stop with exit code 1, saying "deployment settings" and naming
// the file.
void TestCli::settingsProblemsAreNamed()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(QString, message);
    const QString path = m_root.filePath(file);
    // For the "missing file" row nothing is written, so absent.json stays absent.
    if (!contents.isEmpty()) {
        QFile settings(path);
        QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(contents);
    }
    for (const QStringList &command :
         {QStringList{QStringLiteral("publish"), m_apk},
          QStringList{QStringLiteral("config"), QStringLiteral("show")}}) {
        const CliRun result = run(QStringList{QStringLiteral("--settings"), path} + command);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(QStringLiteral("deployment settings")) &&
                     result.err.contains(message),
                 qPrintable(result.err));
    }
}

// A port held closed keeps any other process from answering there. The error must name the full
// address that was asked, getConfig.php included.
void TestCli::unreachableServiceNamesItsAddress()
{
    // A port held closed: nothing answers there.
    const ClosedPort closed;
    QVERIFY(closed.port() != 0);
    const QString address = QStringLiteral("http://127.0.0.1:%1/api").arg(closed.port());
    // A copy of the stack's client settings with only the service address changed, so any error
    // comes from that address.
    QJsonObject settings = m_stack.clientSettings();
    settings.insert(QStringLiteral("serviceBaseUrl"), address);
    const QString path = m_root.filePath(QStringLiteral("unreachable.json"));
    QVERIFY(TestStack::writeSettingsFile(path, settings));

    const CliRun result =
        run({QStringLiteral("--settings"), path, QStringLiteral("publish"), m_apk});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(kTransportFailure) &&
                 result.err.contains(address + QStringLiteral("/getConfig.php")),
             qPrintable(result.err));
}

// Prints one "name<TAB>address" line per package in argument order. Each address holds the
// package's stamp as a number, and the APK's stamp must be smaller because it went first.
void TestCli::publishesInTheGivenOrder()
{
    const CliRun result = runWithSettings({QStringLiteral("publish"), m_apk, m_ipa});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const QStringList lines = result.outLines();
    QCOMPARE(lines.size(), 2);
    const QStringList apkLine = lines.at(0).split(u'\t');
    const QStringList ipaLine = lines.at(1).split(u'\t');
    QCOMPARE(apkLine.size(), 2);
    QCOMPARE(ipaLine.size(), 2);
    QCOMPARE(ipaLine.at(0), m_identity.displayName);
    QVERIFY(apkLine.at(0).startsWith(QStringLiteral("demo-app")));

    // Both pages are in the bucket, each beside its own package; the .apk went first.
    const QRegularExpression pageAddress(
        QRegularExpression::escape(m_stack.bucket().downloadBase()) +
        QStringLiteral("(\\d+)/i\\.html"));
    const auto apkPage = pageAddress.match(apkLine.at(1));
    const auto ipaPage = pageAddress.match(ipaLine.at(1));
    QVERIFY2(apkPage.hasMatch() && ipaPage.hasMatch(), qPrintable(result.out));
    // The stamps are compared as numbers, not as text.
    QVERIFY(apkPage.captured(1).toLongLong() < ipaPage.captured(1).toLongLong());
    int status = 0;
    const QByteArray page = download(ipaLine.at(1), &status);
    QCOMPARE(status, 200);
    QVERIFY(QString::fromUtf8(page).contains(m_identity.displayName));
    QVERIFY(download(apkLine.at(1), &status).size() > 0);
    QCOMPARE(status, 200);

    QFile ipaFile(m_ipa);
    QVERIFY(ipaFile.open(QIODevice::ReadOnly));
    // The IPA is stored as app520.ipa beside its page, while the APK keeps its own file name.
    QCOMPARE(download(m_stack.bucket().downloadBase() + ipaPage.captured(1) +
                      QStringLiteral("/app520.ipa")),
             ipaFile.readAll());
    QFile apkFile(m_apk);
    QVERIFY(apkFile.open(QIODevice::ReadOnly));
    QCOMPARE(download(m_stack.bucket().downloadBase() + apkPage.captured(1) +
                      QStringLiteral("/demo-app.apk")),
             apkFile.readAll());

    // Off a terminal, progress goes to standard error as plain lines (no bar redraws).
    QVERIFY2(result.err.contains(QStringLiteral("uploading")), qPrintable(result.err));
    // Standard error is not a terminal, so progress comes as plain lines with no carriage-return
    // redraws.
    QVERIFY(!result.err.contains(u'\r'));
    QVERIFY(leftoverPageSets().isEmpty());
}

// --template 3 and --region z1 apply to this run only. The first event, "run", names the region
// and template by their display names, and the last is "finished".
void TestCli::jsonEventsAndChoicesOfOneRun()
{
    const CliRun result = runWithSettings(
        {QStringLiteral("publish"), QStringLiteral("--json"), QStringLiteral("--template"),
         QStringLiteral("3"), QStringLiteral("--region"), QStringLiteral("z1"), m_ipa});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const QList<QJsonObject> events = result.events();
    QVERIFY2(!events.isEmpty(), qPrintable(result.out));
    QCOMPARE(events.constFirst().value(QStringLiteral("event")).toString(), QStringLiteral("run"));
    QCOMPARE(events.constFirst().value(QStringLiteral("region")).toString(),
             QStringLiteral("华北"));
    QCOMPARE(events.constFirst().value(QStringLiteral("template")).toString(),
             QStringLiteral("模板三"));
    QCOMPARE(events.constLast().value(QStringLiteral("event")).toString(),
             QStringLiteral("finished"));
    QCOMPARE(events.constLast().value(QStringLiteral("published")).toInt(), 1);
    QCOMPARE(events.constLast().value(QStringLiteral("failed")).toInt(), 0);
    QCOMPARE(result.eventsNamed(QStringLiteral("package")).size(), 1);
    QCOMPARE(result.eventsNamed(QStringLiteral("uploading")).size(), 1);

    const QList<QJsonObject> progress = result.eventsNamed(QStringLiteral("progress"));
    QVERIFY(!progress.isEmpty());
    double last = 0;
    for (const QJsonObject &event : progress) {
        const double fraction = event.value(QStringLiteral("fraction")).toDouble();
        // The fractions must rise strictly and never pass 1. Each event's totalBytes is the
        // package's size.
        QVERIFY(fraction > last && fraction <= 1.0);
        last = fraction;
        QCOMPARE(event.value(QStringLiteral("totalBytes")).toInteger(), QFileInfo(m_ipa).size());
    }

    const QList<QJsonObject> published = result.eventsNamed(QStringLiteral("published"));
    QCOMPARE(published.size(), 1);
    QCOMPARE(published.constFirst().value(QStringLiteral("name")).toString(),
             m_identity.displayName);
    QCOMPARE(published.constFirst().value(QStringLiteral("file")).toString(),
             QStringLiteral("sample.ipa"));
    const QString address = published.constFirst().value(QStringLiteral("address")).toString();
    QVERIFY(address.startsWith(m_stack.bucket().downloadBase()) && address.endsWith(u"/i.html"));

    // The page set came from template three.
    const QString base = address.chopped(int(QStringLiteral("i.html").size()));
    // Template three's files come from the brand-hero folder, so its stylesheet must match the
    // downloaded one byte for byte.
    QFile style(plumexSourceDir() +
                QStringLiteral("/resources/templates/brand-hero/index_files/style.css"));
    QVERIFY(style.open(QIODevice::ReadOnly));
    QCOMPARE(download(base + QStringLiteral("style.css")), style.readAll());

    // Choices of one run are not remembered for the desktop app.
    QSettings remembered(m_home + QStringLiteral("/.config/Plumex/plumex.conf"),
                         QSettings::IniFormat);
    // Neither UserDefaults key for the region or the template may be in the home's settings file
    // after a run that chose both.
    QVERIFY(!remembered.contains(QStringLiteral("hostChangeUserDefault")));
    QVERIFY(!remembered.contains(QStringLiteral("htmlChangeUserDefault")));
}

// An empty package sends no bytes, yet its progress reaches 1 before it is published, as every
// package's does.
void TestCli::emptyPackageReachesWholeProgress()
{
    // A file of zero bytes.
    const QString empty = m_packages + QStringLiteral("/empty.apk");
    QFile file(empty);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const CliRun result =
        runWithSettings({QStringLiteral("publish"), QStringLiteral("--json"), empty});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QStringList order;
    for (const QJsonObject &event : result.events()) {
        const QString name = event.value(QStringLiteral("event")).toString();
        // Only progress and published events are kept, in the order they came, with each progress
        // event's fraction.
        if (name == QLatin1String("progress"))
            order.append(name + u' ' + QString::number(event.value(u"fraction"_qs).toDouble()));
        else if (name == QLatin1String("published"))
            order.append(name);
    }
    // Exactly one progress event, with fraction 1, before published. QString::number(1.0) gives
    // "1", hence "progress 1".
    QCOMPARE(order, (QStringList{u"progress 1"_qs, u"published"_qs}));
}

// Two processes started one after the other usually fall within the same second. The stamp file in
// the shared cache is what makes the second run start past the first run's stamp.
void TestCli::backToBackRunsKeepTheirOwnStamps()
{
    // A script publishing one package per call: the page sets must not share a time stamp,
    // which names their folders and object keys.
    const CliRun first = runWithSettings({QStringLiteral("publish"), m_apk});
    const CliRun second = runWithSettings({QStringLiteral("publish"), m_apk});
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(second.exitCode, 0);
    // The second tab-separated field of the single output line is the page address.
    const QString firstAddress = first.out.trimmed().section(u'\t', 1);
    const QString secondAddress = second.out.trimmed().section(u'\t', 1);
    QVERIFY(firstAddress.endsWith(u"/i.html"));
    QVERIFY2(firstAddress != secondAddress, qPrintable(firstAddress));
}

// The fault refuses the first form upload only. The APK fails, the IPA still publishes, the run
// exits 1 and standard error gives the failed count.
void TestCli::failedPackageDoesNotStopTheOthers()
{
    // The first upload request of the run is refused: the .apk's page set fails, the .ipa that
    // follows goes on in a run of its own.
    QVERIFY(m_stack.bucket().resetAdmin());
    QVERIFY(m_stack.bucket().setFault(QStringLiteral("form"), 1, 401));
    const CliRun result = runWithSettings({QStringLiteral("publish"), m_apk, m_ipa});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("demo-app.apk: ") + kUploadFailed),
             qPrintable(result.err));
    QVERIFY(result.err.contains(QStringLiteral("1 of 2 packages failed")));
    const QStringList lines = result.outLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.constFirst().startsWith(m_identity.displayName + u'\t'));
    QVERIFY(leftoverPageSets().isEmpty());
    // Clears the fault so that later tests start with a bucket that accepts everything.
    QVERIFY(m_stack.bucket().resetAdmin());
}

// The settings are restored right after the run and before any check. A failed QCOMPARE returns
// early, and the wrong key would otherwise stay for the tests that follow.
void TestCli::rejectedTokenFailsEveryPackage()
{
    // A wrong secret key: the service hands out tokens the bucket cannot verify.
    QVERIFY(storeSettings("wrong-secret-key-0123456789"));
    const CliRun result =
        runWithSettings({QStringLiteral("publish"), QStringLiteral("--json"), m_apk, m_ipa});
    QVERIFY(storeSettings(m_stack.bucket().secretKey()));
    QCOMPARE(result.exitCode, 1);
    const QList<QJsonObject> failed = result.eventsNamed(QStringLiteral("failed"));
    // Both packages fail with the same upload message, and the final event counts 2 failures.
    QCOMPARE(failed.size(), 2);
    for (const QJsonObject &event : failed)
        QCOMPARE(event.value(QStringLiteral("message")).toString(), kUploadFailed);
    QVERIFY(result.eventsNamed(QStringLiteral("published")).isEmpty());
    QCOMPARE(result.events().constLast().value(QStringLiteral("failed")).toInt(), 2);
    QVERIFY(leftoverPageSets().isEmpty());
}

// The test runs once per signal: SIGINT and SIGTERM.
void TestCli::stopSignalEndsCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// A 16 MiB package on a slowed bucket. The loop waits for the first progress event, so the signal
// arrives while blocks are in flight.
void TestCli::stopSignalEndsCleanly()
{
    QFETCH(int, signal);
    // A package large enough for block uploads, sent slowly enough to be caught mid-way.
    const SamplePackages::Written big = SamplePackages::writeIpa(
        m_packages, QStringLiteral("big.ipa"), m_identity, 16 * 1024 * 1024);
    QVERIFY2(big, qPrintable(big.error));
    QVERIFY(m_stack.bucket().setShaping(0, 2000));

    std::unique_ptr<QProcess> process(
        startCli({QStringLiteral("--settings"), m_settings, QStringLiteral("publish"),
                  QStringLiteral("--json"), big.path}));
    QVERIFY(process->waitForStarted(30000));
    QByteArray out;
    bool uploading = false;
    QDeadlineTimer deadline(kRunTimeoutMs);
    // Stops polling once a progress event shows, when the child ends, or at the deadline.
    while (!uploading && process->state() == QProcess::Running && !deadline.hasExpired()) {
        process->waitForReadyRead(500);
        out += process->readAllStandardOutput();
        uploading = out.contains("\"event\":\"progress\"");
    }
    QVERIFY2(uploading, out.constData());
    // The page set is still in Documents while the upload runs; the check after the signal shows
    // it is removed on the way out.
    QVERIFY(!leftoverPageSets().isEmpty()); // the page set is there while it uploads
    ::kill(pid_t(process->processId()), signal);
    QVERIFY(process->waitForFinished(60000));
    // Shaping is lifted before the checks, so a failure here does not slow the tests after it.
    QVERIFY(m_stack.bucket().setShaping(0, 0));
    out += process->readAllStandardOutput();
    const QString err = QString::fromUtf8(process->readAllStandardError());

    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    // A normal exit with 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
    QCOMPARE(process->exitCode(), 128 + signal);
    QVERIFY2(out.contains("\"event\":\"stopped\""), out.constData());
    QVERIFY2(!out.contains("\"event\":\"published\""), out.constData());
    QVERIFY(err.contains(QStringLiteral("stopped")));
    QVERIFY2(leftoverPageSets().isEmpty(), qPrintable(leftoverPageSets().join(u' ')));
    QVERIFY(!QFileInfo::exists(m_home + QStringLiteral("/.cache/Plumex/plumex-cli/resign")));
}

// A 64 MiB package is killed with SIGKILL once progress reaches 0.4. A second run must then send
// only the blocks the bucket lacks, and report the rest as resumed bytes.
void TestCli::killedPublishResumesWithTheMissingBlocks()
{
    // 16 blocks, on a link slow enough to be caught part of the way.
    constexpr qint64 kBlock = 4 * 1024 * 1024;
    constexpr int kBlocks = 16;
    const QString apk = makeApk(QStringLiteral("resume.apk"), kBlocks * kBlock);
    QVERIFY(!apk.isEmpty());
    QVERIFY(m_stack.bucket().resetAdmin());
    QVERIFY(m_stack.bucket().setShaping(0, 40000, true));
    const QStringList arguments{QStringLiteral("--settings"), m_settings, QStringLiteral("publish"),
                                QStringLiteral("--json"), apk};

    std::unique_ptr<QProcess> killed(startCli(arguments));
    QVERIFY(killed->waitForStarted(30000));
    QByteArray pending;
    double reached = 0;
    QDeadlineTimer deadline(kRunTimeoutMs);
    // Only complete lines are parsed. A partial line stays in pending until its newline arrives.
    while (reached < 0.4 && killed->state() == QProcess::Running && !deadline.hasExpired()) {
        killed->waitForReadyRead(200);
        pending += killed->readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QJsonObject event = parseEvent(pending.left(end));
            pending.remove(0, end + 1);
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("progress"))
                reached = event.value(QStringLiteral("fraction")).toDouble();
        }
    }
    QVERIFY2(reached >= 0.4, pending.constData());
    ::kill(pid_t(killed->processId()), SIGKILL);
    QVERIFY(killed->waitForFinished(30000));
    // SIGKILL cannot be handled, so the exit is a crash and no clean-up runs.
    QCOMPARE(killed->exitStatus(), QProcess::CrashExit);
    // The bucket finishes (or drops) what was travelling at the kill.
    BlockRequests first;
    // Waits until every mkblk entry has a status, so the counts below no longer change.
    QTRY_VERIFY_WITH_TIMEOUT((first = blockRequests(m_stack.bucket().requestLog())).running == 0,
                             60000);
    // Some blocks, but not all 16, reached the bucket before the kill.
    QVERIFY2(first.accepted > 0 && first.accepted < kBlocks,
             qPrintable(QString::number(first.accepted)));
    // The killed process leaves exactly one checkpoint for the second run to resume from.
    QCOMPARE(checkpoints().size(), 1);

    // The same package again, at full speed: only the blocks the bucket lacks are sent.
    QVERIFY(m_stack.bucket().resetAdmin());
    // The bucket was reset before this run, so the request log read next holds only this run's
    // requests.
    const CliRun again = run(arguments);
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    const BlockRequests second = blockRequests(m_stack.bucket().requestLog());
    // Fewer than 16 make-block requests: the blocks already accepted are not sent again.
    QVERIFY2(second.sent < kBlocks, qPrintable(QString::number(second.sent)));
    // At most the replies in flight at the kill (one per block travelling at once) were taken
    // by the bucket but never recorded.
    QVERIFY2(first.accepted + second.accepted <= kBlocks + 4,
             qPrintable(QStringLiteral("%1 + %2").arg(first.accepted).arg(second.accepted)));

    // The largest resumedBytes is taken, which must be a whole number of blocks. For example, 5
    // blocks found is 20971520 bytes.
    qint64 resumed = 0;
    for (const QJsonObject &event : again.eventsNamed(QStringLiteral("progress"))) {
        resumed = std::max(resumed, event.value(QStringLiteral("resumedBytes")).toInteger());
        QVERIFY(event.contains(QStringLiteral("bytesPerSecond")) &&
                event.contains(QStringLiteral("etaSeconds")));
    }
    QVERIFY(resumed > 0 && resumed % kBlock == 0);
    const QList<QJsonObject> published = again.eventsNamed(QStringLiteral("published"));
    QCOMPARE(published.size(), 1);
    const QString address = published.constFirst().value(QStringLiteral("address")).toString();
    QVERIFY2(address.endsWith(u"/i.html"), qPrintable(address));
    QFile package(apk);
    QVERIFY(package.open(QIODevice::ReadOnly));
    QVERIFY(download(address.chopped(int(QStringLiteral("i.html").size())) +
                     QStringLiteral("resume.apk")) == package.readAll());
    // A finished upload removes its checkpoint.
    QCOMPARE(checkpoints(), QStringList());

    // A killed process cannot sweep: its page-set folder is the only one left.
    QCOMPARE(leftoverPageSets().size(), 1);
    // The leftover folder is removed so later tests' leftoverPageSets checks start empty.
    QVERIFY(QDir(documents() + u'/' + leftoverPageSets().constFirst()).removeRecursively());
}

void TestCli::retriesOnlyWhatFailedInTransport_data()
{
    // Passed as int through the data columns. The enum in retriesOnlyWhatFailedInTransport must
    // list the same names in the same order for the values to agree.
    enum
    {
        None,
        Restart,
        Signal
    };
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("bucketDown"); // else the bucket refuses the first upload
    QTest::addColumn<int>("onRetry");     // what the test does at the first retry
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("retryEvents");
    // The bucket is down and is restarted at the first retry. The second attempt publishes, with
    // one retrying event and exit code 0.
    QTest::newRow("bucket comes back") << 2 << true << int(Restart) << true << 0 << 1;
    QTest::newRow("bucket comes back, text") << 2 << true << int(Restart) << false << 0 << 1;
    QTest::newRow("no retries") << 0 << true << int(None) << true << 1 << 0;
    // The bucket stays down. Both retries are used, giving two retrying events and exit code 1.
    QTest::newRow("retries run out") << 2 << true << int(None) << true << 1 << 2;
    // A 401 from a running bucket is not a transport failure. It is not retried, and the package
    // fails at once.
    QTest::newRow("refused is not retried") << 2 << false << int(None) << true << 1 << 0;
    // SIGTERM during the first pause ends the run with 143 and a "stopped" event.
    QTest::newRow("signal during the pause")
        << 3 << true << int(Signal) << true << 128 + SIGTERM << 1;
}

void TestCli::retriesOnlyWhatFailedInTransport()
{
    // Must match the enum in the _data function, value for value.
    enum
    {
        None,
        Restart,
        Signal
    };
    QFETCH(int, retries);
    QFETCH(bool, bucketDown);
    QFETCH(int, onRetry);
    QFETCH(bool, json);
    QFETCH(int, exitCode);
    QFETCH(int, retryEvents);
    QVERIFY(m_stack.bucket().resetAdmin());
    if (bucketDown)
        m_stack.bucket().stop();
    else
        QVERIFY(m_stack.bucket().setFault(QStringLiteral("form"), 1, 401));
    // Restarts and resets the bucket on every way out of the test, including the early return of a
    // failed check.
    const auto bucketBack = qScopeGuard([this] {
        if (!m_stack.bucket().isRunning())
            QVERIFY(m_stack.bucket().restart());
        QVERIFY(m_stack.bucket().resetAdmin());
    });

    QStringList arguments{QStringLiteral("--settings"), m_settings,
                          QStringLiteral("publish"),    QStringLiteral("--retries"),
                          QString::number(retries),     m_apk};
    if (json)
        arguments.append(QStringLiteral("--json"));
    std::unique_ptr<QProcess> process(startCli(arguments));
    QVERIFY(process->waitForStarted(30000));
    QByteArray out;
    QByteArray err;
    bool acted = false;
    QDeadlineTimer deadline(kRunTimeoutMs);
    // Both streams are read on each pass. The test acts once, at the first sign of a retry in
    // either the JSON or the text form.
    while (process->state() == QProcess::Running && !deadline.hasExpired()) {
        process->waitForReadyRead(100);
        out += process->readAllStandardOutput();
        err += process->readAllStandardError();
        const bool retrying =
            out.contains("\"event\":\"retrying\"") || err.contains("trying again in");
        if (retrying && !acted) {
            acted = true;
            if (onRetry == Restart)
                QVERIFY2(m_stack.bucket().restart(), qPrintable(m_stack.bucket().errorString()));
            else if (onRetry == Signal)
                ::kill(pid_t(process->processId()), SIGTERM);
        }
    }
    QVERIFY(process->state() == QProcess::NotRunning || process->waitForFinished(30000));
    out += process->readAllStandardOutput();
    err += process->readAllStandardError();
    // A crashed child gets -1, which matches no expected exit code.
    const CliRun result{process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1,
                        QString::fromUtf8(out), QString::fromUtf8(err)};
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    QVERIFY(leftoverPageSets().isEmpty());

    // A bucket that comes back late (a slow start) may take one more pause.
    const auto retriesAsExpected = [&](qsizetype seen) {
        // With Restart the bucket may come back late, so any count from retryEvents up to retries
        // is accepted; otherwise the count must be exact.
        return onRetry == Restart ? seen >= retryEvents && seen <= retries : seen == retryEvents;
    };
    if (!json) {
        QVERIFY2(retriesAsExpected(result.err.count(QStringLiteral("trying again in"))),
                 qPrintable(result.err));
        // The first retry waits 1 s and is retry 1 of the 2 allowed.
        QVERIFY2(result.err.contains(QStringLiteral("demo-app.apk: %1; trying again in 1 s (retry "
                                                    "1 of 2)")
                                         .arg(kUploadFailed)),
                 qPrintable(result.err));
        // The text row publishes, so exactly one address line is printed.
        QCOMPARE(result.outLines().size(), 1);
        return;
    }
    const QList<QJsonObject> retrying = result.eventsNamed(QStringLiteral("retrying"));
    QVERIFY2(retriesAsExpected(retrying.size()), qPrintable(result.out));
    for (qsizetype i = 0; i < retrying.size(); ++i) {
        const QJsonObject &event = retrying.at(i);
        QCOMPARE(event.value(QStringLiteral("file")).toString(), QStringLiteral("demo-app.apk"));
        QCOMPARE(event.value(QStringLiteral("attempt")).toInt(), int(i) + 1);
        QCOMPARE(event.value(QStringLiteral("retries")).toInt(), retries);
        // The pause doubles with each attempt: 1 s, then 2 s, then 4 s, from 1 << i.
        QCOMPARE(event.value(QStringLiteral("delaySeconds")).toInt(), 1 << i);
        QCOMPARE(event.value(QStringLiteral("reason")).toString(), QStringLiteral("upload"));
        QCOMPARE(event.value(QStringLiteral("message")).toString(), kUploadFailed);
    }
    const QString last = result.events().constLast().value(QStringLiteral("event")).toString();
    // Exit code 0 means published and finished. Code 1 means one upload failure and finished.
    // Anything else here is the signal row, which must end with "stopped" and publish nothing.
    if (exitCode == 0) {
        QCOMPARE(result.eventsNamed(QStringLiteral("published")).size(), 1);
        QVERIFY(result.eventsNamed(QStringLiteral("failed")).isEmpty());
        QCOMPARE(last, QStringLiteral("finished"));
    } else if (exitCode == 1) {
        const QList<QJsonObject> failed = result.eventsNamed(QStringLiteral("failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.constFirst().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("upload"));
        QCOMPARE(last, QStringLiteral("finished"));
    } else {
        QCOMPARE(last, QStringLiteral("stopped"));
        QVERIFY(result.eventsNamed(QStringLiteral("published")).isEmpty());
    }
}

// Six rows: published, refused and bucket down, each with and without --verbose.
void TestCli::standardErrorHoldsOnlyItsOwnLines_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<int>("bucket");
    QTest::addColumn<int>("exitCode");
    for (const bool verbose : {false, true}) {
        const char *mode = verbose ? ", verbose" : "";
        QTest::addRow("published%s", mode) << verbose << int(Bucket::Healthy) << 0;
        QTest::addRow("refused%s", mode) << verbose << int(Bucket::Refusing) << 1;
        QTest::addRow("bucket down%s", mode) << verbose << int(Bucket::Down) << 1;
    }
}

// A stored IPA with an icon libpng cannot decode and a sparse 12 MiB filler. Standard error may
// carry only the CLI's own lines, or, with --verbose, its tagged log lines.
void TestCli::standardErrorHoldsOnlyItsOwnLines()
{
    QFETCH(bool, verbose);
    QFETCH(int, bucket);
    QFETCH(int, exitCode);
    // A package whose icon libpng cannot decode (the page takes the default icon, quietly), large
    // enough to go in several blocks at once.
    PackageFixture fixture(m_root.filePath(QStringLiteral("quiet")));
    PackageFixture::App app;
    app.info = PackageFixture::basicInfo(QStringLiteral("Quiet"));
    app.files.insert(QStringLiteral("AppIcon60x60@2x.png"),
                     PackageFixture::iconBytes(QStringLiteral("undecodable")));
    // 3 × 4 MiB = 12582912 bytes, enough to be sent as several blocks at once.
    app.sparseFiles.insert(QStringLiteral("Frameworks/filler"), 3 * 4 * 1024 * 1024);
    const QString ipa = fixture.makeStoredIpa(QStringLiteral("quiet.ipa"), {app});
    QVERIFY(!ipa.isEmpty());
    // Restores the devbucket's account in case an earlier test changed it.
    QVERIFY(storeSettings(m_stack.bucket().secretKey()));

    QVERIFY(m_stack.bucket().resetAdmin());
    // Down stops the bucket. Refusing refuses the first make-block request with 401, after the run
    // has started uploading.
    if (bucket == int(Bucket::Down))
        m_stack.bucket().stop();
    else if (bucket == int(Bucket::Refusing))
        QVERIFY(m_stack.bucket().setFault(QStringLiteral("mkblk"), 1, 401));
    const auto bucketBack = qScopeGuard([this] {
        if (!m_stack.bucket().isRunning())
            QVERIFY(m_stack.bucket().restart());
        QVERIFY(m_stack.bucket().resetAdmin());
    });

    // No runtime folder, as in many CI containers: Qt has something to say about it.
    QProcessEnvironment environment = childEnvironment();
    // Qt warns when XDG_RUNTIME_DIR is unset, which gives the run a message of Qt's own to keep
    // off standard error.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QStringList arguments{QStringLiteral("--settings"), m_settings, QStringLiteral("publish"), ipa};
    if (verbose)
        arguments.prepend(QStringLiteral("--verbose"));
    const CliRun result = run(arguments, {}, environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    QCOMPARE(result.outLines().size(), exitCode == 0 ? 1 : 0);
    QVERIFY(leftoverPageSets().isEmpty());

    // Empty lines are skipped, so the counts below see only lines with text.
    const QStringList lines = result.err.split(u'\n', Qt::SkipEmptyParts);
    const auto count = [&lines](const QString &text) {
        return std::count_if(lines.cbegin(), lines.cend(),
                             [&text](const QString &line) { return line.contains(text); });
    };
    // Never, in either mode: libpng's own printing, and one failure reported twice inside Qt's
    // network code.
    QVERIFY2(count(QStringLiteral("libpng")) == 0, qPrintable(result.err));
    QVERIFY2(count(QStringLiteral("QNetworkReplyImplPrivate")) == 0, qPrintable(result.err));
    // A failed package is reported exactly once, whatever the mode.
    if (exitCode != 0)
        QVERIFY2(count(QStringLiteral("quiet.ipa: ") + kUploadFailed) == 1, qPrintable(result.err));
    // Without --verbose, no line may have the "category: level: " form, and Qt's QStandardPaths
    // warning must not show at all.
    if (!verbose) {
        // Only the CLI's own lines: none in the diagnostic log's "category: level: " form.
        const QRegularExpression logLine(
            QStringLiteral("^[A-Za-z0-9_.-]+: (debug|info|warning|critical|fatal): "));
        for (const QString &line : lines)
            QVERIFY2(!logLine.match(line).hasMatch(), qPrintable(result.err));
        QVERIFY2(count(QStringLiteral("QStandardPaths")) == 0, qPrintable(result.err));
    } else {
        // The diagnostic log: Qt's message and the icon's refusal, each once, tagged.
        QVERIFY2(
            count(QStringLiteral("default: warning: QStandardPaths: XDG_RUNTIME_DIR not set")) == 1,
            qPrintable(result.err));
        QVERIFY2(count(QStringLiteral("plumex.imaging: info: a PNG icon cannot be read: ")) == 1,
                 qPrintable(result.err));
    }
    // After a successful run, the page set's icon512.png must be a 512 by 512 image standing in
    // for the icon that could not be read.
    if (exitCode == 0) {
        // The page shows the default icon in place of the unreadable one.
        const QString address = result.outLines().constFirst().section(u'\t', 1);
        const QImage icon = QImage::fromData(download(
            address.chopped(int(QStringLiteral("i.html").size())) + QStringLiteral("icon512.png")));
        QCOMPARE(icon.size(), QSize(512, 512));
    }
}

// Checks the formatting and rate helpers shared by the progress displays. 754 s is 12 min 34 s.
// 3723 s is 1 h 2 min 3 s, whose "2:03" tail is padded to "02:03".
void TestCli::progressFormatting()
{
    QCOMPARE(formatDuration(7), QStringLiteral("0:07"));
    QCOMPARE(formatDuration(754), QStringLiteral("12:34"));
    QCOMPARE(formatDuration(3723), QStringLiteral("1:02:03"));
    QCOMPARE(formatBytes(900), QStringLiteral("900 B"));
    // 1.5 MiB is at least 1 MiB and under 1 GiB, so it is shown in MiB with one decimal.
    QCOMPARE(formatBytes(1.5 * 1024 * 1024), QStringLiteral("1.5 MiB"));

    // Wide characters take two columns; a cut name still fits its columns.
    QCOMPARE(Console::displayWidth(QStringLiteral("Plumex 示例")), 11);
    // Each wide character takes two columns. Three take 6, and a fourth would need 8, so the cut
    // keeps the first three.
    const QString cut = Console::fitWidth(QStringLiteral("示例示例示例示例"), 7);
    QVERIFY(Console::displayWidth(cut) <= 7);
    QVERIFY(cut.startsWith(QStringLiteral("示例示")));

    // With no samples the rate is unknown, so secondsLeft gives -1. After samples at 0 and 1000 ms
    // the rate is 10 MiB/s, and 20 MiB left of 30 MiB takes 2 s.
    TransferRate rate;
    QCOMPARE(rate.secondsLeft(100), -1);
    rate.add(0, 0);
    rate.add(1000, 10 * 1024 * 1024);
    QCOMPARE(rate.bytesPerSecond(), 10.0 * 1024 * 1024);
    QCOMPARE(rate.secondsLeft(30 * 1024 * 1024), 2);
    // Only the last few seconds count: a stall shows as a falling rate.
    rate.add(5000, 10 * 1024 * 1024);
    // At 9000 ms the sample at 0 falls out of the window, since 9000 − 1000 ≥ 5000. The span from
    // 1000 to 9000 ms gained no bytes, so the rate is 0.
    rate.add(9000, 10 * 1024 * 1024);
    QCOMPARE(rate.bytesPerSecond(), 0.0);
}

int main(int argc, char *argv[])
{
    // The offscreen platform lets QGuiApplication start without a display. A platform already set
    // in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestCli test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cli.moc"
