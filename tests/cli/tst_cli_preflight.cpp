// plumex-cli's pre-flight check end to end: `check`, the profile summary of `inspect` and the
// findings of `publish` (with and without --strict), the real binary over the fixture packages
// against the real plumex-server and plumex-devbucket on loopback.
#include "CliRun.h"
#include "PreflightFixtures.h"
#include "TestPorts.h"
#include "TestStack.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A check's findings as "level code" texts, in the order given.
QStringList findingsOf(const QJsonObject &report)
{
    QStringList findings;
    // A report with no "findings" member gives an empty array here, so an empty list; a finding
    // that lacks a level or code still yields an entry, with an empty part on that side of the
    // space.
    for (const QJsonValue &value : report.value(QStringLiteral("findings")).toArray()) {
        const QJsonObject finding = value.toObject();
        findings.append(finding.value(QStringLiteral("level")).toString() + u' ' +
                        finding.value(QStringLiteral("code")).toString());
    }
    return findings;
}

// The member of object at a path of names ("profile/type").
QJsonValue member(const QJsonObject &object, const QString &path)
{
    QJsonValue value = object;
    // Each name steps one object deeper, so "profile/type" reads report["profile"]["type"]. A
    // missing name gives an undefined value, and toObject turns anything that is not an object
    // into an empty one, so a broken path ends as undefined rather than failing.
    for (const QString &name : path.split(u'/'))
        value = value.toObject().value(name);
    return value;
}

// Base name of the deployment settings file made in initTestCase; settingsFile adds ".json", so
// the file becomes deployment.json inside m_root and its path is kept in m_settings.
const QString kDefaultSettings = QStringLiteral("deployment");

} // namespace

// QTest drives the private slots. Each name_data slot fills the rows for the slot of the same
// name, which then runs once per row. All of them share one running stack, one home folder and the
// machine settings stored in initTestCase.
class TestCliPreflight : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once before any test, so a failure there skips every test below.
    void initTestCase();
    // QTest calls cleanup after each test function, once per data row, so the stack is asked about
    // its logs for every row on its own.
    void cleanup() { m_stack.keepLogsIfFailed(); }
    void checkTellsWhatKeepsAPackageOut_data();
    void checkTellsWhatKeepsAPackageOut();
    void checkReportsEveryFileInOrder();
    void checkContextComesFromTheDeployment_data();
    void checkContextComesFromTheDeployment();
    void usageErrorsExitWithTwo_data();
    void usageErrorsExitWithTwo();
    void inspectSummarizesSigning_data();
    void inspectSummarizesSigning();
    void publishTellsFindingsAndStrictStops_data();
    void publishTellsFindingsAndStrictStops();

private:
    // Every run shares one environment built from m_home and the working directory m_root. The
    // home's Documents folder is the one publishTellsFindingsAndStrictStops looks into at its end.
    CliRun run(const QStringList &arguments)
    {
        return runCli(arguments, cliEnvironment(m_home), m_root.path());
    }
    // Stores this machine's storage settings on the service, with the https address given.
    bool storeSettings(const QString &httpsUrl);
    // A deployment settings file: the service's, with overrides; its path.
    QString settingsFile(const QString &name, const QJsonObject &overrides);
    // The reports echo this exact string back as "path", and the text form uses it as a heading,
    // so tests compare against the same call.
    QString fixture(const QString &name) const { return PreflightFixtures::path(name); }

    // Holds the home folder, the secret key file and every settings file written here;
    // QTemporaryDir removes it when the test object goes.
    QTemporaryDir m_root;
    // The "home" folder under m_root, handed to cliEnvironment for each run; initTestCase creates
    // its Documents folder.
    QString m_home;
    // Path of deployment.json, the settings file most runs pass with --settings; empty until
    // initTestCase writes it.
    QString m_settings;
    // The install service is only named in the pages, never asked: an https address passes the
    // pre-flight check.
    TestStack m_stack{
        TestStack::Options{.clientSettings = {{QStringLiteral("installServiceBaseUrl"),
                                               QStringLiteral("https://127.0.0.1:9443")}}}};
};

