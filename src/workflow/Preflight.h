#pragma once

#include "inspect/PackageIdentity.h"
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// What the pre-flight check found in one package: will it install where it is going?
struct PreflightFinding
{
    enum class Level
    {
        Error,   // it will not install (or not for the testers it is meant for)
        Warning, // it may not install for some testers, or soon will not
        Note,    // worth knowing before the link goes out
    };

    Level level = Level::Note;
    // A stable code for scripts and tests ("ios.profile-expired"); never reworded.
    QString code;
    QString message;   // one English line, for the CLI and logs
    QString messageZh; // the same in Chinese, for the desktop app

    // "error", "warning", "note".
    static QString levelName(Level level);
    friend bool operator==(const PreflightFinding &, const PreflightFinding &) = default;
};

// Everything the check compares a package with besides the package itself.
struct PreflightContext
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    // The storage settings (and so the https address) are known. When not (plumex-cli check
    // without the service), the address checks give way to one note, ios.addresses-unchecked.
    bool addressesKnown = true;
    // The storage settings' https address ("https://…/"); empty when none is set.
    QString httpsDomain;
    // The install service's base address; used for the manifest when httpsDomain is empty.
    QString installServiceBaseUrl;
    // A minimum OS above these keeps testers on older systems out (a warning).
    QString iosMinimumOsFloor = QStringLiteral("15.0");
    int androidMinSdkFloor = 24;
    // A profile that ends within this many days is a warning.
    int expiringDays = 7;
};

namespace Preflight {

// The stable codes.
inline constexpr char kProfileMissing[] = "ios.profile-missing";
inline constexpr char kProfileUnreadable[] = "ios.profile-unreadable";
inline constexpr char kProfileExpired[] = "ios.profile-expired";
inline constexpr char kProfileExpiring[] = "ios.profile-expiring";
inline constexpr char kProfileSignature[] = "ios.profile-signature";
inline constexpr char kCertificateExpired[] = "ios.certificate-expired";
inline constexpr char kDevelopmentBuild[] = "ios.development-build";
inline constexpr char kNoDeviceList[] = "ios.no-device-list";
inline constexpr char kDeviceList[] = "ios.registered-devices";
inline constexpr char kAppIdMismatch[] = "ios.app-id-mismatch";
inline constexpr char kHttpsAddressMissing[] = "ios.https-address-missing";
inline constexpr char kHttpsAddressNotHttps[] = "ios.https-address-not-https";
inline constexpr char kInstallServiceNotHttps[] = "ios.install-service-not-https";
inline constexpr char kAddressesUnchecked[] = "ios.addresses-unchecked";
inline constexpr char kMinimumOsAboveFloor[] = "ios.minimum-os-above-floor";
inline constexpr char kAndroidUnsigned[] = "android.unsigned";
inline constexpr char kAndroidDebuggable[] = "android.debuggable";
inline constexpr char kAndroidMinSdkAboveFloor[] = "android.min-sdk-above-floor";
inline constexpr char kPackageUnreadable[] = "package.unreadable";

// The context of a deployment: its install service and floors (the defaults above where the
// settings leave them empty), and the https address of storage when storage is known.
PreflightContext contextFor(const DeploymentSettings &deployment,
                            const std::optional<StorageSettings> &storage);

// The findings for one package's identity, errors first, then warnings, then notes; within a
// level in the order of the codes above. A pure function of its arguments.
QList<PreflightFinding> check(const PackageIdentity &identity, const PreflightContext &context);

// The finding for a package that could not be read at all (readFailure: the reader's message).
PreflightFinding unreadable(const QString &readFailure);

// Some finding is an error.
bool hasError(const QList<PreflightFinding> &findings);

} // namespace Preflight

Q_DECLARE_METATYPE(PreflightFinding)
