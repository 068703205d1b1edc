/*
 * Extracts an .ipa into a private folder in the user's cache with an external unzip process, finds
 * the .app bundle under Payload, and answers questions about it from its Info.plist and icon. A
 * single shared instance lives on the application thread; unzipIpaFromSource() re-posts itself
 * there, starts the process, and checkUnzip() records the bundle path once the process ends. Each
 * public operation first replaces the shared success and error callbacks, then reports through
 * them. The Info.plist getters work only after an extraction has reported success, because they
 * read from m_appPath; while an extraction runs, a getter's call also replaces the callbacks the
 * extraction will report to.
 */
#include "inspect/FileHandler.h"

#include "inspect/InfoPlist.h"
#include "inspect/SafeFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <mutex>
#include <utility>

Q_LOGGING_CATEGORY(lcFileHandler, "plumex.inspect")

namespace {

const QString invalidSourceError = QStringLiteral("You must choose a valid *.ipa file");
const QString unzipFailedError = QStringLiteral("Unzip failed. Please try again");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");

// Removal goes on past items it cannot remove; each one is logged.
void logRemovalError(const QString &error, const QString &path)
{
    qCWarning(lcFileHandler).noquote()
        << QStringLiteral("fileManager:shouldProceedAfterError: %1 removingItemAtPath: %2")
               .arg(error, path);
}

// The entry at path exists, or is a link (which may lead nowhere).
bool entryExists(const QString &path)
{
    // QFileInfo::exists() follows links, so a link whose target is missing counts only through
    // isSymLink().
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The last element of value when value is a list whose last element is a string.
std::optional<QString> lastStringOf(const QVariant &value)
{
    // Only the last element is checked; earlier elements may be of any type.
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
    // When CFBundleIcons is present only its primary icon's files are read, even if that yields
    // nothing; the top-level CFBundleIconFiles is consulted only when CFBundleIcons is absent.
    if (info.contains(icons)) {
        const QVariant primary =
            dictionaryItem(info.value(icons), QStringLiteral("CFBundlePrimaryIcon"));
        name = lastStringOf(dictionaryItem(primary, files));
    } else {
        name = lastStringOf(info.value(files));
    }
    return name.value_or(QStringLiteral("AppIcon60x60"));
}

} // namespace

FileHandler::FileHandler()
    // The user's own cache folder, not the shared temporary folder: nobody else can plant a link
    // or files there before an extraction.
    : m_workingPath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                    QStringLiteral("/resign"))
{
}

FileHandler *FileHandler::sharedInstance()
{
    static std::once_flag once;
    static FileHandler *instance = nullptr;
    // The instance is created once; moving it to the application's thread makes the queued
    // re-posting in unzipIpaFromSource() run there.
    std::call_once(once, [] {
        instance = new FileHandler;
        if (const QCoreApplication *app = QCoreApplication::instance())
            instance->moveToThread(app->thread());
    });
    return instance;
}