bool TestCliPreflight::storeSettings(const QString &httpsUrl)
{
    // The secret key is handed to `config set` through a file named by --secret-key-file, written
    // fresh on each call.
    const QString secretFile = m_root.filePath(QStringLiteral("secret.txt"));
    QFile file(secretFile);
    // If the file cannot be written, the CLI is never run and the caller's QVERIFY fails.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(m_stack.bucket().secretKey() + '\n');
    file.close();
    QStringList arguments{QStringLiteral("--settings"),
                          m_settings,
                          QStringLiteral("config"),
                          QStringLiteral("set"),
                          QStringLiteral("--access-key"),
                          m_stack.bucket().accessKey(),
                          QStringLiteral("--secret-key-file"),
                          secretFile,
                          QStringLiteral("--bucket"),
                          m_stack.bucket().bucket(),
                          QStringLiteral("--base-url"),
                          m_stack.bucket().downloadBase()};
    // An empty address adds no --https-url option at all; the "install service" rows of
    // checkContextComesFromTheDeployment rely on this.
    if (!httpsUrl.isEmpty())
        arguments << QStringLiteral("--https-url") << httpsUrl;
    const CliRun set = run(arguments);
    // The CLI's standard error goes to the test log, so a failing QVERIFY(storeSettings(...))
    // still shows why.
    if (set.exitCode != 0)
        qWarning().noquote() << "config set failed:" << set.err;
    return set.exitCode == 0;
}

QString TestCliPreflight::settingsFile(const QString &name, const QJsonObject &overrides)
{
    // Starts from the running stack's client settings; each override replaces a key of the same
    // name or adds a new one. For example, {"iosMinimumOsFloor": "14.4"} leaves the rest as the
    // stack gives it and adds that floor.
    QJsonObject settings = m_stack.clientSettings();
    for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
        settings.insert(it.key(), it.value());
    // The same name always maps to the same file, so "context" is rewritten for each row that uses
    // it.
    const QString path = m_root.filePath(name + QStringLiteral(".json"));
    // An empty string signals a failed write; every caller checks for it.
    return TestStack::writeSettingsFile(path, settings) ? path : QString();
}

void TestCliPreflight::initTestCase()
{
    // The checks run in a set order. The binary and fixtures are checked first. The stack is
    // started before deployment.json is written, because that file copies
    // m_stack.clientSettings(). storeSettings comes last, since it needs both the bucket and
    // m_settings.
    QVERIFY2(QFileInfo(cliBinary()).isExecutable(),
             "PLUMEX_CLI_BINARY must name the built plumex-cli");
    QVERIFY2(!PreflightFixtures::folder().isEmpty(), "the pre-flight fixtures were not made");
    QVERIFY(m_root.isValid());
    m_home = m_root.filePath(QStringLiteral("home"));
    // Also creates home itself; publish rows later check that Documents holds no page sets.
    QVERIFY(QDir().mkpath(m_home + QStringLiteral("/Documents")));
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    m_settings = settingsFile(kDefaultSettings, {});
    QVERIFY(!m_settings.isEmpty());
    // A machine https address that is really https is the baseline: no https finding comes from
    // it. checkContextComesFromTheDeployment puts this same address back after each row.
    QVERIFY(storeSettings(QStringLiteral("https://cdn.example/")));
}

void TestCliPreflight::checkTellsWhatKeepsAPackageOut_data()
{
    // Exit code 1 goes with any "error" finding; notes and warnings alone leave 0. For example,
    // "expired" has an error plus a note, giving 1, while "expiring" has a warning plus a note,
    // giving 0.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("findings");
    QTest::addColumn<int>("exitCode");
    // The registered-devices note appears for every profile that lists devices; the enterprise,
    // App Store, corrupt and missing rows have none.
    const QString devices = QStringLiteral("note ios.registered-devices");
    QTest::newRow("development") << QStringLiteral("ios-development.ipa")
                                 << QStringList{QStringLiteral("note ios.development-build"),
                                                devices}
                                 << 0;
    QTest::newRow("ad hoc") << QStringLiteral("ios-adhoc.ipa") << QStringList{devices} << 0;
    QTest::newRow("enterprise") << QStringLiteral("ios-enterprise.ipa") << QStringList{} << 0;
    // An App Store profile has no device list, which is an error here, so the run exits 1.
    QTest::newRow("app store") << QStringLiteral("ios-appstore.ipa")
                               << QStringList{QStringLiteral("error ios.no-device-list")} << 1;
    QTest::newRow("expired") << QStringLiteral("ios-expired.ipa")
                             << QStringList{QStringLiteral("error ios.profile-expired"), devices}
                             << 1;
    QTest::newRow("expiring") << QStringLiteral("ios-expiring.ipa")
                              << QStringList{QStringLiteral("warning ios.profile-expiring"),
                                             devices}
                              << 0;
    QTest::newRow("certificate expired")
        << QStringLiteral("ios-cert-expired.ipa")
        << QStringList{QStringLiteral("error ios.certificate-expired"), devices} << 1;
    QTest::newRow("app id mismatch")
        << QStringLiteral("ios-mismatch.ipa")
        << QStringList{QStringLiteral("error ios.app-id-mismatch"), devices} << 1;
    // An unreadable or missing profile gives only its own error: no device note follows, as
    // nothing about devices could be read.
    QTest::newRow("corrupt profile")
        << QStringLiteral("ios-corrupt.ipa")
        << QStringList{QStringLiteral("error ios.profile-unreadable")} << 1;
    QTest::newRow("no profile") << QStringLiteral("ios-none.ipa")
                                << QStringList{QStringLiteral("error ios.profile-missing")} << 1;
    // Android packages signed with v1 or v2 both pass with no findings; only an unsigned package
    // is an error, and a debuggable one is a warning.
    QTest::newRow("android v1") << QStringLiteral("android-signed-v1.apk") << QStringList{} << 0;
    QTest::newRow("android v2") << QStringLiteral("android-signed-v2.apk") << QStringList{} << 0;
    QTest::newRow("android unsigned") << QStringLiteral("android-unsigned.apk")
                                      << QStringList{QStringLiteral("error android.unsigned")} << 1;
    QTest::newRow("android debuggable")
        << QStringLiteral("android-debuggable.apk")
        << QStringList{QStringLiteral("warning android.debuggable")} << 0;
}

