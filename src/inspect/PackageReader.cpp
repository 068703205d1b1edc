#include "inspect/PackageReader.h"

#include "inspect/ApkReader.h"
#include "inspect/InfoPlist.h"
#include "inspect/IpaListing.h"
#include "inspect/ProvisioningProfile.h"
#include "inspect/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <utility>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcPackageReader, "plumex.inspect")

namespace {

using Failure = PackageReadResult::Failure;

const QString invalidSourceError = QStringLiteral("You must choose a valid *.ipa file");
const QString unzipFailedError = QStringLiteral("Unzip failed. Please try again");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");

// What unzip wrote on its error stream is kept up to this size, for the log.
constexpr qsizetype maxDiagnosticBytes = 4096;
// Creating the read's folder can lose a race with another reader removing the empty root.
constexpr int folderAttempts = 3;

QString messageOf(Failure failure)
{
    switch (failure) {
    case Failure::None:
        break;
    case Failure::NotAnIpa:
        return invalidSourceError;
    case Failure::Unzip:
        return unzipFailedError;
    case Failure::NoInfoPlist:
        return infoPlistError;
    }
    return {};
}

// Removal goes on past items it cannot remove; each one is logged.
void logRemovalError(const QString &error, const QString &path)
{
    qCWarning(lcPackageReader).noquote()
        << QStringLiteral("fileManager:shouldProceedAfterError: %1 removingItemAtPath: %2")
               .arg(error, path);
}

// The text after the last "." of the file's name; empty when it has none.
QString extensionOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// The user's environment without the variables through which unzip takes default options.
QProcessEnvironment unzipEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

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

PackageIdentity androidIdentity(const AndroidRead &read)
{
    PackageIdentity identity;
    identity.kind = PackageIdentity::Kind::Android;
    if (const std::optional<AndroidDetails> &details = read.details) {
        identity.bundleId = details->packageName;
        identity.shortVersion = details->versionName;
        identity.build = details->versionCode;
        identity.minimumOs = details->minSdk;
        identity.label = details->label;
        identity.displayName = details->label;
        identity.iconBytes = details->iconPng;
        identity.iconPath = details->iconPng ? details->iconPath : QString();
        identity.debuggable = details->debuggable;
    }
    identity.signing = read.signing;
    identity.warnings = read.warnings;
    return identity;
}

} // namespace

// The iOS road's state between the steps of one read.
struct PackageReader::IosRead
{
    QString archive; // absolute path
    IpaListing listing;
    QString appMember;     // "Payload/<name>.app"
    QStringList iconNames; // names still to try
    QString iconMember;    // the member being extracted
    PackageIdentity identity;
};

PackageReader::PackageReader(QString workingRoot, QObject *parent)
    : QObject(parent)
    , m_workingRoot(std::move(workingRoot))
{
    qRegisterMetaType<PackageReadResult>();
}

PackageReader::~PackageReader()
{
    stop();
    // Android reads cannot be interrupted; they are bounded, so their end is awaited.
    for (QThread *thread : std::as_const(m_androidReads)) {
        thread->wait();
        delete thread;
    }
}

QString PackageReader::defaultWorkingRoot()
{
    // The user's own cache folder, not the shared temporary folder: nobody else can plant a link
    // or files there before a read.
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/resign");
}

void PackageReader::read(const QString &path)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, path] { read(path); }, Qt::QueuedConnection);
        return;
    }
    stop();
    m_reading = true;
    const QString extension = extensionOf(path);
    if (extension == QLatin1String("apk"))
        readAndroid(path);
    else if (extension.toLower() == QLatin1String("ipa"))
        readIos(path);
    else
        fail(Failure::NotAnIpa);
}

void PackageReader::stop()
{
    ++m_serial;
    if (QProcess *process = std::exchange(m_unzip, nullptr)) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(5000);
        process->deleteLater();
    }
    m_ios.reset();
    removeReadFolder();
    m_reading = false;
}

