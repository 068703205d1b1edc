#pragma once

#include "inspect/PackageIdentity.h"
#include "workflow/Preflight.h"

#include <QDateTime>
#include <QMetaType>
#include <QStringList>
#include <QTimeZone>

#include <functional>

// Hand-made identities and contexts for the check's tables: a package as the fixtures describe
// it (bundle id "com.plumex.fixture", minimum OS 15.0, team TEAMID1234, app id
// "TEAMID1234.com.plumex.*", a profile a year from its end), and a row's change to it.
namespace PreflightCheckSupport {

using Change = std::function<void(PackageIdentity &, PreflightContext &)>;

// 2026-06-01 12:00 UTC, https address and an https install service, the default floors.
inline PreflightContext baseContext()
{
    PreflightContext context;
    context.now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());
    context.addressesKnown = true;
    context.httpsDomain = QStringLiteral("https://dl.example.com/");
    context.installServiceBaseUrl = QStringLiteral("https://install.example.com");
    return context;
}

// A developer certificate that ends daysLeft days after now (before it when negative).
inline ProfileCertificate certificate(const QDateTime &now, int daysLeft)
{
    return {QStringLiteral("CN=Fixture Developer, OU=TEAMID1234, O=Fixture Team, C=US"),
            now.addDays(-400), now.addDays(daysLeft)};
}

inline PackageIdentity iosIdentity(ProvisioningProfile::Type type)
{
    using Type = ProvisioningProfile::Type;
    const QDateTime now = baseContext().now;
    PackageIdentity identity;
    identity.kind = PackageIdentity::Kind::Ios;
    identity.displayName = QStringLiteral("Fixture");
    identity.bundleId = QStringLiteral("com.plumex.fixture");
    identity.shortVersion = QStringLiteral("1.0");
    identity.build = QStringLiteral("1");
    identity.minimumOs = QStringLiteral("15.0");
    ProvisioningProfile profile;
    profile.name = QStringLiteral("Fixture Profile");
    profile.teamId = QStringLiteral("TEAMID1234");
    profile.teamName = QStringLiteral("Fixture Team");
    profile.appId = QStringLiteral("TEAMID1234.com.plumex.*");
    profile.type = type;
    profile.getTaskAllow = type == Type::Development;
    profile.provisionsAllDevices = type == Type::Enterprise;
    profile.created = now.addDays(-1);
    profile.expires = now.addDays(365);
    if (type == Type::Development) {
        profile.devices = {QStringLiteral("00008030-001A2B3C4D5E802E"),
                           QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"),
                           QStringLiteral("00008101-000A11B22C33D44E")};
    } else if (type == Type::AdHoc) {
        profile.devices = {QStringLiteral("00008030-001A2B3C4D5E802E"),
                           QStringLiteral("00008110-0009876543210ABC")};
    }
    profile.developerCertificates = {certificate(now, 365)};
    profile.signers = profile.developerCertificates;
    profile.signatureVerifies = true;
    identity.profileState = PackageIdentity::ProfileState::Read;
    identity.profile = profile;
    return identity;
}

// Signed with v1 files, not debuggable, minSdk 21.
inline PackageIdentity androidIdentity()
{
    PackageIdentity identity;
    identity.kind = PackageIdentity::Kind::Android;
    identity.bundleId = QStringLiteral("com.plumex.fixture");
    identity.minimumOs = QStringLiteral("21");
    identity.signing = PackageIdentity::AndroidSigning{{QStringLiteral("META-INF/CERT.RSA")}};
    identity.debuggable = false;
    return identity;
}

// "error ios.profile-expired", ... in the findings' order.
inline QStringList levelsAndCodes(const QList<PreflightFinding> &findings)
{
    QStringList lines;
    for (const PreflightFinding &finding : findings)
        lines.append(PreflightFinding::levelName(finding.level) + u' ' + finding.code);
    return lines;
}

} // namespace PreflightCheckSupport

Q_DECLARE_METATYPE(PackageIdentity)
Q_DECLARE_METATYPE(PreflightCheckSupport::Change)