void TestCliPreflight::checkTellsWhatKeepsAPackageOut()
{
    QFETCH(QString, file);
    QFETCH(QStringList, findings);
    QFETCH(int, exitCode);
    // A single fixture path with --json, so exactly one report event is expected back.
    const CliRun result = run({QStringLiteral("--settings"), m_settings, QStringLiteral("check"),
                               QStringLiteral("--json"), fixture(file)});
    // On a wrong exit code the message shows both streams, so the findings that caused it are
    // visible.
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err + result.out));
    const QList<QJsonObject> reports = result.events();
    QCOMPARE(reports.size(), 1);
    const QJsonObject &report = reports.constFirst();
    QCOMPARE(findingsOf(report), findings);
    // "file" holds the bare name as the fixture table gives it, while "path" holds the path as
    // passed on the command line.
    QCOMPARE(report.value(QStringLiteral("file")).toString(), file);
    QCOMPARE(report.value(QStringLiteral("path")).toString(), fixture(file));
    // The kind follows the extension alone: ".apk" gives android, anything else in this table
    // gives ios.
    QCOMPARE(report.value(QStringLiteral("kind")).toString(), file.endsWith(QLatin1String(".apk"))
                                                                  ? QStringLiteral("android")
                                                                  : QStringLiteral("ios"));
    // With one file, "ok" and exit code 0 must agree: a report is not ok exactly when the run
    // fails.
    QCOMPARE(report.value(QStringLiteral("ok")).toBool(), exitCode == 0);
    // Every finding must carry human-readable text besides its level and code.
    for (const QJsonValue &finding : report.value(QStringLiteral("findings")).toArray())
        QVERIFY(!finding.toObject().value(QStringLiteral("message")).toString().isEmpty());
    // The service answered: nothing is said about unchecked addresses.
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
}

void TestCliPreflight::checkReportsEveryFileInOrder()
{
    // One package with an error, one clean and one with only a warning, so each text form and the
    // exit rule are seen in a single run.
    const QStringList files{QStringLiteral("ios-none.ipa"), QStringLiteral("ios-enterprise.ipa"),
                            QStringLiteral("android-debuggable.apk")};
    QStringList arguments{QStringLiteral("--settings"), m_settings, QStringLiteral("check")};
    for (const QString &file : files)
        arguments.append(fixture(file));

    // Text: a heading per file, one line per finding under it, "no findings" for a clean one.
    const CliRun text = run(arguments);
    // One erring package is enough to make the whole run exit 1, even though the other two would
    // pass.
    QVERIFY2(text.exitCode == 1, qPrintable(text.err));
    const QStringList lines = text.outLines();
    // Three headings, plus one finding line, the "no findings" line and another finding line, make
    // six.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.at(0), fixture(files.at(0)) + u':');
    // The prefix is 29 characters (two spaces, "error", a space, the 19-character code, a colon
    // and a space), so a length above 30 demands at least two characters of message after it.
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("  error ios.profile-missing: ")) &&
                 lines.at(1).size() > 30,
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), fixture(files.at(1)) + u':');
    QCOMPARE(lines.at(3), QStringLiteral("  no findings"));
    QCOMPARE(lines.at(4), fixture(files.at(2)) + u':');
    QVERIFY2(lines.at(5).startsWith(QStringLiteral("  warning android.debuggable: ")),
             qPrintable(lines.at(5)));

    // JSON: one object per file, in the order given; without the erring file all is well.
    arguments.append(QStringLiteral("--json"));
    const CliRun json = run(arguments);
    QCOMPARE(json.exitCode, 1);
    const QList<QJsonObject> reports = json.events();
    QCOMPARE(reports.size(), files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        QCOMPARE(reports.at(i).value(QStringLiteral("file")).toString(), files.at(i));
        // Only the first report, the one for ios-none.ipa, is not ok; a warning alone keeps "ok"
        // true.
        QCOMPARE(reports.at(i).value(QStringLiteral("ok")).toBool(), i != 0);
    }
    // Still in JSON mode, with only the clean package and the one with a warning left, the run
    // exits 0: warnings never fail check.
    arguments.removeOne(fixture(files.at(0)));
    QCOMPARE(run(arguments).exitCode, 0);
}