QString FileHandler::getDocumentFolderPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void FileHandler::unzipIpaFromSource(const QString &path, const TextCallback &log,
                                     const TextCallback &error, const ValueCallback &success)
{
    // Called from another thread, the call is queued to the object's thread with copies of all
    // arguments and returns at once.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [=, this] { unzipIpaFromSource(path, log, error, success); },
            Qt::QueuedConnection);
        return;
    }
    logBlock = log;
    adoptCallbacks(success, error);
    m_sourcePath = path;
    // The suffix check ignores case, so "App.IPA" is accepted.
    if (QFileInfo(path).suffix().toLower() != QLatin1String("ipa")) {
        reportError(invalidSourceError);
        return;
    }

    writeLog(QStringLiteral("Setting up working directory in %1").arg(m_workingPath));
    if (m_unzip) { // a previous extraction still running must not write into the new one
        QProcess *previous = std::exchange(m_unzip, nullptr);
        previous->disconnect(this);
        delete previous; // kills the child and waits for it
    }
    // The old tree is removed before the folder is created, so files from an earlier package
    // cannot mix into the new extraction.
    SafeFiles::removeTree(m_workingPath, logRemovalError);
    if (!SafeFiles::makePrivateFolder(m_workingPath)) {
        qCWarning(lcFileHandler) << "working folder is not private, extraction refused:"
                                 << m_workingPath;
        reportError(unzipFailedError);
        return;
    }
    writeLog(QStringLiteral("Unzipping ipa file in %1").arg(m_workingPath));

    auto *process = new QProcess(this);
    m_unzip = process;
    process->setProgram(m_unzipProgram);
    // An absolute path never starts with "-", so a file name cannot pass for an option.
    process->setArguments({QStringLiteral("-q"), QFileInfo(path).absoluteFilePath(),
                           QStringLiteral("-d"), m_workingPath});
    // Merged channels let checkUnzip() log stdout and stderr together from a single readAll().
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::finished, this, [this, process] { checkUnzip(process, true); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        // A process that fails to start emits no finished signal, so that case is handled here;
        // other errors are left to the finished handler.
        if (e == QProcess::FailedToStart)
            checkUnzip(process, false);
    });
    process->start();
}

void FileHandler::checkUnzip(QProcess *process, bool ended)
{
    // A notification from a replaced process, or a second one from the same process, finds m_unzip
    // already changed and is ignored.
    if (process != m_unzip)
        return; // already handled
    m_unzip = nullptr;
    // deleteLater() rather than delete, because this runs inside one of the process's own signals.
    process->deleteLater();

    // A zero exit code alone is not enough: the extraction must also have produced a Payload
    // entry.
    const bool extracted = ended && process->exitStatus() == QProcess::NormalExit &&
                           process->exitCode() == 0 &&
                           entryExists(m_workingPath + QStringLiteral("/Payload"));
    if (!extracted) {
        const QString how =
            ended ? QStringLiteral("unzip exit status %1:").arg(process->exitCode())
                  : QStringLiteral("unzip did not start: %1").arg(process->errorString());
        qCInfo(lcFileHandler).noquote()
            << how << QString::fromLocal8Bit(process->readAll().left(4096));
        reportError(unzipFailedError);
        return;
    }
    setAppPath();
    // Success carries a null value; the bundle path is kept for the later getters.
    reportSuccess(QVariant());
}

void FileHandler::setAppPath()
{
    const QString payload = m_workingPath + QStringLiteral("/Payload");
    // A Payload that is a link is not searched, so m_appPath keeps its previous value.
    if (QFileInfo(payload).isSymLink())
        return;
    // The listing is unsorted, so with several .app folders which one is taken depends on the
    // directory order.
    const QFileInfoList entries = QDir(payload).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        // A link could lead the reads of the Info.plist and icon out of the package.
        if (!entry.isSymLink() && entry.suffix().toLower() == QLatin1String("app")) {
            m_appPath = payload + QLatin1Char('/') + entry.fileName();
            return;
        }
    }
}

bool FileHandler::removeWorkingDirectory()
{
    // Returns false when there is nothing to remove; otherwise returns the result of removeTree().
    if (m_workingPath.isEmpty() || !entryExists(m_workingPath))
        return false;
    return SafeFiles::removeTree(m_workingPath, logRemovalError);
}

std::optional<QVariantMap> FileHandler::infoDictionary() const
{
    const auto name = QStringLiteral("Info.plist");
    // None means no bundle was found or it has no Info.plist; the getters turn that into
    // infoPlistError.
    if (m_appPath.isEmpty() || !QFileInfo::exists(m_appPath + QLatin1Char('/') + name))
        return std::nullopt;
    const std::optional<QString> file = SafeFiles::fileInside(m_appPath, name);
    // When fileInside() refuses the name, the result is an empty map rather than none, so the
    // getters report success with null values.
    return file ? InfoPlist::readDictionary(*file) : QVariantMap();
}

