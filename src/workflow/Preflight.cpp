/*
 * Checks an inspected package before it is published and returns findings, each with a level, a
 * code and an English and a Chinese message. check sends iOS packages through the profile, address
 * and minimum-OS checks and every other package through the Android signing, debuggable and minSdk
 * checks. The findings are then stably sorted by level and, within a level, by the code's place in
 * kCodeOrder. contextFor builds the PreflightContext from the deployment and storage settings, and
 * hasError tells whether any finding blocks publishing.
 */
#include "workflow/Preflight.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace {

using Level = PreflightFinding::Level;

// The codes in the order findings of one level are listed.
constexpr std::array kCodeOrder{
    Preflight::kProfileMissing,
    Preflight::kProfileUnreadable,
    Preflight::kProfileExpired,
    Preflight::kProfileExpiring,
    Preflight::kProfileSignature,
    Preflight::kCertificateExpired,
    Preflight::kDevelopmentBuild,
    Preflight::kNoDeviceList,
    Preflight::kDeviceList,
    Preflight::kAppIdMismatch,
    Preflight::kHttpsAddressMissing,
    Preflight::kHttpsAddressNotHttps,
    Preflight::kInstallServiceNotHttps,
    Preflight::kAddressesUnchecked,
    Preflight::kMinimumOsAboveFloor,
    Preflight::kAndroidUnsigned,
    Preflight::kAndroidDebuggable,
    Preflight::kAndroidMinSdkAboveFloor,
    Preflight::kPackageUnreadable,
};

// Returns the code's index in kCodeOrder, compared as text; a code that is not listed gets the
// array's size (19), so it sorts after every listed code of its level.
qsizetype codeRank(const QString &code)
{
    const auto found =
        std::find_if(kCodeOrder.begin(), kCodeOrder.end(),
                     [&code](const char *known) { return code == QLatin1String(known); });
    return std::distance(kCodeOrder.begin(), found);
}

// Fills PreflightFinding's members in declaration order (level, code, message, messageZh), so this
// order must follow the struct's.
PreflightFinding finding(Level level, const char *code, const QString &message,
                         const QString &messageZh)
{
    return {level, QString::fromLatin1(code), message, messageZh};
}

// Converted to UTC before formatting, so the date shown does not depend on the machine's time
// zone.
QString dateText(const QDateTime &when)
{
    return when.toUTC().toString(QStringLiteral("yyyy-MM-dd"));
}

// Singular only for exactly 1: counted(1, "day", "days") gives "1 day", counted(0, …) gives "0
// days".
QString counted(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

// "15.4.1" as its numbers; none when any part is not a plain decimal number.
std::optional<QList<qint64>> versionParts(const QString &text)
{
    // split keeps empty parts, so "", "15." and "15..1" each fail; the 9-digit cap bounds a part
    // at 999999999.
    const QStringList parts = text.trimmed().split(u'.');
    QList<qint64> numbers;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit(); }))
            return std::nullopt;
        numbers.append(part.toLongLong());
    }
    return numbers;
}

