// The check itself: findings of hand-made identities, their texts, the context from settings.
#include "TestPreflight.h"

#include "PreflightCheckSupport.h"

#include "service/DeploymentSettings.h"
#include "workflow/Preflight.h"

#include <QTest>

using namespace PreflightCheckSupport;

namespace {

using Type = ProvisioningProfile::Type;

// Leaves the identity and the context exactly as built, so the row sees only the findings of the
// unaltered fixture identity under the base context.
void noChange(PackageIdentity &, PreflightContext &) {}

} // namespace

// Each row pairs a fixture identity with a Change applied just before the check and the exact list
// of findings expected. Each finding is written as a level name, a space and a code. An empty list
// means the check must find nothing at all.
void TestPreflight::findingsOfIdentities_data()
{
    QTest::addColumn<PackageIdentity>("identity");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("expected");

    // Most rows below start from the enterprise identity, which gives no finding on its own, and
    // change a single fact. Any finding in such a row therefore comes from that change.
    const PackageIdentity development = iosIdentity(Type::Development);
    const PackageIdentity adHoc = iosIdentity(Type::AdHoc);
    const PackageIdentity enterprise = iosIdentity(Type::Enterprise);
    const PackageIdentity appStore = iosIdentity(Type::AppStore);
    const PackageIdentity android = androidIdentity();
    // Kept in one string because the development, ad hoc and several fixture rows all expect this
    // note.
    const QString devices = u"note ios.registered-devices"_qs;

    // The profile's type.
    QTest::newRow("development") << development << Change(noChange)
                                 << QStringList{u"note ios.development-build"_qs, devices};
    // An ad hoc profile brings the devices note but not the development-build note.
    QTest::newRow("ad hoc") << adHoc << Change(noChange) << QStringList{devices};
    QTest::newRow("enterprise") << enterprise << Change(noChange) << QStringList{};
    // An App Store profile is expected to give the same code as an ad hoc profile whose device
    // list has been emptied.
    QTest::newRow("app store") << appStore << Change(noChange)
                               << QStringList{u"error ios.no-device-list"_qs};
    // Emptying the devices turns the ad hoc devices note into this error; the note does not also
    // appear beside it.
    QTest::newRow("ad hoc without devices")
        << adHoc << Change([](PackageIdentity &i, PreflightContext &) { i.profile->devices = {}; })
        << QStringList{u"error ios.no-device-list"_qs};
    // Once the profile is reset, the state alone decides the finding. Missing and Unreadable are
    // errors, while NotRead gives nothing at all, so a profile that was never looked for is not
    // reported as absent.
    QTest::newRow("profile missing")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               i.profileState = PackageIdentity::ProfileState::Missing;
               i.profile.reset();
           })
        << QStringList{u"error ios.profile-missing"_qs};
    // The problem text is filled in because the unreadable message is expected to quote it, as the
    // messages test checks with another text.
    QTest::newRow("profile unreadable")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               i.profileState = PackageIdentity::ProfileState::Unreadable;
               i.profile.reset();
               i.profileProblem = u"no readable profile: not DER"_qs;
           })
        << QStringList{u"error ios.profile-unreadable"_qs};
    QTest::newRow("profile not looked for")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               i.profileState = PackageIdentity::ProfileState::NotRead;
               i.profile.reset();
           })
        << QStringList{};

    // Expiry and its seven days, to the second.
    const auto expiresIn = [](qint64 seconds) {
        // The expiry is set relative to the context's now rather than the clock, so these rows
        // give the same result whenever they run.
        return Change([seconds](PackageIdentity &i, PreflightContext &context) {
            i.profile->expires = context.now.addSecs(seconds);
        });
    };
    QTest::newRow("expired a day ago")
        << enterprise << expiresIn(-86400) << QStringList{u"error ios.profile-expired"_qs};
    // An expiry exactly at now counts as expired, so the boundary falls on the error side.
    QTest::newRow("expires this second")
        << enterprise << expiresIn(0) << QStringList{u"error ios.profile-expired"_qs};
    // With one second left the profile is still valid, and the finding is already the expiring
    // warning.
    QTest::newRow("expires in a second")
        << enterprise << expiresIn(1) << QStringList{u"warning ios.profile-expiring"_qs};
    // The window is inclusive: exactly seven days ahead still warns, and one second more gives no
    // finding.
    QTest::newRow("expires in exactly 7 days")
        << enterprise << expiresIn(7 * 86400) << QStringList{u"warning ios.profile-expiring"_qs};
    QTest::newRow("expires in 7 days and a second")
        << enterprise << expiresIn(7 * 86400 + 1) << QStringList{};
    // The window is read from context.expiringDays, not fixed at seven. With 30 days, an expiry 20
    // days out warns, where a seven-day window would stay silent.
    QTest::newRow("expiring days of the context")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               context.expiringDays = 30;
               i.profile->expires = context.now.addDays(20);
           })
        << QStringList{u"warning ios.profile-expiring"_qs};
    // A profile with no expiry date gives neither the expired error nor the expiring warning.
    QTest::newRow("no expiry date")
        << enterprise
        << Change([](PackageIdentity &i, PreflightContext &) { i.profile->expires = {}; })
        << QStringList{};

    // The envelope and the developer certificates.
    QTest::newRow("signature does not verify")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               // A signature that does not verify is only a warning, so the other checks of the
               // profile still run.
               i.profile->signatureVerifies = false;
           })
        << QStringList{u"warning ios.profile-signature"_qs};
    QTest::newRow("every certificate expired")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // Every certificate has expired, so the finding is an error. The certificate with
               // offset 0 counts as expired here, just as an expiry at now does for the profile.
               i.profile->developerCertificates = {certificate(context.now, -10),
                                                   certificate(context.now, 0)};
           })
        << QStringList{u"error ios.certificate-expired"_qs};
    QTest::newRow("one of two certificates expired")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // With one certificate still valid, the same code comes as a warning, so the level
               // of ios.certificate-expired depends on whether any certificate remains valid.
               i.profile->developerCertificates = {certificate(context.now, -10),
                                                   certificate(context.now, 1)};
           })
        << QStringList{u"warning ios.certificate-expired"_qs};
    QTest::newRow("no certificates")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               // An empty certificate list gives no finding, not the all-expired error.
               i.profile->developerCertificates = {};
           })
        << QStringList{};

    // The app id against CFBundleIdentifier "com.plumex.fixture".
    const auto appId = [](const QString &id) {
        // Sets only the profile's app id. The leading team prefix takes no part in the comparison,
        // since the exact row passes with it.
        return Change([id](PackageIdentity &i, PreflightContext &) { i.profile->appId = id; });
    };
    const QStringList mismatch{u"error ios.app-id-mismatch"_qs};
    // A bare wildcard after the team prefix matches any bundle identifier.
    QTest::newRow("app id *") << enterprise << appId(u"TEAMID1234.*"_qs) << QStringList{};
    QTest::newRow("app id com.plumex.*")
        << enterprise << appId(u"TEAMID1234.com.plumex.*"_qs) << QStringList{};
    QTest::newRow("app id exact") << enterprise << appId(u"TEAMID1234.com.plumex.fixture"_qs)
                                  << QStringList{};
    // A wildcard matches by plain text prefix, so "fix*" covers the bundle's last part even though
    // it stops inside that part.
    QTest::newRow("app id prefix not at a dot")
        << enterprise << appId(u"TEAMID1234.com.plumex.fix*"_qs) << QStringList{};
    QTest::newRow("app id other app")
        << enterprise << appId(u"TEAMID1234.com.other.app"_qs) << mismatch;
    // Without a wildcard the match must be exact. A longer id, a shorter id without "*" and an id
    // in other case all mismatch, so the comparison is case sensitive.
    QTest::newRow("app id exact but longer")
        << enterprise << appId(u"TEAMID1234.com.plumex.fixture2"_qs) << mismatch;
    QTest::newRow("app id exact without wildcard is no prefix")
        << enterprise << appId(u"TEAMID1234.com.plumex"_qs) << mismatch;
    QTest::newRow("app id other case")
        << enterprise << appId(u"TEAMID1234.com.Plumex.*"_qs) << mismatch;
    // An empty app id is a mismatch, not a check that is skipped.
    QTest::newRow("app id missing") << enterprise << appId(QString()) << mismatch;

    // The addresses the manifest and package are fetched from.
    const auto addresses = [](const QString &https, const QString &service, bool known = true) {
        // Sets both addresses and whether they are known at all. The default of true lets most
        // rows exercise the address rules, while the last iOS row switches them off.
        return Change([=](PackageIdentity &, PreflightContext &context) {
            context.httpsDomain = https;
            context.installServiceBaseUrl = service;
            context.addressesKnown = known;
        });
    };
    // Once the https address is https, the install service's scheme is not looked at.
    QTest::newRow("https address, service http")
        << enterprise << addresses(u"https://dl.example.com/"_qs, u"http://i.example.com"_qs)
        << QStringList{};
    // The scheme is compared without regard to case.
    QTest::newRow("https address in capitals")
        << enterprise << addresses(u"HTTPS://dl.example.com/"_qs, QString()) << QStringList{};
    // An https address that is plain http is an error, even though the install service is https.
    QTest::newRow("https address not https")
        << enterprise << addresses(u"http://dl.example.com/"_qs, u"https://i.example.com"_qs)
        << QStringList{u"error ios.https-address-not-https"_qs};
    // Without an https address, the install service takes its place and must itself be https. Its
    // error has a code of its own.
    QTest::newRow("no https address, service https")
        << enterprise << addresses(QString(), u"https://i.example.com"_qs) << QStringList{};
    QTest::newRow("no https address, service http")
        << enterprise << addresses(QString(), u"http://i.example.com"_qs)
        << QStringList{u"error ios.install-service-not-https"_qs};
    // With neither address there is one error, for the missing https address, and not one error
    // per address.
    QTest::newRow("no address at all") << enterprise << addresses(QString(), QString())
                                       << QStringList{u"error ios.https-address-missing"_qs};
    // When the addresses are not known, the address rules give way to a single note, with no error
    // for the empty addresses.
    QTest::newRow("addresses unknown") << enterprise << addresses(QString(), QString(), false)
                                       << QStringList{u"note ios.addresses-unchecked"_qs};

    // The minimum OS against the floor, numeric per dot-part.
    const auto minimumOs = [](const std::optional<QString> &version, const QString &floor) {
        // Sets the identity's minimum OS and the context's floor together, so each row is one pair
        // to compare.
        return Change([=](PackageIdentity &i, PreflightContext &context) {
            i.minimumOs = version;
            context.iosMinimumOsFloor = floor;
        });
    };
    const QStringList aboveOs{u"warning ios.minimum-os-above-floor"_qs};
    // Equal versions give nothing; only a minimum above the floor warns.
    QTest::newRow("os at the floor")
        << enterprise << minimumOs(u"15.0"_qs, u"15.0"_qs) << QStringList{};
    // Missing parts count as zero: "15" equals "15.0", and "15.0.1" is above "15".
    QTest::newRow("os 15 is 15.0")
        << enterprise << minimumOs(u"15"_qs, u"15.0"_qs) << QStringList{};
    // Parts compare as numbers, not as text. The second part 10 is above 9, although text order
    // would put "15.10" before "15.9".
    QTest::newRow("os 15.10 above 15.9")
        << enterprise << minimumOs(u"15.10"_qs, u"15.9"_qs) << aboveOs;
    QTest::newRow("os 15.9 below 15.10")
        << enterprise << minimumOs(u"15.9"_qs, u"15.10"_qs) << QStringList{};
    QTest::newRow("os 15.0.1 above 15")
        << enterprise << minimumOs(u"15.0.1"_qs, u"15"_qs) << aboveOs;
    QTest::newRow("os 16.4 above 15.0")
        << enterprise << minimumOs(u"16.4"_qs, u"15.0"_qs) << aboveOs;
    QTest::newRow("os 12.0 below")
        << enterprise << minimumOs(u"12.0"_qs, u"15.0"_qs) << QStringList{};
    // A version that does not parse, whether as a whole or through one blank part, gives no
    // finding rather than an error.
    QTest::newRow("os not a version")
        << enterprise << minimumOs(u"sixteen"_qs, u"15.0"_qs) << QStringList{};
    QTest::newRow("os with a blank part")
        << enterprise << minimumOs(u"16..1"_qs, u"15.0"_qs) << QStringList{};
    // An unknown minimum OS is not compared at all.
    QTest::newRow("os unknown") << enterprise << minimumOs(std::nullopt, u"15.0"_qs)
                                << QStringList{};

    // Errors first, then warnings, then notes; within a level in the codes' order.
    QTest::newRow("levels and codes in order")
        << development << Change([](PackageIdentity &i, PreflightContext &context) {
               // Five facts are made wrong at once on a development identity, so the seven
               // expected findings show the sort: three errors, then two warnings, then the two
               // notes the profile type brings. The version 17.0 is expected to lie above the base
               // context's floor.
               i.minimumOs = u"17.0"_qs;
               i.profile->signatureVerifies = false;
               i.profile->appId = u"TEAMID1234.com.other.app"_qs;
               i.profile->expires = context.now.addDays(-1);
               context.httpsDomain = u"http://dl.example.com/"_qs;
           })
        << QStringList{u"error ios.profile-expired"_qs,
                       u"error ios.app-id-mismatch"_qs,
                       u"error ios.https-address-not-https"_qs,
                       u"warning ios.profile-signature"_qs,
                       u"warning ios.minimum-os-above-floor"_qs,
                       u"note ios.development-build"_qs,
                       devices};

    // Android: signing, debuggable, minSdk against an integer floor.
    const auto signing = [](QStringList files, bool v2, bool v3) {
        // Builds the signing facts from the v1 signature files, the v2 flag and the v3 flag. The
        // rows show that any one of the three is enough to count as signed.
        return Change([=](PackageIdentity &i, PreflightContext &) {
            i.signing = PackageIdentity::AndroidSigning{files, v2, v3};
        });
    };
    QTest::newRow("apk v1") << android << signing({u"META-INF/CERT.RSA"_qs}, false, false)
                            << QStringList{};
    QTest::newRow("apk v2 only") << android << signing({}, true, false) << QStringList{};
    QTest::newRow("apk v3 only") << android << signing({}, false, true) << QStringList{};
    // With no v1 files and neither flag set, the package is unsigned, which is an error.
    QTest::newRow("apk unsigned") << android << signing({}, false, false)
                                  << QStringList{u"error android.unsigned"_qs};
    QTest::newRow("apk not a zip") << android << Change([](PackageIdentity &i, PreflightContext &) {
        // Reset signing marks a package that could not be read. The warning text is what the
        // unreadable message is expected to quote.
        i.signing.reset();
        i.debuggable = true; // nothing else is told of a package that cannot be read
        i.warnings = {u"not a zip archive"_qs};
    }) << QStringList{u"error package.unreadable"_qs};
    // A debuggable package gets a warning, not an error.
    QTest::newRow("apk debuggable")
        << android << Change([](PackageIdentity &i, PreflightContext &) { i.debuggable = true; })
        << QStringList{u"warning android.debuggable"_qs};
    // An unknown debuggable flag gives no finding, just as false does.
    QTest::newRow("apk debuggable not given")
        << android
        << Change([](PackageIdentity &i, PreflightContext &) { i.debuggable = std::nullopt; })
        << QStringList{};
    const auto minSdk = [](const std::optional<QString> &value, int floor) {
        // Like the iOS helper, but the floor is an int, while the identity's minimumOs carries the
        // minSdk as text.
        return Change([=](PackageIdentity &i, PreflightContext &context) {
            i.minimumOs = value;
            context.androidMinSdkFloor = floor;
        });
    };
    QTest::newRow("minSdk at the floor") << android << minSdk(u"24"_qs, 24) << QStringList{};
    QTest::newRow("minSdk above the floor")
        << android << minSdk(u"25"_qs, 24)
        << QStringList{u"warning android.min-sdk-above-floor"_qs};
    // As text, "100" sorts before "99", so this warning shows that minSdk is compared as a number.
    QTest::newRow("minSdk 100 above 99, not by text")
        << android << minSdk(u"100"_qs, 99)
        << QStringList{u"warning android.min-sdk-above-floor"_qs};
    QTest::newRow("minSdk below") << android << minSdk(u"21"_qs, 24) << QStringList{};
    // A codename that is no number gives no finding rather than an error.
    QTest::newRow("minSdk a codename") << android << minSdk(u"Tiramisu"_qs, 24) << QStringList{};
    QTest::newRow("minSdk unknown") << android << minSdk(std::nullopt, 24) << QStringList{};
    QTest::newRow("apk everything")
        << android << Change([](PackageIdentity &i, PreflightContext &) {
               // A default AndroidSigning, with no files and no flags, counts as unsigned. This
               // row therefore gets one finding from each Android rule, with the error first.
               i.signing = PackageIdentity::AndroidSigning{};
               i.debuggable = true;
               i.minimumOs = u"30"_qs;
           })
        << QStringList{u"error android.unsigned"_qs, u"warning android.debuggable"_qs,
                       u"warning android.min-sdk-above-floor"_qs};
    // For an Android package the address facts are not checked, even when they are empty and
    // marked known.
    QTest::newRow("apk ignores the ios addresses")
        << android << addresses(QString(), QString(), true) << QStringList{};
}