void TestCliPreflight::checkContextComesFromTheDeployment_data()
{
    // A key named "none" makes the test point --settings at a file that does not exist, instead of
    // writing one.
    QTest::addColumn<QJsonObject>("deployment"); // overrides; "none": no settings file at all
    QTest::addColumn<QString>("httpsUrl");       // stored for the machine
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("findings");
    // Matched as a substring of standard error, so only a part of the line is given; standard
    // error must also hold exactly one line.
    QTest::addColumn<QString>("said"); // once on standard error; empty: nothing there

    const QString https = QStringLiteral("https://cdn.example/");
    const QString enterprise = QStringLiteral("ios-enterprise.ipa");
    const QString android = QStringLiteral("android-signed-v1.apk");
    const QStringList none;
    // Only the presence of the "none" key matters; its value is never read.
    const QJsonObject noFile{{QStringLiteral("none"), true}};
    const QString unchecked = QStringLiteral("note ios.addresses-unchecked");

    QTest::newRow("https address")
        << QJsonObject{} << https << none << enterprise << none << QString();
    // The machine's https address given over plain http is an error, so the run exits 1.
    QTest::newRow("https address over http")
        << QJsonObject{} << QStringLiteral("http://cdn.example/") << none << enterprise
        << QStringList{QStringLiteral("error ios.https-address-not-https")} << QString();
    // An empty httpsUrl adds no --https-url to `config set`; the install service keeps the https
    // address set for the stack in m_stack's options.
    QTest::newRow("install service over https")
        << QJsonObject{} << QString() << none << enterprise << none << QString();
    // Overrides the stack's https install service with an http one, which becomes an error.
    QTest::newRow("install service over http")
        << QJsonObject{{QStringLiteral("installServiceBaseUrl"),
                        QStringLiteral("http://127.0.0.1:9080")}}
        << QString() << none << enterprise
        << QStringList{QStringLiteral("error ios.install-service-not-https")} << QString();
    // Without deployment settings the addresses cannot be checked: a note on each report and one
    // line on standard error, not one per file.
    QTest::newRow("no deployment settings")
        << noFile << https << none << enterprise << QStringList{unchecked}
        << QStringLiteral("the install addresses are not checked: deployment settings");
    // The --ios-floor option still works with no deployment, so its warning comes before the
    // unchecked note.
    QTest::newRow("no deployment settings, floors still apply")
        << noFile << https << QStringList{QStringLiteral("--ios-floor"), QStringLiteral("14")}
        << enterprise
        << QStringList{QStringLiteral("warning ios.minimum-os-above-floor"), unchecked}
        << QStringLiteral("the install addresses are not checked");
    // "closed" is replaced in the test by an address on a port where nothing answers; the service
    // cannot be asked, so the addresses go unchecked and the error line names the /getConfig.php
    // request.
    QTest::newRow("service unreachable")
        << QJsonObject{{QStringLiteral("serviceBaseUrl"), QStringLiteral("closed")}} << https
        << none << enterprise << QStringList{unchecked} << QStringLiteral("/getConfig.php");
    // The enterprise fixture warns under floors 14, 14.0 and 14.4 but not under 15 or 16.0, so a
    // warning means the package's minimum OS is above the floor given.
    QTest::newRow("ios floor option")
        << QJsonObject{} << https << QStringList{QStringLiteral("--ios-floor=14.0")} << enterprise
        << QStringList{QStringLiteral("warning ios.minimum-os-above-floor")} << QString();
    QTest::newRow("ios floor option at the minimum OS")
        << QJsonObject{} << https
        << QStringList{QStringLiteral("--ios-floor"), QStringLiteral("15")} << enterprise << none
        << QString();
    QTest::newRow("ios floor of the deployment")
        << QJsonObject{{QStringLiteral("iosMinimumOsFloor"), QStringLiteral("14.4")}} << https
        << none << enterprise << QStringList{QStringLiteral("warning ios.minimum-os-above-floor")}
        << QString();
    // The option wins over the deployment's floor: 16.0 replaces 14.4, and the warning that 14.4
    // gave is gone.
    QTest::newRow("option over the deployment's floor")
        << QJsonObject{{QStringLiteral("iosMinimumOsFloor"), QStringLiteral("14.4")}} << https
        << QStringList{QStringLiteral("--ios-floor"), QStringLiteral("16.0")} << enterprise << none
        << QString();
    // Android floors are API levels; both 19 given as an option and 20 from the deployment warn
    // for the v1-signed fixture.
    QTest::newRow("android floor option")
        << QJsonObject{} << https
        << QStringList{QStringLiteral("--android-floor"), QStringLiteral("19")} << android
        << QStringList{QStringLiteral("warning android.min-sdk-above-floor")} << QString();
    QTest::newRow("android floor of the deployment")
        << QJsonObject{{QStringLiteral("androidMinSdkFloor"), QStringLiteral("20")}} << https
        << none << android << QStringList{QStringLiteral("warning android.min-sdk-above-floor")}
        << QString();
}