void PackageReader::readAndroid(const QString &path)
{
    auto outcome = std::make_shared<AndroidRead>();
    QThread *worker = QThread::create([path, outcome] { *outcome = ApkReader::read(path); });
    m_androidReads.append(worker);
    connect(worker, &QThread::finished, this, [this, worker, outcome, serial = m_serial] {
        m_androidReads.removeOne(worker);
        worker->deleteLater();
        if (serial != m_serial)
            return; // stopped or replaced
        PackageReadResult result;
        result.identity = androidIdentity(*outcome);
        deliver(result);
    });
    worker->start();
}

void PackageReader::readIos(const QString &path)
{
    m_ios = std::make_unique<IosRead>();
    m_ios->archive = QFileInfo(path).absoluteFilePath();
    const bool made = makeReadFolder();
    // A receiver of the progress lines may stop this read or start another.
    const quint64 serial = m_serial;
    emit log(QStringLiteral("Setting up working directory in %1")
                 .arg(made ? m_readFolder : m_workingRoot));
    if (serial != m_serial)
        return;
    if (!made) {
        qCWarning(lcPackageReader)
            << "working folder is not private, extraction refused:" << m_workingRoot;
        fail(Failure::Unzip);
        return;
    }
    emit log(QStringLiteral("Unzipping ipa file in %1").arg(m_readFolder));
    if (serial != m_serial)
        return;
    runUnzip(IpaListing::listArguments(m_ios->archive), &PackageReader::listed);
}

bool PackageReader::makeReadFolder()
{
    for (int attempt = 0; attempt < folderAttempts; ++attempt) {
        if (!SafeFiles::makePrivateFolder(m_workingRoot))
            return false;
        QTemporaryDir folder(m_workingRoot + QStringLiteral("/read-XXXXXX"));
        if (folder.isValid()) {
            folder.setAutoRemove(false);
            m_readFolder = folder.path();
            return true;
        }
    }
    return false;
}