void FileHandler::showIpaInfoWithSuccess(const ValueCallback &success, const TextCallback &error)
{
    adoptCallbacks(success, error);
    const std::optional<QVariantMap> info = infoDictionary();
    if (!info) {
        // The extraction is discarded when its Info.plist cannot be read.
        removeWorkingDirectory();
        reportError(infoPlistError);
        return;
    }
    static const std::pair<const char *, const char *> lines[] = {
        {"Bundle display name: %1\n", "CFBundleDisplayName"},
        {"Bundle name: %1\n", "CFBundleName"},
        {"Bundle identifier: %1\n", "CFBundleIdentifier"},
        {"Bundle version: %1\n", "CFBundleShortVersionString"},
        {"Build version: %1\n", "CFBundleVersion"},
        {"Minimum OS version: %1\n", "MinimumOSVersion"},
    };
    QString summary;
    // Six lines are built, one per key, each value rendered by InfoPlist::describe().
    for (const auto &[format, key] : lines)
        summary += QString::fromLatin1(format).arg(
            InfoPlist::describe(info->value(QString::fromLatin1(key))));
    reportSuccess(summary);
}

void FileHandler::getDefaultBundleIDWithSuccess(const ValueCallback &success,
                                                const TextCallback &error)
{
    adoptCallbacks(success, error);
    if (const std::optional<QVariantMap> info = infoDictionary())
        reportSuccess(info->value(QStringLiteral("CFBundleIdentifier")));
    else
        reportError(infoPlistError);
}

void FileHandler::getDefaultProductNameWithSuccess(const ValueCallback &success,
                                                   const TextCallback &error)
{
    adoptCallbacks(success, error);
    const std::optional<QVariantMap> info = infoDictionary();
    if (!info) {
        reportError(infoPlistError);
        return;
    }
    const auto displayName = QStringLiteral("CFBundleDisplayName");
    // The display name wins whenever its key exists, even if its value is empty.
    reportSuccess(info->contains(displayName) ? info->value(displayName)
                                              : info->value(QStringLiteral("CFBundleName")));
}

void FileHandler::getDefaultShortVersionWithSuccess(const ValueCallback &success,
                                                    const TextCallback &error)
{
    adoptCallbacks(success, error);
    if (const std::optional<QVariantMap> info = infoDictionary())
        reportSuccess(info->value(QStringLiteral("CFBundleShortVersionString")));
    else
        reportError(infoPlistError);
}

void FileHandler::getDefaultIconWithSuccess(const ValueCallback &success, const TextCallback &error)
{
    adoptCallbacks(success, error);
    // With no readable Info.plist the map is empty and the name falls back to "AppIcon60x60".
    QString name = iconNameOf(infoDictionary().value_or(QVariantMap()));
    if (name.split(QLatin1Char('.')).constLast() != QLatin1String("png"))
        name += QStringLiteral("@2x.png");

    // Names come from the package: only plain file names at the top of the app folder are read.
    std::optional<QString> file = SafeFiles::fileInside(m_appPath, name);
    if (!file)
        file = SafeFiles::fileInside(m_appPath, name.remove(QStringLiteral("@2x")));
    QFile icon(file.value_or(QString()));
    // A missing or unreadable icon is still reported as success, with a null value, never as an
    // error.
    if (file && icon.open(QIODevice::ReadOnly))
        reportSuccess(icon.readAll());
    else
        reportSuccess(QVariant());
}

void FileHandler::adoptCallbacks(const ValueCallback &success, const TextCallback &error)
{
    // Replacing both slots means that any operation still pending now reports to these callbacks.
    successBlock = success;
    errorBlock = error;
}

// Callbacks run from a copy: a callback may start the next operation, which replaces the slots.
void FileHandler::reportSuccess(const QVariant &value)
{
    if (const ValueCallback callback = successBlock)
        callback(value);
}

void FileHandler::reportError(const QString &message)
{
    if (const TextCallback callback = errorBlock)
        callback(message);
}

void FileHandler::writeLog(const QString &line)
{
    if (const TextCallback callback = logBlock)
        callback(line);
}