void TestCliPreflight::checkContextComesFromTheDeployment()
{
    QFETCH(QJsonObject, deployment);
    QFETCH(QString, httpsUrl);
    QFETCH(QStringList, options);
    QFETCH(QString, file);
    QFETCH(QStringList, findings);
    QFETCH(QString, said);
    // Each row stores its own machine https address first; an empty one stores none.
    QVERIFY(storeSettings(httpsUrl));
    // The guard puts the baseline address back when the test function returns, including an early
    // return from a failed QCOMPARE, so later rows and tests start from it.
    const auto restore =
        qScopeGuard([this] { QVERIFY(storeSettings(QStringLiteral("https://cdn.example/"))); });

    // A settings file that is not there: the deployment cannot be had.
    QStringList arguments{QStringLiteral("--settings"), m_root.filePath(QStringLiteral("absent"))};
    // Made for every row but only used by the "service unreachable" row.
    const ClosedPort closed; // a port held closed: nothing answers there
    // Rows without the "none" key get a real settings file written from their overrides; otherwise
    // the "absent" path stays.
    if (!deployment.contains(QStringLiteral("none"))) {
        if (deployment.value(QStringLiteral("serviceBaseUrl")) == QLatin1String("closed")) {
            QVERIFY(closed.port() != 0);
            deployment.insert(QStringLiteral("serviceBaseUrl"),
                              QStringLiteral("http://127.0.0.1:%1/api").arg(closed.port()));
        }
        // Rewritten each row, so overrides from one row never carry into the next.
        const QString path = settingsFile(QStringLiteral("context"), deployment);
        QVERIFY(!path.isEmpty());
        arguments = QStringList{QStringLiteral("--settings"), path};
    }
    // Two files: whatever is said about the addresses is said once.
    arguments << QStringLiteral("check") << options << QStringLiteral("--json") << fixture(file)
              << fixture(file);
    const CliRun result = run(arguments);
    // The expected exit code comes from the findings: 1 when any of them starts with "error ", as
    // in {"error ios.https-address-not-https"}; 0 for notes and warnings alone, as in {"note
    // ios.addresses-unchecked"}.
    QVERIFY2(result.exitCode == (findings.join(u' ').contains(QStringLiteral("error ")) ? 1 : 0),
             qPrintable(result.err + result.out));
    const QList<QJsonObject> reports = result.events();
    QCOMPARE(reports.size(), 2);
    // Both copies of the file must get identical findings, in the same order.
    QCOMPARE(findingsOf(reports.at(0)), findings);
    QCOMPARE(findingsOf(reports.at(1)), findings);
    if (said.isEmpty()) {
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    } else {
        // Exactly one newline means exactly one line on standard error.
        QCOMPARE(result.err.count(u'\n'), 1);
        QVERIFY2(result.err.contains(said), qPrintable(result.err));
    }
}

void TestCliPreflight::usageErrorsExitWithTwo_data()
{
    // Each row's arguments are run after "--settings" and m_settings, so the settings file is
    // never what fails.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString ipa = QStringLiteral("ios-none.ipa");
    const QString check = QStringLiteral("check");
    const QString publish = QStringLiteral("publish");
    QTest::newRow("no files") << QStringList{check, QStringLiteral("--json")}
                              << QStringLiteral("check: no package files given");
    QTest::newRow("ios floor word")
        << QStringList{check, QStringLiteral("--ios-floor"), QStringLiteral("fifteen"), ipa}
        << QStringLiteral("--ios-floor must be a version");
    QTest::newRow("ios floor trailing dot")
        << QStringList{check, QStringLiteral("--ios-floor=15."), ipa}
        << QStringLiteral("--ios-floor must be a version");
    // Zero is outside the accepted API range of 1 to 1000.
    QTest::newRow("android floor zero")
        << QStringList{check, QStringLiteral("--android-floor"), QStringLiteral("0"), ipa}
        << QStringLiteral("--android-floor must be an API level from 1 to 1000");
    // An API level is a whole number, so "7.0" is rejected; publish validates floors the same way
    // check does.
    QTest::newRow("android floor version")
        << QStringList{publish, QStringLiteral("--android-floor=7.0"), ipa}
        << QStringLiteral("--android-floor must be an API level");
    QTest::newRow("publish ios floor")
        << QStringList{publish, QStringLiteral("--ios-floor"), QStringLiteral("x"), ipa}
        << QStringLiteral("--ios-floor must be a version");
    QTest::newRow("check is never strict") << QStringList{check, QStringLiteral("--strict"), ipa}
                                           << QStringLiteral("check does not take --strict");
    QTest::newRow("strict takes no value")
        << QStringList{publish, QStringLiteral("--strict=yes"), ipa}
        << QStringLiteral("option --strict takes no value");
    QTest::newRow("inspect takes no floor")
        << QStringList{QStringLiteral("inspect"), QStringLiteral("--ios-floor"),
                       QStringLiteral("15.0"), ipa}
        << QStringLiteral("inspect does not take --ios-floor");
    // A file with an unsupported extension fails the whole run as a usage error even though the
    // package before it is valid.
    QTest::newRow("unsupported extension")
        << QStringList{check, ipa, QStringLiteral("profile.mobileprovision")}
        << QStringLiteral("unsupported package profile.mobileprovision");
    QTest::newRow("missing file") << QStringList{check, QStringLiteral("/nonexistent/app.apk")}
                                  << QStringLiteral("cannot read the package file "
                                                    "/nonexistent/app.apk");
}

