#include "inspect/IpaReader.h"

#include "inspect/InfoPlist.h"
#include "inspect/ProvisioningProfile.h"
#include "inspect/ZipMembers.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcIpaReader, "plumex.inspect")

namespace {

using Failure = PackageReadResult::Failure;

const QByteArray payloadPrefix("Payload/");

// The last element of value when value is a list whose last element is a string.
std::optional<QString> lastStringOf(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    if (list.isEmpty() || list.constLast().typeId() != QMetaType::QString)
        return std::nullopt;
    return list.constLast().toString();
}

QVariant dictionaryItem(const QVariant &value, const QString &key)
{
    return value.typeId() == QMetaType::QVariantMap ? value.toMap().value(key) : QVariant();
}

// The icon name the Info.plist announces, "AppIcon60x60" when it announces none usable.
QString iconNameOf(const QVariantMap &info)
{
    const auto icons = QStringLiteral("CFBundleIcons");
    const auto files = QStringLiteral("CFBundleIconFiles");
    std::optional<QString> name;
    if (info.contains(icons)) {
        const QVariant primary =
            dictionaryItem(info.value(icons), QStringLiteral("CFBundlePrimaryIcon"));
        name = lastStringOf(dictionaryItem(primary, files));
    } else {
        name = lastStringOf(info.value(files));
    }
    return name.value_or(QStringLiteral("AppIcon60x60"));
}

// The file names tried for the icon, in order: the name with "@2x.png" appended unless it ends
// in ".png", then that name without any "@2x".
QStringList iconCandidates(const QVariantMap &info)
{
    QString name = iconNameOf(info);
    if (name.split(u'.').constLast() != QLatin1String("png"))
        name += QStringLiteral("@2x.png");
    QStringList names{name};
    const QString plain = QString(name).remove(QStringLiteral("@2x"));
    if (plain != name)
        names.append(plain);
    return names;
}

// A value as the Info.plist holds it, in its printed form; none when absent.
std::optional<QString> textOf(const QVariantMap &info, const QString &key)
{
    const QVariant value = info.value(key);
    if (!value.isValid())
        return std::nullopt;
    return InfoPlist::describe(value);
}

QString summaryOf(const QVariantMap &info)
{
    static const std::pair<const char *, const char *> lines[] = {
        {"Bundle display name: %1\n", "CFBundleDisplayName"},
        {"Bundle name: %1\n", "CFBundleName"},
        {"Bundle identifier: %1\n", "CFBundleIdentifier"},
        {"Bundle version: %1\n", "CFBundleShortVersionString"},
        {"Build version: %1\n", "CFBundleVersion"},
        {"Minimum OS version: %1\n", "MinimumOSVersion"},
    };
    QString summary;
    for (const auto &[format, key] : lines)
        summary += QString::fromLatin1(format).arg(
            InfoPlist::describe(info.value(QString::fromLatin1(key))));
    return summary;
}

// The members of an archive as package inspection looks them up.
class IpaMembers
{
public:
    explicit IpaMembers(const ZipMembers &zip)
        : m_zip(zip)
        , m_names(zip.names())
    {
    }

    // Some member lies under the top-level folder "Payload".
    bool hasPayload() const
    {
        return std::any_of(m_names.cbegin(), m_names.cend(),
                           [](const QByteArray &name) { return name.startsWith(payloadPrefix); });
    }

    // Some member name is absolute.
    bool hasAbsoluteName() const
    {
        return std::any_of(m_names.cbegin(), m_names.cend(),
                           [](const QByteArray &name) { return name.startsWith('/'); });
    }

    // The main app's name ("Demo.app"): the first entry directly inside Payload whose extension,
    // lower-cased, is "app" and which holds members (a member that is only a file or a link of
    // that name is no app folder).
    std::optional<QString> mainApp() const
    {
        for (const QByteArray &name : m_names) {
            if (!name.startsWith(payloadPrefix))
                continue;
            const qsizetype slash = name.indexOf('/', payloadPrefix.size());
            if (slash < 0) // a file or link directly inside Payload: no folder
                continue;
            const QString entry =
                QString::fromUtf8(name.mid(payloadPrefix.size(), slash - payloadPrefix.size()));
            const qsizetype dot = entry.lastIndexOf(u'.');
            if (dot >= 0 && entry.mid(dot + 1).toLower() == QLatin1String("app"))
                return entry;
        }
        return std::nullopt;
    }

    // The member named name that is not a folder entry (folder entries end in "/").
    std::optional<ZipMembers::Entry> file(const QString &name) const { return m_zip.entry(name); }