// Runs one row: build the base context, apply the row's change to the fetched identity and
// context, check, then hold the findings to the rules below.
void TestPreflight::findingsOfIdentities()
{
    QFETCH(PackageIdentity, identity);
    QFETCH(Change, change);
    QFETCH(QStringList, expected);

    PreflightContext context = baseContext();
    change(identity, context);
    const QList<PreflightFinding> findings = Preflight::check(identity, context);
    QCOMPARE(levelsAndCodes(findings), expected);
    // hasError must agree with the expected list. The joined list contains "error " exactly when
    // the row expects some finding at error level, because the level name leads each string.
    QCOMPARE(Preflight::hasError(findings), expected.join(u'\n').contains(u"error "_qs));
    // Every finding, whatever its code, must carry an English and a Chinese message, and the
    // English message must stay on a single line.
    for (const PreflightFinding &finding : findings) {
        QVERIFY2(!finding.message.isEmpty() && !finding.messageZh.isEmpty(),
                 qPrintable(finding.code));
        QVERIFY2(!finding.message.contains(u'\n'), qPrintable(finding.message));
    }
    // A pure function: the same arguments, the same findings.
    QCOMPARE(Preflight::check(identity, context), findings);
}

// Each row picks one code from the findings and lists texts that its English and Chinese messages
// must each contain. This ties each message to the facts behind the finding, not only to a fixed
// sentence.
void TestPreflight::messagesNameTheFacts_data()
{
    QTest::addColumn<PackageIdentity>("identity");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("english");
    QTest::addColumn<QStringList>("chinese");

    const PackageIdentity development = iosIdentity(Type::Development);
    const PackageIdentity enterprise = iosIdentity(Type::Enterprise);
    const PackageIdentity android = androidIdentity();

    // The base context's now is 2026-06-01 12:00 UTC.
    QTest::newRow("expired") << enterprise
                             << Change([](PackageIdentity &i, PreflightContext &context) {
                                    // Two days before now, so both messages must name the profile
                                    // and the date two days back.
                                    i.profile->expires = context.now.addDays(-2);
                                })
                             << u"ios.profile-expired"_qs
                             << QStringList{u"Fixture Profile"_qs, u"2026-05-30"_qs}
                             << QStringList{u"Fixture Profile"_qs, u"2026-05-30"_qs, u"过期"_qs};
    QTest::newRow("expiring, days begun count whole")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // An expiry 2 days and 3600 seconds ahead must read as 3 days, so the time left is
               // rounded up to whole days.
               i.profile->expires = context.now.addSecs(2 * 86400 + 3600);
           })
        << u"ios.profile-expiring"_qs << QStringList{u"2026-06-03"_qs, u"in 3 days,"_qs}
        << QStringList{u"2026-06-03"_qs, u"还剩 3 天"_qs};
    QTest::newRow("expiring within the hour")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // Even one hour left reads as 1 day, never 0, and the date shown is that of the
               // expiry itself.
               i.profile->expires = context.now.addSecs(3600);
           })
        << u"ios.profile-expiring"_qs << QStringList{u"2026-06-01"_qs, u"in 1 day,"_qs}
        << QStringList{u"还剩 1 天"_qs};
    QTest::newRow("every certificate expired")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // Both certificates have expired. The English must say every, and the expected date
               // is the one three days before now, the later of the two expiries.
               i.profile->developerCertificates = {certificate(context.now, -10),
                                                   certificate(context.now, -3)};
           })
        << u"ios.certificate-expired"_qs << QStringList{u"every"_qs, u"2026-05-29"_qs}
        << QStringList{u"2026-05-29"_qs};
    QTest::newRow("some certificates expired")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &context) {
               // Two of three certificates have expired, and both languages give the count against
               // the total.
               i.profile->developerCertificates = {certificate(context.now, -10),
                                                   certificate(context.now, 30),
                                                   certificate(context.now, -1)};
           })
        << u"ios.certificate-expired"_qs << QStringList{u"2 of the profile's 3"_qs}
        << QStringList{u"3 个"_qs, u"2 个"_qs};
    // The development fixture lists three devices, and the message states that count.
    QTest::newRow("registered devices")
        << development << Change(noChange) << u"ios.registered-devices"_qs
        << QStringList{u"3 devices"_qs} << QStringList{u"3 台"_qs};
    QTest::newRow("one registered device")
        << development << Change([](PackageIdentity &i, PreflightContext &) {
               // With one device the English must be singular; the trailing space in "1 device "
               // rejects "1 devices".
               i.profile->devices = {u"00008030-001A2B3C4D5E802E"_qs};
           })
        << u"ios.registered-devices"_qs << QStringList{u"1 device "_qs} << QStringList{u"1 台"_qs};
    // The development-build note must name the OS version from which Developer Mode is needed, and
    // the place to switch it on.
    QTest::newRow("developer mode")
        << development << Change(noChange) << u"ios.development-build"_qs
        << QStringList{u"iOS 16"_qs, u"Developer Mode"_qs}
        << QStringList{u"iOS 16 及以上需在 设置 › 隐私与安全性 中开启开发者模式"_qs};
    QTest::newRow("app id and bundle id")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               // The mismatch message must quote the profile's app id with its team prefix,
               // together with the bundle identifier it was compared against.
               i.profile->appId = u"TEAMID1234.com.other.app"_qs;
           })
        << u"ios.app-id-mismatch"_qs
        << QStringList{u"TEAMID1234.com.other.app"_qs, u"com.plumex.fixture"_qs}
        << QStringList{u"TEAMID1234.com.other.app"_qs, u"com.plumex.fixture"_qs};
    QTest::newRow("unreadable profile")
        << enterprise << Change([](PackageIdentity &i, PreflightContext &) {
               // The problem text recorded when the profile was read is quoted unchanged in both
               // languages.
               i.profileState = PackageIdentity::ProfileState::Unreadable;
               i.profile.reset();
               i.profileProblem = u"no readable profile: truncated"_qs;
           })
        << u"ios.profile-unreadable"_qs << QStringList{u"no readable profile: truncated"_qs}
        << QStringList{u"no readable profile: truncated"_qs};
    QTest::newRow("address not https")
        << enterprise << Change([](PackageIdentity &, PreflightContext &context) {
               // The message quotes the address exactly as configured. In the next row, with
               // httpsDomain cleared, the install service URL is the one named instead.
               context.httpsDomain = u"http://dl.example.com/"_qs;
           })
        << u"ios.https-address-not-https"_qs << QStringList{u"http://dl.example.com/"_qs}
        << QStringList{u"http://dl.example.com/"_qs};
    QTest::newRow("install service not https")
        << enterprise << Change([](PackageIdentity &, PreflightContext &context) {
               context.httpsDomain.clear();
               context.installServiceBaseUrl = u"http://install.example.com"_qs;
           })
        << u"ios.install-service-not-https"_qs << QStringList{u"http://install.example.com"_qs}
        << QStringList{u"http://install.example.com"_qs};
    QTest::newRow("minimum os") << enterprise
                                << Change([](PackageIdentity &i, PreflightContext &context) {
                                       // Both versions appear in the message: the minimum and the
                                       // floor.
                                       i.minimumOs = u"16.1"_qs;
                                       context.iosMinimumOsFloor = u"15.4"_qs;
                                   })
                                << u"ios.minimum-os-above-floor"_qs
                                << QStringList{u"16.1"_qs, u"15.4"_qs}
                                << QStringList{u"16.1"_qs, u"15.4"_qs};
    QTest::newRow("min sdk") << android
                             << Change([](PackageIdentity &i, PreflightContext &context) {
                                    // The integer floor from the context appears in the text next
                                    // to the package's minSdk.
                                    i.minimumOs = u"30"_qs;
                                    context.androidMinSdkFloor = 26;
                                })
                             << u"android.min-sdk-above-floor"_qs << QStringList{u"30"_qs, u"26"_qs}
                             << QStringList{u"30"_qs, u"26"_qs};
    QTest::newRow("unreadable apk")
        << android << Change([](PackageIdentity &i, PreflightContext &) {
               // The unreadable message quotes the reader's warning text unchanged.
               i.signing.reset();
               i.warnings = {u"the end of central directory is missing"_qs};
           })
        << u"package.unreadable"_qs << QStringList{u"the end of central directory is missing"_qs}
        << QStringList{u"the end of central directory is missing"_qs};
}