void TestCliPreflight::usageErrorsExitWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const CliRun result = run(QStringList{QStringLiteral("--settings"), m_settings} + arguments);
    // Usage errors take exit code 2, apart from the 1 that findings give.
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Nothing is written to standard output, not even a report for a valid file named before the
    // bad one.
    QVERIFY(result.out.isEmpty());
}

void TestCliPreflight::inspectSummarizesSigning_data()
{
    QTest::addColumn<QString>("file");
    // Keys are slash-separated paths read with member(); each value must equal what the report
    // holds there.
    QTest::addColumn<QJsonObject>("members"); // path of names: value
    // Each line must occur whole among the text output's lines; an empty list checks only that the
    // text run exits 0.
    QTest::addColumn<QStringList>("lines");   // among the text's lines
    const QString verifies =
        QStringLiteral("signature:     verifies against its own certificates (not trusted: no "
                       "Apple root here)");
    QTest::newRow("development")
        << QStringLiteral("ios-development.ipa")
        << QJsonObject{{QStringLiteral("profile/state"), QStringLiteral("read")},
                       {QStringLiteral("profile/type"), QStringLiteral("development")},
                       {QStringLiteral("profile/teamId"), QStringLiteral("TEAMID1234")},
                       {QStringLiteral("profile/teamName"), QStringLiteral("Fixture Inc.")},
                       {QStringLiteral("profile/appId"), QStringLiteral("TEAMID1234.com.plumex.*")},
                       {QStringLiteral("profile/deviceCount"), 3},
                       {QStringLiteral("profile/signatureVerifies"), true}}
        << QStringList{QStringLiteral("profile type:  development"),
                       QStringLiteral("team:          Fixture Inc. (TEAMID1234)"),
                       QStringLiteral("app id:        TEAMID1234.com.plumex.*"),
                       QStringLiteral("devices:       3"), verifies};
    // An enterprise profile reports a device count of 0, which the text form shows as "all
    // (enterprise)".
    QTest::newRow("enterprise") << QStringLiteral("ios-enterprise.ipa")
                                << QJsonObject{{QStringLiteral("profile/type"),
                                                QStringLiteral("enterprise")},
                                               {QStringLiteral("profile/deviceCount"), 0}}
                                << QStringList{QStringLiteral("profile type:  enterprise"),
                                               QStringLiteral("devices:       all (enterprise)")};
    QTest::newRow("no profile")
        << QStringLiteral("ios-none.ipa")
        << QJsonObject{{QStringLiteral("profile/state"), QStringLiteral("missing")}}
        << QStringList{
               QStringLiteral("profile:       missing (the app has no embedded.mobileprovision)")};
    QTest::newRow("corrupt profile")
        << QStringLiteral("ios-corrupt.ipa")
        << QJsonObject{{QStringLiteral("profile/state"), QStringLiteral("unreadable")}}
        << QStringList{};
    // The Android rows check the signing schemes one by one, e.g. a v2-only package has v1 and v3
    // false.
    QTest::newRow("android v2") << QStringLiteral("android-signed-v2.apk")
                                << QJsonObject{{QStringLiteral("signing/signed"), true},
                                               {QStringLiteral("signing/v1"), false},
                                               {QStringLiteral("signing/v2"), true},
                                               {QStringLiteral("signing/v3"), false}}
                                << QStringList{};
    QTest::newRow("android debuggable") << QStringLiteral("android-debuggable.apk")
                                        << QJsonObject{{QStringLiteral("signing/v1"), true},
                                                       {QStringLiteral("signing/v2"), true},
                                                       {QStringLiteral("signing/v3"), true},
                                                       {QStringLiteral("debuggable"), true}}
                                        << QStringList{};
    // An unsigned package reports signed false and an empty list of signature files.
    QTest::newRow("android unsigned")
        << QStringLiteral("android-unsigned.apk")
        << QJsonObject{{QStringLiteral("signing/signed"), false},
                       {QStringLiteral("signing/signatureFiles"), QJsonArray()}}
        << QStringList{};
    QTest::newRow("android v1, not debuggable")
        << QStringLiteral("android-signed-v1.apk")
        << QJsonObject{{QStringLiteral("signing/signatureFiles"),
                        QJsonArray{QStringLiteral("META-INF/CERT.RSA")}},
                       {QStringLiteral("debuggable"), false}}
        << QStringList{};
}

