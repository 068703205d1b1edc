// The package checker over real packages: the fixtures, and files that are no package at all.
#include "TestPreflight.h"

#include "PreflightCheckSupport.h"
#include "PreflightFixtures.h"

#include "workflow/PackageChecker.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace PreflightCheckSupport;

namespace {

// Made by the test in its own folder, beside the fixtures.
const QStringList kMadeFiles{u"garbage.ipa"_qs, u"garbage.apk"_qs, u"notes.txt"_qs};

// Uses the same floors and addresses as the check tests, so a fixture package's findings can match
// those of a hand-made identity of the same kind.
PreflightContext checkerContext()
{
    PreflightContext context = baseContext();
    context.now = {}; // the checker takes its own
    return context;
}

// Lists the reports' file names in arrival order, for comparison against the order of the check
// calls.
QStringList fileNames(const QList<PackageCheck> &checks)
{
    QStringList names;
    for (const PackageCheck &check : checks)
        names.append(check.entry.fileName);
    return names;
}

} // namespace

// Files the test makes itself go into a "made" folder under m_root, written once with bytes that
// form no archive. Names starting with "missing" get a path there but no file, so the checker
// meets a file that does not exist. Any other name comes from PreflightFixtures, where an empty
// path means the fixtures could not be made.
QString TestPreflight::fixture(const QString &name)
{
    if (kMadeFiles.contains(name) || name.startsWith(u"missing"_qs)) {
        const QString folder = m_root.filePath(u"made"_qs);
        QDir().mkpath(folder);
        const QString path = folder + u'/' + name;
        // An existing file is kept as it is, so later rows reuse it.
        if (!name.startsWith(u"missing"_qs) && !QFileInfo::exists(path)) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write("these are not the bytes of any archive\n");
        }
        return path;
    }
    const QString path = PreflightFixtures::path(name);
    if (path.isEmpty())
        qWarning("the pre-flight fixtures could not be made");
    return path;
}

// Each row names a file, the findings expected for it and whether an identity is expected back.
// Only files that cannot be read as packages, missing ones included, come back without an identity
// and with the single unreadable error.
void TestPreflight::checkerFindingsOfPackages_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("readable");

    const QString devices = u"note ios.registered-devices"_qs;
    QTest::newRow("development") << u"ios-development.ipa"_qs
                                 << QStringList{u"note ios.development-build"_qs, devices} << true;
    QTest::newRow("ad hoc") << u"ios-adhoc.ipa"_qs << QStringList{devices} << true;
    QTest::newRow("enterprise") << u"ios-enterprise.ipa"_qs << QStringList{} << true;
    QTest::newRow("app store") << u"ios-appstore.ipa"_qs
                               << QStringList{u"error ios.no-device-list"_qs} << true;
    // These iOS fixtures carry device lists, so the devices note follows their own finding.
    QTest::newRow("expired") << u"ios-expired.ipa"_qs
                             << QStringList{u"error ios.profile-expired"_qs, devices} << true;
    QTest::newRow("expiring") << u"ios-expiring.ipa"_qs
                              << QStringList{u"warning ios.profile-expiring"_qs, devices} << true;
    QTest::newRow("certificate expired")
        << u"ios-cert-expired.ipa"_qs << QStringList{u"error ios.certificate-expired"_qs, devices}
        << true;
    QTest::newRow("app id mismatch")
        << u"ios-mismatch.ipa"_qs << QStringList{u"error ios.app-id-mismatch"_qs, devices} << true;
    QTest::newRow("corrupt envelope")
        << u"ios-corrupt.ipa"_qs << QStringList{u"error ios.profile-unreadable"_qs} << true;
    QTest::newRow("no profile") << u"ios-none.ipa"_qs
                                << QStringList{u"error ios.profile-missing"_qs} << true;
    QTest::newRow("apk v1") << u"android-signed-v1.apk"_qs << QStringList{} << true;
    QTest::newRow("apk v2") << u"android-signed-v2.apk"_qs << QStringList{} << true;
    QTest::newRow("apk unsigned") << u"android-unsigned.apk"_qs
                                  << QStringList{u"error android.unsigned"_qs} << true;
    QTest::newRow("apk debuggable")
        << u"android-debuggable.apk"_qs << QStringList{u"warning android.debuggable"_qs} << true;

    const QStringList unreadable{u"error package.unreadable"_qs};
    QTest::newRow("ipa not a zip") << u"garbage.ipa"_qs << unreadable << false;
    QTest::newRow("apk not a zip") << u"garbage.apk"_qs << unreadable << false;
    QTest::newRow("not a package") << u"notes.txt"_qs << unreadable << false;
    QTest::newRow("ipa missing") << u"missing.ipa"_qs << unreadable << false;
    QTest::newRow("apk missing") << u"missing.apk"_qs << unreadable << false;
}

