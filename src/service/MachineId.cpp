#include "service/MachineId.h"

#include "service/DeploymentSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

#ifdef Q_OS_MACOS
#include <QProcess>
#endif

namespace {

Q_LOGGING_CATEGORY(lcMachineId, "plumex.machineid")

constexpr int kUuidDigits = 32;

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// 32 hex digits, and not one of the firmware's "no UUID" values (all zeros, all Fs).
bool isUsableId(QStringView digits)
{
    if (digits.size() != kUuidDigits || !std::all_of(digits.begin(), digits.end(), isHexDigit))
        return false;
    const auto same = [&](QChar c) { return digits.count(c, Qt::CaseInsensitive) == kUuidDigits; };
    return !same(u'0') && !same(u'f');
}

// The digits of a UUID file's text (white space around it and hyphens dropped), if usable.
std::optional<QString> uuidDigits(const QByteArray &text)
{
    QString digits = QString::fromLatin1(text.trimmed());
    digits.remove(u'-');
    if (!isUsableId(digits))
        return std::nullopt;
    return digits;
}

// The start of a small file; empty when it cannot be read.
QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256);
}

QString storedIdentifier(const QString &path)
{
    if (const auto stored = uuidDigits(readSmallFile(path)))
        return stored->toUpper();
    const QString made = QUuid::createUuid().toString(QUuid::Id128).toUpper();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const bool kept =
        file.open(QIODevice::WriteOnly) && file.write(made.toLatin1() + '\n') > 0 && file.commit();
    if (!kept)
        qCWarning(lcMachineId).noquote()
            << "cannot keep the machine identifier in" << path << "-" << file.errorString();
    return made;
}

#ifdef Q_OS_MACOS
constexpr int kToolTimeoutMs = 5000;

QString platformUuid()
{
    QProcess tool;
    tool.start(QStringLiteral("/usr/sbin/ioreg"), {QStringLiteral("-rd1"), QStringLiteral("-c"),
                                                   QStringLiteral("IOPlatformExpertDevice")});
    if (!tool.waitForFinished(kToolTimeoutMs)) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return uuidFromIoregOutput(QString::fromUtf8(tool.readAllStandardOutput()));
}
#endif

} // namespace

MachineIdSources MachineIdSources::system()
{
    return {QStringLiteral("/sys/class/dmi/id/product_uuid"), QStringLiteral("/etc/machine-id"),
            DeploymentSettings::userConfigFolder() + QStringLiteral("/machine-id")};
}

QString machineIdentifier()
{
    static const QString identifier = [] {
#ifdef Q_OS_MACOS
        const QString platform = platformUuid();
        if (!platform.isEmpty())
            return platform;
        return storedIdentifier(MachineIdSources::system().storedIdPath);
#else
        return machineIdentifierFrom(MachineIdSources::system());
#endif
    }();
    return identifier;
}

QString machineIdentifierFrom(const MachineIdSources &sources)
{
    if (const auto firmware = uuidDigits(readSmallFile(sources.productUuidPath)))
        return firmware->toUpper();
    if (const auto derived = appSpecificMachineId(readSmallFile(sources.machineIdPath)))
        return *derived;
    return storedIdentifier(sources.storedIdPath);
}

QString uuidFromIoregOutput(const QString &output)
{
    static const QString word = QStringLiteral("IOPlatformUUID");
    // The closing quote, " = " and the opening quote stand between the word and the value.
    constexpr qsizetype kGap = 5;
    constexpr qsizetype kHyphenated = 36;
    const qsizetype at = output.indexOf(word);
    if (at < 0)
        return {};
    const qsizetype start = at + word.size() + kGap;
    if (start + kHyphenated > output.size())
        return {};
    QString digits = output.mid(start, kHyphenated);
    digits.remove(u'-');
    return isUsableId(digits) ? digits : QString();
}

std::optional<QString> appSpecificMachineId(const QByteArray &machineId)
{
    const QByteArray text = machineId.trimmed();
    if (text.contains('-') || !uuidDigits(text))
        return std::nullopt;
    QByteArray id =
        QMessageAuthenticationCode::hash(QByteArray::fromHex(kPlumexApplicationId),
                                         QByteArray::fromHex(text), QCryptographicHash::Sha256)
            .left(16);
    // Version 4, variant 1, as systemd marks its derived ids.
    id[6] = static_cast<char>((static_cast<uchar>(id[6]) & 0x0F) | 0x40);
    id[8] = static_cast<char>((static_cast<uchar>(id[8]) & 0x3F) | 0x80);
    return QString::fromLatin1(id.toHex()).toUpper();
}
