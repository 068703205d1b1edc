/*
 * Implements the inspect command: one PackageReader is made per run and reads the package
 * asynchronously, and its finished signal prints what was read from an iOS or Android package, as
 * labelled text lines or as one JSON object on standard output. The reader is held in a guarded
 * pointer so that stop can end it and a new run drops an earlier one. Helpers map absent values to
 * "(none)" in text and to null in JSON, and turn the icon, provisioning profile and Android
 * signing into lines or JSON members. done gets 2 for an unreadable file, 1 when the read yields
 * no identity, and 0 after the report.
 */
#include "cli/InspectCommand.h"

#include "cli/Console.h"
#include "imaging/IconDecoder.h"
#include "inspect/PackageReader.h"
#include "workflow/QueueEntry.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QSize>

#include <optional>

namespace {

// The inspection in progress: one command per process.
QPointer<PackageReader> g_reader;

// None: no icon found; an empty size: found, but not a readable image.
std::optional<QSize> iconSizeOf(const PackageIdentity &identity)
{
    if (!identity.iconBytes)
        return std::nullopt;
    return decodeIconImage(*identity.iconBytes).size();
}

QJsonValue jsonOf(const std::optional<QString> &value)
{
    // Absent values become JSON null, so each key is present in the report even when nothing was
    // read.
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

void line(const char *label, const std::optional<QString> &value)
{
    // Labels carry their own padding so that values line up in one column; an absent value shows
    // as (none).
    Console::out(QString::fromLatin1(label) + value.value_or(QStringLiteral("(none)")));
}

QString iconLine(const std::optional<QSize> &size)
{
    // The three icon states are tested in order: none, unreadable, then readable with its size,
    // e.g. "found, 180x180 pixels".
    if (!size)
        return QStringLiteral("not found (the default icon will be drawn)");
    if (size->isEmpty())
        return QStringLiteral("found, but not a readable image (the default icon will be drawn)");
    return QStringLiteral("found, %1x%2 pixels").arg(size->width()).arg(size->height());
}

// The icon's members of a JSON report: iconFound, and iconSize when the icon is readable.
void addIcon(QJsonObject &object, const std::optional<QSize> &size)
{
    // iconFound is true for an unreadable icon too; only iconSize tells the two apart, being left
    // out when the size is empty.
    object.insert(QStringLiteral("iconFound"), size.has_value());
    if (size && !size->isEmpty()) {
        object.insert(QStringLiteral("iconSize"),
                      QStringLiteral("%1x%2").arg(size->width()).arg(size->height()));
    }
}

QString textDate(const QDateTime &date)
{
    // Dates are converted to UTC first, so the same instant prints the same on any machine; an
    // invalid date prints (none).
    return date.isValid() ? date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                          : QStringLiteral("(none)");
}

QJsonValue jsonDate(const QDateTime &date)
{
    // ISO 8601 in UTC for scripts, or null for an invalid date.
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate))
                          : QJsonValue(QJsonValue::Null);
}

QString certificateText(const ProfileCertificate &certificate)
{
    return QStringLiteral("%1, expires %2")
        .arg(certificate.subject, textDate(certificate.notAfter));
}

// The provisioning profile's summary as a JSON value: state ("read", "missing", "unreadable"),
// and what was read, or the reason it could not be.
QJsonObject profileObject(const PackageIdentity &identity)
{
    using State = PackageIdentity::ProfileState;
    // Every state but Read returns at once; only Read falls through to the profile's details.
    switch (identity.profileState) {
    case State::NotRead:
        return {{QStringLiteral("state"), QStringLiteral("not-read")}};
    case State::Missing:
        return {{QStringLiteral("state"), QStringLiteral("missing")}};
    case State::Unreadable:
        return {{QStringLiteral("state"), QStringLiteral("unreadable")},
                {QStringLiteral("problem"), identity.profileProblem}};
    case State::Read:
        break;
    }
    // The profile is dereferenced only in the Read state; the code relies on it being set whenever
    // profileState is Read.
    const ProvisioningProfile &profile = *identity.profile;
    QJsonArray certificates;
    // Each developer certificate becomes an object with its subject and expiry, in the profile's
    // order.
    for (const ProfileCertificate &certificate : profile.developerCertificates) {
        certificates.append(
            QJsonObject{{QStringLiteral("subject"), certificate.subject},
                        {QStringLiteral("notAfter"), jsonDate(certificate.notAfter)}});
    }
    // The type is named by ProvisioningProfile::typeName, the same as in the text report.
    return {{QStringLiteral("state"), QStringLiteral("read")},
            {QStringLiteral("name"), profile.name},
            {QStringLiteral("type"), ProvisioningProfile::typeName(profile.type)},
            {QStringLiteral("teamId"), profile.teamId},
            {QStringLiteral("teamName"), profile.teamName},
            {QStringLiteral("appId"), profile.appId},
            {QStringLiteral("created"), jsonDate(profile.created)},
            {QStringLiteral("expires"), jsonDate(profile.expires)},
            {QStringLiteral("deviceCount"), profile.devices.size()},
            {QStringLiteral("signatureVerifies"), profile.signatureVerifies},
            {QStringLiteral("developerCertificates"), certificates}};
}