// Numeric per dot-part, missing parts counting as 0 ("15" == "15.0", "15.10" > "15.9"). None
// when either is not a version.
std::optional<int> compareVersions(const QString &first, const QString &second)
{
    const std::optional<QList<qint64>> a = versionParts(first);
    const std::optional<QList<qint64>> b = versionParts(second);
    if (!a || !b)
        return std::nullopt;
    // Runs to the longer list, with value(i, 0) padding the shorter: "15" against "15.0.1"
    // compares 15=15, 0=0, then 0<1, giving -1.
    for (qsizetype i = 0; i < std::max(a->size(), b->size()); ++i) {
        const qint64 x = a->value(i, 0);
        const qint64 y = b->value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// A whole decimal number ("24"), or none.
std::optional<int> wholeNumber(const QString &text)
{
    bool ok = false;
    // A decimal point fails the parse, so a minSdk of "24.0" yields none and no minSdk warning.
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

bool isHttps(const QString &address)
{
    return address.trimmed().startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

void checkProfile(const PackageIdentity &identity, const PreflightContext &context,
                  QList<PreflightFinding> &findings)
{
    using State = PackageIdentity::ProfileState;
    // NotRead says nothing at all; Missing and Unreadable each give one error and stop, since no
    // profile is there for the later checks.
    switch (identity.profileState) {
    case State::NotRead:
        return;
    case State::Missing:
        findings.append(finding(
            Level::Error, Preflight::kProfileMissing,
            QStringLiteral("the app carries no provisioning profile (embedded.mobileprovision): "
                           "it installs on no device"),
            QStringLiteral(
                "应用中没有描述文件（embedded.mobileprovision），无法在任何设备上安装")));
        return;
    case State::Unreadable:
        findings.append(
            finding(Level::Error, Preflight::kProfileUnreadable,
                    QStringLiteral("the provisioning profile could not be read (%1)")
                        .arg(identity.profileProblem),
                    QStringLiteral("无法读取描述文件（%1）").arg(identity.profileProblem)));
        return;
    case State::Read:
        break;
    }
    // A Read state without a parsed profile adds no findings.
    if (!identity.profile)
        return;
    const ProvisioningProfile &profile = *identity.profile;
    const QDateTime now = context.now.toUTC();

    if (profile.expires.isValid()) {
        // Zero or fewer seconds left means the profile ended at or before now. The threshold is
        // widened to qint64 before multiplying, so a large expiringDays cannot overflow int; with
        // 14 days it is 1209600 seconds.
        const qint64 secondsLeft = now.secsTo(profile.expires);
        if (secondsLeft <= 0) {
            findings.append(finding(Level::Error, Preflight::kProfileExpired,
                                    QStringLiteral("the provisioning profile \"%1\" expired on %2")
                                        .arg(profile.name, dateText(profile.expires)),
                                    QStringLiteral("描述文件“%1”已于 %2 过期")
                                        .arg(profile.name, dateText(profile.expires))));
        } else if (secondsLeft <= qint64(context.expiringDays) * 86400) {
            // Days begun count whole: a profile that ends in 2 days and 3 hours has 3 days left.
            const qint64 daysLeft = (secondsLeft + 86399) / 86400;
            findings.append(finding(
                Level::Warning, Preflight::kProfileExpiring,
                QStringLiteral("the provisioning profile \"%1\" expires in %3, on %2")
                    .arg(profile.name, dateText(profile.expires), counted(daysLeft, "day", "days")),
                QStringLiteral("描述文件“%1”将于 %2 过期（还剩 %3 天）")
                    .arg(profile.name, dateText(profile.expires))
                    .arg(daysLeft)));
        }
    }

    if (!profile.signatureVerifies) {
        findings.append(finding(
            Level::Warning, Preflight::kProfileSignature,
            QStringLiteral("the provisioning profile's signature does not verify against the "
                           "certificates it carries"),
            QStringLiteral("描述文件的签名与其携带的证书不符")));
    }

    // Counts the developer certificates that have ended and keeps the latest of their end dates
    // for the message; a certificate without a valid end date counts as not expired, and a profile
    // with no certificates gets no finding here.
    qsizetype expired = 0;
    QDateTime lastEnd;
    for (const ProfileCertificate &certificate : profile.developerCertificates) {
        if (certificate.notAfter.isValid() && now.secsTo(certificate.notAfter) <= 0) {
            ++expired;
            if (!lastEnd.isValid() || certificate.notAfter > lastEnd)
                lastEnd = certificate.notAfter;
        }
    }
    const qsizetype certificates = profile.developerCertificates.size();
    // All ended (and at least one present) is an error; only some ended is a warning with the same
    // code.
    if (expired > 0 && expired == certificates) {
        findings.append(finding(
            Level::Error, Preflight::kCertificateExpired,
            QStringLiteral("every developer certificate of the profile has expired (the last on "
                           "%1)")
                .arg(dateText(lastEnd)),
            QStringLiteral("描述文件中的开发者证书均已过期（最晚于 %1）").arg(dateText(lastEnd))));
    } else if (expired > 0) {
        findings.append(finding(Level::Warning, Preflight::kCertificateExpired,
                                QStringLiteral("%1 of the profile's %2 developer certificates "
                                               "have expired")
                                    .arg(expired)
                                    .arg(certificates),
                                QStringLiteral("描述文件的 %1 个开发者证书中有 %2 个已过期")
                                    .arg(certificates)
                                    .arg(expired)));
    }

    using Type = ProvisioningProfile::Type;
    // Every development profile gets this note, whatever else is found.
    if (profile.type == Type::Development) {
        findings.append(finding(Level::Note, Preflight::kDevelopmentBuild,
                                QStringLiteral("a development build: iOS 16 and later install it "
                                               "only with Developer Mode turned on (Settings › "
                                               "Privacy & Security)"),
                                QStringLiteral("开发版本：iOS 16 及以上需在 设置 › 隐私与安全性 "
                                               "中开启开发者模式")));
    }
    // Enterprise profiles are exempt from the empty-device-list error; any other type without
    // devices is an error, worded for App Store profiles apart. A non-empty list, enterprise
    // included, gives a note with the count.
    if (profile.type != Type::Enterprise && profile.devices.isEmpty()) {
        if (profile.type == Type::AppStore) {
            findings.append(finding(
                Level::Error, Preflight::kNoDeviceList,
                QStringLiteral("an App Store profile lists no devices: the build installs only "
                               "through the App Store or TestFlight"),
                QStringLiteral("App Store 描述文件没有登记设备：只能通过 App Store 或 TestFlight "
                               "安装")));
        } else {
            findings.append(
                finding(Level::Error, Preflight::kNoDeviceList,
                        QStringLiteral("the %1 profile lists no devices: no tester can install it")
                            .arg(ProvisioningProfile::typeName(profile.type)),
                        QStringLiteral("描述文件（%1）没有登记任何设备，测试者无法安装")
                            .arg(ProvisioningProfile::typeName(profile.type))));
        }
    } else if (!profile.devices.isEmpty()) {
        findings.append(finding(
            Level::Note, Preflight::kDeviceList,
            QStringLiteral("only the %1 registered in the profile can install it")
                .arg(counted(profile.devices.size(), "device", "devices")),
            QStringLiteral("仅限描述文件中登记的 %1 台设备安装").arg(profile.devices.size())));
    }

    // Checked only when the bundle id is known; an empty app id is shown as "(none)".
    if (identity.bundleId && !profile.covers(*identity.bundleId)) {
        const QString appId = profile.appId.isEmpty() ? QStringLiteral("(none)") : profile.appId;
        findings.append(
            finding(Level::Error, Preflight::kAppIdMismatch,
                    QStringLiteral("the profile's app id %1 does not cover the bundle id %2")
                        .arg(appId, *identity.bundleId),
                    QStringLiteral("描述文件的 App ID %1 不包含 Bundle ID %2")
                        .arg(appId, *identity.bundleId)));
    }
}

void checkAddresses(const PreflightContext &context, QList<PreflightFinding> &findings)
{
    // Without storage settings only this note is given and neither address is judged.
    if (!context.addressesKnown) {
        findings.append(finding(
            Level::Note, Preflight::kAddressesUnchecked,
            QStringLiteral("the https and install service addresses were not checked (the storage "
                           "settings are not known)"),
            QStringLiteral("未检查 https 地址和安装服务地址（存储设置未知）")));
        return;
    }
    const QString https = context.httpsDomain.trimmed();
    const QString service = context.installServiceBaseUrl.trimmed();
    if (!https.isEmpty()) {
        if (!isHttps(https)) {
            findings.append(finding(
                Level::Error, Preflight::kHttpsAddressNotHttps,
                QStringLiteral("the https address %1 does not start with https://: iOS installs "
                               "only from https")
                    .arg(https),
                QStringLiteral("https 地址 %1 不是以 https:// 开头，iOS 只能通过 https 安装")
                    .arg(https)));
        }
    } else if (!service.isEmpty()) {
        if (!isHttps(service)) {
            findings.append(finding(
                Level::Error, Preflight::kInstallServiceNotHttps,
                QStringLiteral("no https address is set and the install service address %1 is "
                               "not https: iOS installs only from https")
                    .arg(service),
                QStringLiteral("未设置 https 地址，且安装服务地址 %1 不是 https，iOS 只能通过 "
                               "https 安装")
                    .arg(service)));
        }
    } else {
        findings.append(finding(
            Level::Error, Preflight::kHttpsAddressMissing,
            QStringLiteral("no https address is set and no install service is configured: iOS "
                           "installs only from https"),
            QStringLiteral("未设置 https 地址，也未配置安装服务，iOS 只能通过 https 安装")));
    }
}

void checkIos(const PackageIdentity &identity, const PreflightContext &context,
              QList<PreflightFinding> &findings)
{
    // The order of these checks does not shape the result, since check sorts the findings
    // afterwards.
    checkProfile(identity, context, findings);
    checkAddresses(context, findings);
    if (identity.minimumOs) {
        // Warns only when both texts parse and the minimum is strictly above the floor: against a
        // floor of "15", "15.0" is equal and passes, "15.1" warns; a minimum that does not parse
        // gives no warning.
        const std::optional<int> order =
            compareVersions(*identity.minimumOs, context.iosMinimumOsFloor);
        if (order && *order > 0) {
            const QString version = identity.minimumOs->trimmed();
            findings.append(finding(
                Level::Warning, Preflight::kMinimumOsAboveFloor,
                QStringLiteral("the minimum iOS version %1 is above %2: testers on older systems "
                               "cannot install it")
                    .arg(version, context.iosMinimumOsFloor),
                QStringLiteral("最低 iOS 版本 %1 高于 %2，较旧系统的测试者无法安装")
                    .arg(version, context.iosMinimumOsFloor)));
        }
    }
}

void checkAndroid(const PackageIdentity &identity, const PreflightContext &context,
                  QList<PreflightFinding> &findings)
{
    // No signing information stands for an archive that could not be read: one unreadable error
    // with the first warning as its reason, and no other Android check.
    if (!identity.signing) {
        // Not even the archive's directory could be read: nothing else can be said of it.
        findings.append(Preflight::unreadable(
            identity.warnings.value(0, QStringLiteral("the archive could not be read"))));
        return;
    }
    if (!identity.signing->isSigned()) {
        findings.append(finding(
            Level::Error, Preflight::kAndroidUnsigned,
            QStringLiteral("the package is not signed (no v1 signature files, no v2/v3 signing "
                           "block): Android does not install it"),
            QStringLiteral("安装包未签名（没有 v1 签名文件，也没有 v2/v3 签名块），Android "
                           "无法安装")));
    }
    // An unknown debuggable flag counts as not debuggable.
    if (identity.debuggable.value_or(false)) {
        findings.append(finding(Level::Warning, Preflight::kAndroidDebuggable,
                                QStringLiteral("the package is debuggable (android:debuggable is "
                                               "true)"),
                                QStringLiteral("安装包可调试（android:debuggable 为 true）")));
    }
    if (identity.minimumOs) {
        const std::optional<int> minSdk = wholeNumber(*identity.minimumOs);
        // For Android the minimum OS text holds the minSdk, which must be a whole number to be
        // compared; "26" against a floor of 24 warns.
        if (minSdk && *minSdk > context.androidMinSdkFloor) {
            findings.append(finding(
                Level::Warning, Preflight::kAndroidMinSdkAboveFloor,
                QStringLiteral("minSdk %1 is above %2: testers on older Android versions cannot "
                               "install it")
                    .arg(*minSdk)
                    .arg(context.androidMinSdkFloor),
                QStringLiteral("minSdk %1 高于 %2，较旧 Android 版本的测试者无法安装")
                    .arg(*minSdk)
                    .arg(context.androidMinSdkFloor)));
        }
    }
}

} // namespace

// Note breaks out to the shared return, so any level outside the three named ones also reads
// "note".
QString PreflightFinding::levelName(Level level)
{
    switch (level) {
    case Level::Error:
        return QStringLiteral("error");
    case Level::Warning:
        return QStringLiteral("warning");
    case Level::Note:
        break;
    }
    return QStringLiteral("note");
}

namespace Preflight {

PreflightContext contextFor(const DeploymentSettings &deployment,
                            const std::optional<StorageSettings> &storage)
{
    PreflightContext context;
    // The https address is judged only when storage settings exist; it is copied as given and
    // trimmed later in checkAddresses.
    context.addressesKnown = storage.has_value();
    if (storage)
        context.httpsDomain = storage->httpsUrl;
    context.installServiceBaseUrl = deployment.installServiceBaseUrl;
    // A floor is taken only when it parses as a version; otherwise the context keeps its own
    // default.
    if (versionParts(deployment.iosMinimumOsFloor))
        context.iosMinimumOsFloor = deployment.iosMinimumOsFloor.trimmed();
    // A version text; its first number is the API level ("24", "24.0").
    if (const std::optional<QList<qint64>> floor = versionParts(deployment.androidMinSdkFloor);
        floor && floor->constFirst() <= std::numeric_limits<int>::max())
        context.androidMinSdkFloor = int(floor->constFirst());
    return context;
}

QList<PreflightFinding> check(const PackageIdentity &identity, const PreflightContext &context)
{
    QList<PreflightFinding> findings;
    if (identity.kind == PackageIdentity::Kind::Ios)
        checkIos(identity, context, findings);
    else
        checkAndroid(identity, context, findings);
    // stable_sort keeps findings with the same level and code in the order they were added;
    // different codes of one level follow kCodeOrder.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const PreflightFinding &a, const PreflightFinding &b) {
                         if (a.level != b.level)
                             return a.level < b.level;
                         return codeRank(a.code) < codeRank(b.code);
                     });
    return findings;
}

PreflightFinding unreadable(const QString &readFailure)
{
    // A blank or whitespace-only reason becomes "unknown reason", so the message never ends in an
    // empty colon.
    const QString reason =
        readFailure.trimmed().isEmpty() ? QStringLiteral("unknown reason") : readFailure.trimmed();
    return finding(Level::Error, kPackageUnreadable,
                   QStringLiteral("the package could not be read: %1").arg(reason),
                   QStringLiteral("无法读取安装包：%1").arg(reason));
}

bool hasError(const QList<PreflightFinding> &findings)
{
    // An empty list has no error, so it does not block.
    return std::any_of(findings.begin(), findings.end(), [](const PreflightFinding &finding) {
        return finding.level == PreflightFinding::Level::Error;
    });
}

} // namespace Preflight