// Looks up the first finding with the row's code. If there is none, the failure shows every level
// and code that was found.
void TestPreflight::messagesNameTheFacts()
{
    QFETCH(PackageIdentity, identity);
    QFETCH(Change, change);
    QFETCH(QString, code);
    QFETCH(QStringList, english);
    QFETCH(QStringList, chinese);

    PreflightContext context = baseContext();
    change(identity, context);
    const QList<PreflightFinding> findings = Preflight::check(identity, context);
    const auto found = std::find_if(findings.begin(), findings.end(),
                                    [&](const PreflightFinding &f) { return f.code == code; });
    QVERIFY2(found != findings.end(), qPrintable(levelsAndCodes(findings).join(u", "_qs)));
    // Each check is a substring match, so a row lists only the facts it cares about, not the whole
    // message.
    for (const QString &text : english)
        QVERIFY2(found->message.contains(text), qPrintable(found->message));
    for (const QString &text : chinese)
        QVERIFY2(found->messageZh.contains(text), qPrintable(found->messageZh));
}

// The floors are given as text, as the deployment settings hold them, and an empty text stands for
// the default.
void TestPreflight::contextComesFromSettings_data()
{
    QTest::addColumn<QString>("iosFloor");
    QTest::addColumn<QString>("androidFloor");
    QTest::addColumn<bool>("storageKnown");
    QTest::addColumn<QString>("expectedIosFloor");
    QTest::addColumn<int>("expectedAndroidFloor");

    // Empty floors fall back to 15.0 for iOS and 24 for Android.
    QTest::newRow("defaults") << QString() << QString() << true << u"15.0"_qs << 24;
    QTest::newRow("both set") << u"16.2"_qs << u"26"_qs << true << u"16.2"_qs << 26;
    // An Android floor written as "30.0" still becomes the integer 30.
    QTest::newRow("android as a version") << u"17"_qs << u"30.0"_qs << false << u"17"_qs << 30;
    // Without storage settings, the floors still come from the deployment settings.
    QTest::newRow("without storage") << QString() << QString() << false << u"15.0"_qs << 24;
}