void printProfile(const PackageIdentity &identity)
{
    using State = PackageIdentity::ProfileState;
    // Like profileObject: each state without details prints one profile line and returns.
    switch (identity.profileState) {
    case State::NotRead:
        line("profile:       ", QStringLiteral("not read"));
        return;
    case State::Missing:
        line("profile:       ",
             QStringLiteral("missing (the app has no embedded.mobileprovision)"));
        return;
    case State::Unreadable:
        line("profile:       ", QStringLiteral("unreadable: ") + identity.profileProblem);
        return;
    case State::Read:
        break;
    }
    const ProvisioningProfile &profile = *identity.profile;
    line("profile:       ", profile.name);
    line("profile type:  ", ProvisioningProfile::typeName(profile.type));
    line("team:          ", QStringLiteral("%1 (%2)").arg(profile.teamName, profile.teamId));
    line("app id:        ", profile.appId);
    line("created:       ", textDate(profile.created));
    line("expires:       ", textDate(profile.expires));
    // A profile that provisions all devices says so instead of giving the size of its device list.
    line("devices:       ", profile.provisionsAllDevices ? QStringLiteral("all (enterprise)")
                                                         : QString::number(profile.devices.size()));
    line("signature:     ", profile.signatureVerifies
                                ? QStringLiteral("verifies against its own certificates (not "
                                                 "trusted: no Apple root here)")
                                : QStringLiteral("does not verify against its own certificates"));
    // With no developer certificate a single certificate line shows (none); otherwise there is one
    // line per certificate.
    if (profile.developerCertificates.isEmpty())
        line("certificate:   ", std::nullopt);
    for (const ProfileCertificate &certificate : profile.developerCertificates)
        line("certificate:   ", certificateText(certificate));
}

QJsonValue signingObject(const PackageIdentity &identity)
{
    // No signing data gives null rather than an object.
    if (!identity.signing)
        return QJsonValue(QJsonValue::Null);
    const PackageIdentity::AndroidSigning &signing = *identity.signing;
    // v1 counts as present when any signature file was listed; v2 and v3 come from the flags for
    // their blocks.
    return QJsonObject{
        {QStringLiteral("signed"), signing.isSigned()},
        {QStringLiteral("v1"), !signing.signatureFiles.isEmpty()},
        {QStringLiteral("v2"), signing.v2Block},
        {QStringLiteral("v3"), signing.v3Block},
        {QStringLiteral("signatureFiles"), QJsonArray::fromStringList(signing.signatureFiles)}};
}

void printIos(const QString &fileName, const PackageIdentity &identity, bool json)
{
    // The icon is decoded once, before the JSON or text branch, so both reports describe the same
    // result.
    const std::optional<QSize> icon = iconSizeOf(identity);
    // JSON mode writes one object on standard output and nothing else.
    if (json) {
        QJsonObject object{{QStringLiteral("kind"), QStringLiteral("ios")},
                           {QStringLiteral("file"), fileName},
                           {QStringLiteral("displayName"), jsonOf(identity.displayName)},
                           {QStringLiteral("bundleId"), jsonOf(identity.bundleId)},
                           {QStringLiteral("shortVersion"), jsonOf(identity.shortVersion)},
                           {QStringLiteral("build"), jsonOf(identity.build)},
                           {QStringLiteral("minimumOS"), jsonOf(identity.minimumOs)},
                           {QStringLiteral("profile"), profileObject(identity)}};
        addIcon(object, icon);
        Console::event(object);
        return;
    }
    line("kind:          ", QStringLiteral("ios"));
    line("file:          ", fileName);
    line("display name:  ", identity.displayName);
    line("bundle id:     ", identity.bundleId);
    line("short version: ", identity.shortVersion);
    line("build:         ", identity.build);
    line("minimum OS:    ", identity.minimumOs);
    line("icon:          ", iconLine(icon));
    printProfile(identity);
}