    // name is a folder in the archive: listed as "name/" or holding members.
    bool isFolder(const QString &name) const
    {
        const QByteArray prefix = name.toUtf8() + '/';
        return std::any_of(m_names.cbegin(), m_names.cend(), [&prefix](const QByteArray &member) {
            return member.startsWith(prefix);
        });
    }

private:
    const ZipMembers &m_zip;
    const QList<QByteArray> m_names;
};

// The Info.plist's values, empty when none can be read; none when the read must fail.
std::optional<QVariantMap> readInfo(const ZipMembers &zip, const IpaMembers &members,
                                    const QString &member)
{
    const std::optional<ZipMembers::Entry> file = members.file(member);
    // A link, a folder or an oversized file stands there: no values can be read from it.
    if (!file || file->link || file->size > quint64(InfoPlist::maxFileBytes))
        return QVariantMap();
    const ZipMembers::Read read = zip.read(member, InfoPlist::maxFileBytes);
    if (!read.bytes) {
        qCInfo(lcIpaReader).noquote() << "Info.plist cannot be read:" << read.error;
        return std::nullopt;
    }
    return InfoPlist::readDictionary(*read.bytes);
}

void setIdentity(PackageIdentity &identity, const QVariantMap &info, const QString &appMember)
{
    identity.kind = PackageIdentity::Kind::Ios;
    const auto displayName = QStringLiteral("CFBundleDisplayName");
    const auto bundleName = QStringLiteral("CFBundleName");
    identity.displayName =
        info.contains(displayName) ? textOf(info, displayName) : textOf(info, bundleName);
    identity.bundleName = textOf(info, bundleName);
    identity.bundleId = textOf(info, QStringLiteral("CFBundleIdentifier"));
    identity.shortVersion = textOf(info, QStringLiteral("CFBundleShortVersionString"));
    identity.build = textOf(info, QStringLiteral("CFBundleVersion"));
    identity.minimumOs = textOf(info, QStringLiteral("MinimumOSVersion"));
    identity.summary = summaryOf(info);
    if (info.isEmpty()) {
        identity.warnings.append(
            QStringLiteral("%1/Info.plist holds no readable values").arg(appMember));
    }
}

void readIcon(PackageIdentity &identity, const ZipMembers &zip, const IpaMembers &members,
              const QVariantMap &info, const QString &appMember, const std::atomic<bool> &stopped)
{
    for (const QString &name : iconCandidates(info)) {
        // Names come from the package: only plain file names at the top of the app folder.
        if (name.isEmpty() || name.contains(u'/') || name.contains(QLatin1String("..")))
            continue;
        const QString member = appMember + u'/' + name;
        const std::optional<ZipMembers::Entry> file = members.file(member);
        if (!file || file->link || file->size > quint64(IpaReader::maxIconBytes))
            continue;
        if (stopped)
            return;
        ZipMembers::Read read = zip.read(member, IpaReader::maxIconBytes);
        if (!read.bytes) {
            qCInfo(lcIpaReader).noquote() << "icon cannot be read:" << read.error;
            continue;
        }
        identity.iconBytes = std::move(read.bytes);
        identity.iconPath = member;
        return;
    }
}

void setProfileProblem(PackageIdentity &identity, const QString &problem)
{
    identity.profileState = PackageIdentity::ProfileState::Unreadable;
    identity.profileProblem = QStringLiteral("no readable profile: ") + problem;
}

void readProfile(PackageIdentity &identity, const ZipMembers &zip, const IpaMembers &members,
                 const QString &appMember)
{
    const QString member = appMember + QStringLiteral("/embedded.mobileprovision");
    const std::optional<ZipMembers::Entry> file = members.file(member);
    if (!file) {
        if (members.isFolder(member))
            setProfileProblem(identity, QStringLiteral("embedded.mobileprovision is a folder"));
        else
            identity.profileState = PackageIdentity::ProfileState::Missing;
        return;
    }
    if (file->link) {
        setProfileProblem(identity, QStringLiteral("embedded.mobileprovision is a link"));
        return;
    }
    constexpr qint64 cap = ProvisioningProfileReader::maxEnvelopeBytes;
    if (file->size > quint64(cap)) {
        setProfileProblem(
            identity, QStringLiteral("embedded.mobileprovision is larger than %1 bytes").arg(cap));
        return;
    }
    const ZipMembers::Read envelope = zip.read(member, cap);
    if (!envelope.bytes) {
        qCInfo(lcIpaReader).noquote() << "profile cannot be read:" << envelope.error;
        setProfileProblem(identity,
                          QStringLiteral("embedded.mobileprovision could not be extracted"));
        return;
    }
    ProfileRead read = ProvisioningProfileReader::read(*envelope.bytes);
    if (read) {
        identity.profileState = PackageIdentity::ProfileState::Read;
        identity.profile = std::move(read.profile);
    } else {
        identity.profileState = PackageIdentity::ProfileState::Unreadable;
        identity.profileProblem = read.failure;
    }
}

PackageReadResult unzipFailed(const QString &why)
{
    qCInfo(lcIpaReader).noquote() << "the archive cannot be read:" << why;
    return PackageReadResult::failed(Failure::Unzip);
}

} // namespace

namespace IpaReader {

PackageReadResult read(const QString &path, const std::atomic<bool> &stopped)
{
    const ZipMembers zip = ZipMembers::openFile(path, ZipMembers::Zip64::Accepted);
    if (!zip.isOpen())
        return unzipFailed(zip.error());
    // A damaged directory is a broken archive, as it is to unzip.
    if (!zip.isComplete())
        return unzipFailed(zip.notes().join(QLatin1String("; ")));
    const IpaMembers members(zip);
    if (!members.hasPayload())
        return unzipFailed(QStringLiteral("no Payload folder"));
    if (members.hasAbsoluteName())
        return unzipFailed(QStringLiteral("a member has an absolute name"));
    const std::optional<QString> app = members.mainApp();
    if (!app)
        return PackageReadResult::failed(Failure::NoInfoPlist);
    const QString appMember = QStringLiteral("Payload/") + *app;
    const QString infoMember = appMember + QStringLiteral("/Info.plist");
    if (!members.file(infoMember) && !members.isFolder(infoMember))
        return PackageReadResult::failed(Failure::NoInfoPlist);
    if (stopped)
        return PackageReadResult::failed(Failure::Unzip);
    const std::optional<QVariantMap> info = readInfo(zip, members, infoMember);
    if (!info)
        return PackageReadResult::failed(Failure::Unzip);

    PackageReadResult result;
    PackageIdentity &identity = result.identity.emplace();
    setIdentity(identity, *info, appMember);
    readIcon(identity, zip, members, *info, appMember, stopped);
    if (stopped)
        return PackageReadResult::failed(Failure::Unzip);
    readProfile(identity, zip, members, appMember);
    return result;
}

} // namespace IpaReader