void TestCliPreflight::inspectSummarizesSigning()
{
    QFETCH(QString, file);
    QFETCH(QJsonObject, members);
    QFETCH(QStringList, lines);
    // inspect is run without --settings, and it must exit 0 even for packages that check rejects.
    const CliRun json = run({QStringLiteral("inspect"), QStringLiteral("--json"), fixture(file)});
    QVERIFY2(json.exitCode == 0, qPrintable(json.err));
    const QList<QJsonObject> reports = json.events();
    QCOMPARE(reports.size(), 1);
    const QJsonObject &report = reports.constFirst();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
        QVERIFY2(member(report, it.key()) == it.value(), qPrintable(it.key()));

    const QJsonObject profile = report.value(QStringLiteral("profile")).toObject();
    // Android reports have no "profile" object, so state is empty for them and neither branch
    // below runs; "missing" profiles also skip both.
    const QString state = profile.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("read")) {
        // Dates in ISO form, the profile made before it ends; every certificate with its end.
        const QDateTime created =
            QDateTime::fromString(profile.value(QStringLiteral("created")).toString(), Qt::ISODate);
        const QDateTime expires =
            QDateTime::fromString(profile.value(QStringLiteral("expires")).toString(), Qt::ISODate);
        // Both dates must parse as ISO dates, and the profile must be created before it expires.
        QVERIFY(created.isValid() && expires.isValid() && created < expires);
        const QJsonArray certificates =
            profile.value(QStringLiteral("developerCertificates")).toArray();
        // A read profile must list at least one developer certificate, each with a subject holding
        // "CN=" and an ISO end date.
        QVERIFY(!certificates.isEmpty());
        for (const QJsonValue &certificate : certificates) {
            QVERIFY(certificate.toObject()
                        .value(QStringLiteral("subject"))
                        .toString()
                        .contains(QStringLiteral("CN=")));
            QVERIFY(QDateTime::fromString(
                        certificate.toObject().value(QStringLiteral("notAfter")).toString(),
                        Qt::ISODate)
                        .isValid());
        }
    } else if (state == QLatin1String("unreadable")) {
        // An unreadable profile must explain itself in "problem".
        QVERIFY2(profile.value(QStringLiteral("problem"))
                     .toString()
                     .contains(QStringLiteral("no readable profile")),
                 qPrintable(profile.value(QStringLiteral("problem")).toString()));
    }

    // The same file is inspected again in text form, without --json.
    const CliRun text = run({QStringLiteral("inspect"), fixture(file)});
    QVERIFY2(text.exitCode == 0, qPrintable(text.err));
    const QStringList outLines = text.outLines();
    // QStringList::contains matches whole lines, so the padding after each label must be exact.
    for (const QString &line : lines)
        QVERIFY2(outLines.contains(line), qPrintable(text.out));
}

void TestCliPreflight::publishTellsFindingsAndStrictStops_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("files");
    // Errors count here too: each entry is "file level code", as told in order for every file.
    QTest::addColumn<QStringList>("warnings"); // "file level code", in order
    QTest::addColumn<QStringList>("published");
    // Files stopped by the pre-flight check; every "failed" event must give the reason
    // "preflight".
    QTest::addColumn<QStringList>("failed"); // with reason "preflight"
    const QString none = QStringLiteral("ios-none.ipa");
    const QString debuggable = QStringLiteral("android-debuggable.apk");
    const QString enterprise = QStringLiteral("ios-enterprise.ipa");
    const QString missing = QStringLiteral("ios-none.ipa error ios.profile-missing");
    const QString debug = QStringLiteral("android-debuggable.apk warning android.debuggable");
    // Each of the first two rows is added twice, once with --json and once in text form, with the
    // same expectations.
    for (const bool json : {true, false}) {
        const QStringList format = json ? QStringList{QStringLiteral("--json")} : QStringList{};
        const char *mode = json ? "json" : "text";
        // Without --strict an error is only told: ios-none.ipa is still published despite its
        // missing profile.
        QTest::addRow("findings told, %s", mode)
            << format << QStringList{none, debuggable} << QStringList{missing, debug}
            << QStringList{none, debuggable} << QStringList{};
        // With --strict the package with an error fails and is not published, while the one with
        // only a warning still is.
        QTest::addRow("strict stops the erring package, %s", mode)
            << format + QStringList{QStringLiteral("--strict")} << QStringList{none, debuggable}
            << QStringList{missing, debug} << QStringList{debuggable} << QStringList{none};
    }
    // --strict passes a package whose only finding is a warning, and --ios-floor given to publish
    // applies to the whole run.
    QTest::newRow("strict passes warnings, floor of the run")
        << QStringList{QStringLiteral("--json"), QStringLiteral("--strict"),
                       QStringLiteral("--ios-floor"), QStringLiteral("14")}
        << QStringList{enterprise}
        << QStringList{QStringLiteral("ios-enterprise.ipa warning ios.minimum-os-above-floor")}
        << QStringList{enterprise} << QStringList{};
}