void printAndroid(const QFileInfo &file, const PackageIdentity &identity, bool json)
{
    const std::optional<QSize> icon = iconSizeOf(identity);
    if (json) {
        // Android names map onto the shared identity fields: bundleId is the package name,
        // shortVersion the version name, build the version code and minimumOs the minimum SDK;
        // debuggable is null when it has no value.
        QJsonObject object{
            {QStringLiteral("kind"), QStringLiteral("android")},
            {QStringLiteral("file"), file.fileName()},
            {QStringLiteral("size"), file.size()},
            {QStringLiteral("packageName"), jsonOf(identity.bundleId)},
            {QStringLiteral("versionName"), jsonOf(identity.shortVersion)},
            {QStringLiteral("versionCode"), jsonOf(identity.build)},
            {QStringLiteral("minSdk"), jsonOf(identity.minimumOs)},
            {QStringLiteral("label"), jsonOf(identity.label)},
            {QStringLiteral("signing"), signingObject(identity)},
            {QStringLiteral("debuggable"),
             identity.debuggable ? QJsonValue(*identity.debuggable) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("warnings"), QJsonArray::fromStringList(identity.warnings)}};
        addIcon(object, icon);
        Console::event(object);
        return;
    }
    // In text mode the warnings go to standard error before the report, so standard output holds
    // only the labelled lines.
    for (const QString &warning : identity.warnings)
        Console::error(QStringLiteral("warning: ") + warning);
    line("kind:          ", QStringLiteral("android"));
    line("file:          ", file.fileName());
    line("package name:  ", identity.bundleId);
    line("version name:  ", identity.shortVersion);
    line("version code:  ", identity.build);
    line("minimum SDK:   ", identity.minimumOs);
    line("label:         ", identity.label);
    line("icon:          ", iconLine(icon));
    // How it is signed and whether it is debuggable are in the JSON report; plumex-cli check
    // tells in text what of them would stop an install.
}

} // namespace

namespace InspectCommand {

void stop()
{
    // data() is null once the reader has been deleted, so a stop after the read has finished does
    // nothing.
    if (PackageReader *reader = g_reader.data()) {
        reader->stop();
        // Once the reader is deleted, the finished connection, whose context object it is, goes
        // with it.
        reader->deleteLater();
    }
}

void run(const Invocation &invocation, const std::function<void(int status)> &done)
{
    // The command line is expected to hold at least one file; only the first is inspected.
    const QString path = invocation.files.constFirst();
    const QFileInfo file(path);
    // A missing or unreadable file ends with status 2 before any reader is made.
    if (!file.isFile() || !file.isReadable()) {
        Console::error(QStringLiteral("cannot read the package file %1").arg(path));
        done(2);
        return;
    }
    const QueueEntry entry{file.fileName(), path};
    // The kind comes from the queue entry; any kind but apk is reported as iOS.
    const bool android = entry.kind() == QLatin1String("apk");
    const bool json = invocation.json;

    // An earlier reader still held is deleted later, and the guarded pointer then follows only the
    // new one.
    if (g_reader)
        g_reader->deleteLater();
    auto *reader = new PackageReader;
    g_reader = reader;
    // The reader is the connection's context, so the lambda runs only while the reader lives;
    // done, file and the flags are captured by value.
    QObject::connect(reader, &PackageReader::finished, reader,
                     [reader, file, android, json, done](const PackageReadResult &result) {
                         // Deleted later rather than at once because the lambda runs inside the
                         // reader's own signal.
                         reader->deleteLater();
                         // No identity means the read failed; its message goes to standard error
                         // and the status is 1.
                         if (!result.identity) {
                             Console::error(result.message);
                             done(1);
                             return;
                         }
                         if (android)
                             printAndroid(file, *result.identity, json);
                         else
                             printIos(file.fileName(), *result.identity, json);
                         done(0);
                     });
    // read only starts the work: run returns before the result arrives through finished.
    reader->read(file.absoluteFilePath());
}

} // namespace InspectCommand