void PackageReader::runUnzip(const QStringList &arguments, UnzipDone done)
{
    struct Run
    {
        QByteArray diagnostics;
        bool overflow = false;
    };
    auto run = std::make_shared<Run>();
    auto *process = new QProcess(this);
    m_unzip = process;
    process->setProgram(m_unzipProgram);
    process->setArguments(arguments);
    process->setProcessEnvironment(unzipEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    // Without a terminal, unzip skips an encrypted member instead of asking for its password.
    process->setChildProcessModifier([] { ::setsid(); });

    connect(process, &QProcess::readyReadStandardOutput, this, [process, run] {
        if (!run->overflow && process->bytesAvailable() > maxListingBytes) {
            run->overflow = true;
            process->kill();
        }
    });
    connect(process, &QProcess::readyReadStandardError, this, [process, run] {
        const QByteArray bytes = process->readAllStandardError();
        run->diagnostics += bytes.left(maxDiagnosticBytes - run->diagnostics.size());
    });
    const auto end = [this, process, run, done](bool ended) {
        if (process != m_unzip)
            return; // already handled
        m_unzip = nullptr;
        process->disconnect(this);
        process->deleteLater();
        const bool succeeded = ended && !run->overflow &&
                               process->exitStatus() == QProcess::NormalExit &&
                               process->exitCode() == 0;
        const QByteArray output = process->readAllStandardOutput();
        if (!succeeded) {
            const QString how =
                !ended ? QStringLiteral("unzip did not start: %1").arg(process->errorString())
                : run->overflow ? QStringLiteral("unzip listing too long")
                                : QStringLiteral("unzip exit status %1:").arg(process->exitCode());
            qCInfo(lcPackageReader).noquote()
                << how << process->arguments().join(u' ')
                << QString::fromLocal8Bit(run->diagnostics + output.left(maxDiagnosticBytes));
        }
        (this->*done)(succeeded, succeeded ? output : QByteArray());
    };
    connect(process, &QProcess::finished, this, [end] { end(true); });
    connect(process, &QProcess::errorOccurred, this, [end](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            end(false);
    });
    process->start();
}

void PackageReader::listed(bool succeeded, const QByteArray &output)
{
    if (!succeeded) {
        fail(Failure::Unzip);
        return;
    }
    IosRead &ios = *m_ios;
    ios.listing = IpaListing::parse(output);
    // The whole extraction refused absolute names with a warning: still a broken package.
    if (!ios.listing.hasPayload() || ios.listing.hasAbsoluteName()) {
        fail(Failure::Unzip);
        return;
    }
    const std::optional<QString> app = ios.listing.mainApp();
    if (!app) {
        fail(Failure::NoInfoPlist);
        return;
    }
    ios.appMember = QStringLiteral("Payload/") + *app;
    const QString infoMember = ios.appMember + QStringLiteral("/Info.plist");
    const std::optional<IpaListing::Member> info = ios.listing.file(infoMember);
    if (!info && !ios.listing.isFolder(infoMember)) {
        fail(Failure::NoInfoPlist);
        return;
    }
    // A link, a folder or an oversized file stands there: no values can be read from it.
    if (!info || info->link || info->size > InfoPlist::maxFileBytes) {
        readInfo({});
        return;
    }
    runUnzip(IpaListing::extractArguments(ios.archive, infoMember, m_readFolder),
             &PackageReader::infoExtracted);
}

void PackageReader::infoExtracted(bool succeeded, const QByteArray &)
{
    if (!succeeded) {
        fail(Failure::Unzip);
        return;
    }
    const QString member = m_ios->appMember + QStringLiteral("/Info.plist");
    const QFileInfo entry(m_readFolder + u'/' + member);
    if (!entry.exists() && !entry.isSymLink()) { // unzip wrote it under another name
        fail(Failure::NoInfoPlist);
        return;
    }
    const std::optional<QString> file = extractedFile(member);
    readInfo(file ? InfoPlist::readDictionary(*file) : QVariantMap());
}

void PackageReader::readInfo(const QVariantMap &info)
{
    IosRead &ios = *m_ios;
    PackageIdentity &identity = ios.identity;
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
            QStringLiteral("%1/Info.plist holds no readable values").arg(ios.appMember));
    }
    ios.iconNames = iconCandidates(info);
    extractNextIcon();
}

void PackageReader::extractNextIcon()
{
    IosRead &ios = *m_ios;
    while (!ios.iconNames.isEmpty()) {
        const QString name = ios.iconNames.takeFirst();
        // Names come from the package: only plain file names at the top of the app folder.
        if (name.isEmpty() || name.contains(u'/') || name.contains(QLatin1String("..")))
            continue;
        const QString member = ios.appMember + u'/' + name;
        const std::optional<IpaListing::Member> file = ios.listing.file(member);
        if (!file || file->link || file->size > maxIconBytes)
            continue;
        ios.iconMember = member;
        runUnzip(IpaListing::extractArguments(ios.archive, member, m_readFolder),
                 &PackageReader::iconExtracted);
        return;
    }
    readProfile();
}

void PackageReader::iconExtracted(bool succeeded, const QByteArray &)
{
    IosRead &ios = *m_ios;
    const std::optional<QString> file =
        succeeded ? extractedFile(ios.iconMember) : std::optional<QString>();
    QFile icon(file.value_or(QString()));
    if (file && icon.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = icon.read(maxIconBytes + 1);
        if (bytes.size() <= maxIconBytes) {
            ios.identity.iconBytes = bytes;
            ios.identity.iconPath = ios.iconMember;
            readProfile();
            return;
        }
    }
    extractNextIcon();
}