void TestCliPreflight::publishTellsFindingsAndStrictStops()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, files);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, published);
    QFETCH(QStringList, failed);
    QStringList arguments{QStringLiteral("--settings"), m_settings, QStringLiteral("publish")};
    arguments += options;
    for (const QString &file : files)
        arguments.append(fixture(file));
    const CliRun result = run(arguments);
    // Any failed package makes the run exit 1; otherwise it exits 0.
    QVERIFY2(result.exitCode == (failed.isEmpty() ? 0 : 1), qPrintable(result.err));

    if (!options.contains(QStringLiteral("--json"))) {
        // A line per finding on standard error, as check words it; a line per page on output.
        for (const QString &warning : warnings) {
            // Splits "file level code" into its three words; e.g. "ios-none.ipa error
            // ios.profile-missing" must appear as "plumex-cli: ios-none.ipa: error
            // ios.profile-missing: " on standard error.
            const QStringList parts = warning.split(u' ');
            QVERIFY2(result.err.contains(QStringLiteral("plumex-cli: %1: %2 %3: ")
                                             .arg(parts.at(0), parts.at(1), parts.at(2))),
                     qPrintable(result.err));
        }
        // Text output carries one line per published package and nothing else.
        QCOMPARE(result.outLines().size(), published.size());
        if (!failed.isEmpty()) {
            // With --strict and two files, one stopped, the summary reads "1 of 2 packages
            // failed".
            QVERIFY2(result.err.contains(QStringLiteral("%1 of %2 packages failed")
                                             .arg(failed.size())
                                             .arg(files.size())),
                     qPrintable(result.err));
        }
        // Text rows end here; the event checks below are for JSON rows only.
        return;
    }
    QStringList told;
    // Only warning events of kind "preflight" are collected; warnings of any other kind are
    // skipped.
    for (const QJsonObject &event : result.eventsNamed(QStringLiteral("warning"))) {
        if (event.value(QStringLiteral("kind")).toString() != QLatin1String("preflight"))
            continue;
        QVERIFY(!event.value(QStringLiteral("message")).toString().isEmpty());
        told.append(QStringList{event.value(QStringLiteral("file")).toString(),
                                event.value(QStringLiteral("level")).toString(),
                                event.value(QStringLiteral("code")).toString()}
                        .join(u' '));
    }
    // Compared in order, so the findings must be told file by file as the files were given.
    QCOMPARE(told, warnings);
    QStringList publishedFiles;
    for (const QJsonObject &event : result.eventsNamed(QStringLiteral("published")))
        publishedFiles.append(event.value(QStringLiteral("file")).toString());
    QCOMPARE(publishedFiles, published);
    QStringList failedFiles;
    for (const QJsonObject &event : result.eventsNamed(QStringLiteral("failed"))) {
        // A package may fail here only because of the pre-flight check, not for some other reason.
        QCOMPARE(event.value(QStringLiteral("reason")).toString(), QStringLiteral("preflight"));
        failedFiles.append(event.value(QStringLiteral("file")).toString());
    }
    QCOMPARE(failedFiles, failed);
    // value(0) yields an empty object when there is no "finished" event, and its counts then read
    // as 0.
    const QJsonObject finished = result.eventsNamed(QStringLiteral("finished")).value(0);
    QCOMPARE(finished.value(QStringLiteral("published")).toInt(), int(published.size()));
    QCOMPARE(finished.value(QStringLiteral("failed")).toInt(), int(failed.size()));
    // A stopped package leaves no page set behind.
    QCOMPARE(
        QDir(m_home + QStringLiteral("/Documents"))
            .entryList({QStringLiteral("*-plumex-*")}, QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList());
}

int main(int argc, char *argv[])
{
    // QTest's own options, such as a test function name or row, are read from argc and argv by
    // qExec.
    QCoreApplication app(argc, argv);
    TestCliPreflight test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cli_preflight.moc"