void TestPreflight::contextComesFromSettings()
{
    QFETCH(QString, iosFloor);
    QFETCH(QString, androidFloor);
    QFETCH(bool, storageKnown);
    QFETCH(QString, expectedIosFloor);
    QFETCH(int, expectedAndroidFloor);

    DeploymentSettings deployment;
    deployment.installServiceBaseUrl = u"https://install.example.com"_qs;
    deployment.iosMinimumOsFloor = iosFloor;
    deployment.androidMinSdkFloor = androidFloor;
    // The storage settings hold both a plain and an https address, and the context must take the
    // https one.
    std::optional<StorageSettings> storage;
    if (storageKnown) {
        storage = StorageSettings{};
        storage->baseUrl = u"http://dl.example.com/"_qs;
        storage->httpsUrl = u"https://secure.example.com/"_qs;
    }
    // Read before contextFor, so the context's now can be bounded by the clock on both sides.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const PreflightContext context = Preflight::contextFor(deployment, storage);

    // addressesKnown follows whether storage settings were given, which decides whether the
    // address rules run or give way to the unchecked note.
    QCOMPARE(context.addressesKnown, storageKnown);
    QCOMPARE(context.httpsDomain, storageKnown ? u"https://secure.example.com/"_qs : QString());
    QCOMPARE(context.installServiceBaseUrl, u"https://install.example.com"_qs);
    QCOMPARE(context.iosMinimumOsFloor, expectedIosFloor);
    QCOMPARE(context.androidMinSdkFloor, expectedAndroidFloor);
    // expiringDays is 7 in every row, whatever floors are set.
    QCOMPARE(context.expiringDays, 7);
    // now must come from the current UTC clock, lying between the two readings.
    QVERIFY(context.now >= before && context.now <= QDateTime::currentDateTimeUtc());
}

void TestPreflight::unreadableIsOneError()
{
    // unreadable builds the single finding for a package that cannot be read, quoting the reason
    // in both languages.
    const PreflightFinding finding = Preflight::unreadable(u"Unzip failed. Please try again"_qs);
    QCOMPARE(finding.level, PreflightFinding::Level::Error);
    QCOMPARE(finding.code, u"package.unreadable"_qs);
    QVERIFY(finding.message.contains(u"Unzip failed. Please try again"_qs));
    QVERIFY(finding.messageZh.contains(u"Unzip failed. Please try again"_qs));
    // hasError is true for a list holding one error and false for an empty list.
    QVERIFY(Preflight::hasError({finding}));
    QVERIFY(!Preflight::hasError({}));
    // These lower-case names are the words each expected string above starts with.
    QCOMPARE(PreflightFinding::levelName(PreflightFinding::Level::Error), u"error"_qs);
    QCOMPARE(PreflightFinding::levelName(PreflightFinding::Level::Warning), u"warning"_qs);
    QCOMPARE(PreflightFinding::levelName(PreflightFinding::Level::Note), u"note"_qs);
}