void TestPreflight::checkerFindingsOfPackages()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    QFETCH(bool, readable);

    // check() returns at once with the checker busy. The result arrives later through the checked
    // signal, and idle follows once nothing is left; the wait allows one minute.
    const QString path = fixture(file);
    QVERIFY(!path.isEmpty());
    PackageChecker checker;
    checker.setContext(checkerContext());
    QSignalSpy checked(&checker, &PackageChecker::checked);
    QSignalSpy idle(&checker, &PackageChecker::idle);
    checker.check({file, path});
    QVERIFY(checker.isBusy());
    QCOMPARE(checked.size(), 0); // never before check() has returned
    QTRY_COMPARE_WITH_TIMEOUT(idle.size(), 1, 60000);

    QCOMPARE(checked.size(), 1);
    // The report carries the entry it was asked for, unchanged, together with the findings and,
    // for a readable package, its identity.
    const auto result = checked.constFirst().at(0).value<PackageCheck>();
    QCOMPARE(result.entry, (QueueEntry{file, path}));
    QCOMPARE(levelsAndCodes(result.findings), expected);
    QCOMPARE(result.identity.has_value(), readable);
    if (readable)
        QCOMPARE(result.identity->bundleId, std::optional<QString>(u"com.plumex.fixture"_qs));
    QVERIFY(!checker.isBusy());
}

// Six files, readable and not, are queued at once. The reports must come back in queue order, and
// idle must come only once, after the last report.
void TestPreflight::checkerReportsInOrderThenIdle()
{
    const QStringList files{
        u"notes.txt"_qs,   u"ios-development.ipa"_qs, u"android-unsigned.apk"_qs,
        u"garbage.ipa"_qs, u"ios-adhoc.ipa"_qs,       u"android-signed-v2.apk"_qs};
    PackageChecker checker;
    checker.setContext(checkerContext());
    QList<PackageCheck> checks;
    int idles = 0;
    connect(&checker, &PackageChecker::checked, this,
            [&](const PackageCheck &check) { checks.append(check); });
    connect(&checker, &PackageChecker::idle, this, [&] {
        ++idles;
        QCOMPARE(checks.size(), files.size()); // idle only once every check has reported
    });
    for (const QString &file : files) {
        const QString path = fixture(file);
        QVERIFY(!path.isEmpty());
        checker.check({file, path});
    }
    QCOMPARE(checks.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(idles, 1, 60000);

    QCOMPARE(fileNames(checks), files);
    // Indexes 2 and 4 are the unsigned APK and the ad hoc IPA, which show that each report holds
    // its own file's findings.
    QCOMPARE(levelsAndCodes(checks.at(2).findings), QStringList{u"error android.unsigned"_qs});
    QCOMPARE(levelsAndCodes(checks.at(4).findings), QStringList{u"note ios.registered-devices"_qs});
    QVERIFY(!checker.isBusy());
}

// clear() drops queued checks without reporting them and leaves the checker not busy, and checks
// asked for afterwards run as usual.
void TestPreflight::checkerClearDropsWhatWasQueued()
{
    const auto entry = [this](const QString &file) { return QueueEntry{file, fixture(file)}; };

    // Cleared by a receiver of the first report, which then asks for another check.
    {
        PackageChecker checker;
        checker.setContext(checkerContext());
        QList<PackageCheck> checks;
        // Clearing from inside the first report drops the ad hoc IPA and notes.txt still waiting.
        // The check asked for right after is the next report, and idle comes only once.
        connect(&checker, &PackageChecker::checked, this, [&](const PackageCheck &check) {
            checks.append(check);
            if (checks.size() == 1) {
                checker.clear();
                QVERIFY(!checker.isBusy());
                checker.check(entry(u"android-debuggable.apk"_qs));
            }
        });
        QSignalSpy idle(&checker, &PackageChecker::idle);
        checker.check(entry(u"ios-enterprise.ipa"_qs));
        checker.check(entry(u"ios-adhoc.ipa"_qs));
        checker.check(entry(u"notes.txt"_qs));
        QTRY_COMPARE_WITH_TIMEOUT(idle.size(), 1, 60000);
        QCOMPARE(fileNames(checks),
                 (QStringList{u"ios-enterprise.ipa"_qs, u"android-debuggable.apk"_qs}));
    }

    // Cleared while a package is being read and others wait.
    for (const QString &first : {u"ios-development.ipa"_qs, u"notes.txt"_qs}) {
        // The first entry is a readable IPA in one pass and a file that cannot be read in the
        // other. Clearing while it is being read means its result is never reported, and only the
        // check asked for after the clear comes through.
        PackageChecker checker;
        checker.setContext(checkerContext());
        QSignalSpy checked(&checker, &PackageChecker::checked);
        QSignalSpy idle(&checker, &PackageChecker::idle);
        checker.check(entry(first));
        checker.check(entry(u"android-unsigned.apk"_qs));
        checker.clear();
        QVERIFY(!checker.isBusy());
        checker.check(entry(u"ios-expiring.ipa"_qs));
        QTRY_COMPARE_WITH_TIMEOUT(idle.size(), 1, 60000);
        QCOMPARE(checked.size(), 1);
        const auto result = checked.constFirst().at(0).value<PackageCheck>();
        QCOMPARE(result.entry.fileName, u"ios-expiring.ipa"_qs);
        QCOMPARE(levelsAndCodes(result.findings), (QStringList{u"warning ios.profile-expiring"_qs,
                                                               u"note ios.registered-devices"_qs}));
    }
}