void PackageReader::readProfile()
{
    IosRead &ios = *m_ios;
    PackageIdentity &identity = ios.identity;
    const QString member = ios.appMember + QStringLiteral("/embedded.mobileprovision");
    const std::optional<IpaListing::Member> file = ios.listing.file(member);
    QString problem;
    if (!file && !ios.listing.isFolder(member)) {
        identity.profileState = PackageIdentity::ProfileState::Missing;
    } else if (!file) {
        problem = QStringLiteral("embedded.mobileprovision is a folder");
    } else if (file->link) {
        problem = QStringLiteral("embedded.mobileprovision is a link");
    } else if (file->size > ProvisioningProfileReader::maxEnvelopeBytes) {
        problem = QStringLiteral("embedded.mobileprovision is larger than %1 bytes")
                      .arg(ProvisioningProfileReader::maxEnvelopeBytes);
    } else {
        runUnzip(IpaListing::extractArguments(ios.archive, member, m_readFolder),
                 &PackageReader::profileExtracted);
        return;
    }
    if (!problem.isEmpty())
        setProfileProblem(problem);
    completeIos();
}

void PackageReader::profileExtracted(bool succeeded, const QByteArray &)
{
    const QString member = m_ios->appMember + QStringLiteral("/embedded.mobileprovision");
    const std::optional<QString> file = succeeded ? extractedFile(member) : std::nullopt;
    QFile envelope(file.value_or(QString()));
    if (!file || !envelope.open(QIODevice::ReadOnly)) {
        setProfileProblem(QStringLiteral("embedded.mobileprovision could not be extracted"));
        completeIos();
        return;
    }
    const QByteArray bytes = envelope.read(ProvisioningProfileReader::maxEnvelopeBytes + 1);
    ProfileRead read = ProvisioningProfileReader::read(bytes);
    PackageIdentity &identity = m_ios->identity;
    if (read) {
        identity.profileState = PackageIdentity::ProfileState::Read;
        identity.profile = std::move(read.profile);
    } else {
        identity.profileState = PackageIdentity::ProfileState::Unreadable;
        identity.profileProblem = read.failure;
    }
    completeIos();
}

void PackageReader::setProfileProblem(const QString &problem)
{
    PackageIdentity &identity = m_ios->identity;
    identity.profileState = PackageIdentity::ProfileState::Unreadable;
    identity.profileProblem = QStringLiteral("no readable profile: ") + problem;
}

void PackageReader::completeIos()
{
    PackageReadResult result;
    result.identity = std::move(m_ios->identity);
    deliver(result);
}

std::optional<QString> PackageReader::extractedFile(const QString &member) const
{
    const qsizetype slash = member.lastIndexOf(u'/');
    const QString folder = m_readFolder + u'/' + member.left(slash);
    const QString name = member.mid(slash + 1);
    if (QFileInfo(folder + u'/' + name).isSymLink())
        return std::nullopt;
    const std::optional<QString> file = SafeFiles::fileInside(folder, name);
    const QString root = QFileInfo(m_readFolder).canonicalFilePath();
    if (!file || root.isEmpty() || !file->startsWith(root + u'/'))
        return std::nullopt;
    return file;
}

void PackageReader::fail(Failure failure)
{
    PackageReadResult result;
    result.failure = failure;
    result.message = messageOf(failure);
    deliver(result);
}

void PackageReader::deliver(const PackageReadResult &result)
{
    m_ios.reset();
    removeReadFolder();
    QMetaObject::invokeMethod(
        this,
        [this, result, serial = m_serial] {
            if (serial != m_serial)
                return; // stopped or replaced meanwhile
            m_reading = false;
            emit finished(result);
        },
        Qt::QueuedConnection);
}

void PackageReader::removeReadFolder()
{
    if (m_readFolder.isEmpty())
        return;
    SafeFiles::removeTree(std::exchange(m_readFolder, QString()), logRemovalError);
    // The root goes too once the last read in it has ended; it stays while others use it.
    ::rmdir(QFile::encodeName(m_workingRoot).constData());
}
