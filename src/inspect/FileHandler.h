#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

class QProcess;

// The package inspection object: extracts an .ipa into a private working folder, finds the app
// folder inside it and reads the app's identity and icon from its Info.plist. One instance per
// process. Operations keep their callbacks in the object's slots, replacing those of the previous
// operation, so callers run one operation at a time, each started from the previous one's success.
class FileHandler : public QObject
{
    Q_OBJECT

public:
    // Success: the operation's value (an invalid QVariant when there is none).
    using ValueCallback = std::function<void(const QVariant &)>;
    // Error and progress messages.
    using TextCallback = std::function<void(const QString &)>;

    // The single instance, created on first use; it lives in the application's main thread.
    static FileHandler *sharedInstance();

    // The user's Documents folder.
    static QString getDocumentFolderPath();

    QString sourcePath() const { return m_sourcePath; }
    void setSourcePath(const QString &path) { m_sourcePath = path; }
    QString workingPath() const { return m_workingPath; }
    void setWorkingPath(const QString &path) { m_workingPath = path; }
    QString appPath() const { return m_appPath; }
    void setAppPath(const QString &path) { m_appPath = path; }
    QString destinationPath() const { return m_destinationPath; }
    void setDestinationPath(const QString &path) { m_destinationPath = path; }
    // The extraction tool, "/usr/bin/unzip" unless set otherwise.
    QString unzipProgram() const { return m_unzipProgram; }
    void setUnzipProgram(const QString &program) { m_unzipProgram = program; }

    // Extracts the archive at path into the working folder with the unzip tool. Returns at once;
    // exactly one of error/success follows on this object's thread: at once when the path or the
    // working folder is refused, else once the tool has ended. Calls from other threads are
    // carried over to this object's thread. A run still in progress is stopped first.
    void unzipIpaFromSource(const QString &path, const TextCallback &log, const TextCallback &error,
                            const ValueCallback &success);
    // After a successful extraction: the first entry of working folder/Payload whose extension,
    // lower-cased, is "app" becomes appPath; appPath keeps its value when there is none.
    void setAppPath();
    // Removes the working folder; false when it is unset or absent, else whether all of it went.
    bool removeWorkingDirectory();

    // The Info.plist reads. Each calls success or error once, before it returns. The error is
    // the Info.plist error text when no Info.plist exists in the app folder.
    void showIpaInfoWithSuccess(const ValueCallback &success, const TextCallback &error);
    void getDefaultBundleIDWithSuccess(const ValueCallback &success, const TextCallback &error);
    void getDefaultProductNameWithSuccess(const ValueCallback &success, const TextCallback &error);
    void getDefaultShortVersionWithSuccess(const ValueCallback &success, const TextCallback &error);
    // Always calls success: with the icon file's bytes (QByteArray) or an invalid QVariant.
    void getDefaultIconWithSuccess(const ValueCallback &success, const TextCallback &error);

private:
    FileHandler();

    // Completion of the extraction tool: ended is false when it could not be started.
    void checkUnzip(QProcess *process, bool ended);
    // The app's Info.plist as a dictionary (empty when unreadable), none when it is missing.
    std::optional<QVariantMap> infoDictionary() const;
    void adoptCallbacks(const ValueCallback &success, const TextCallback &error);
    void reportSuccess(const QVariant &value);
    void reportError(const QString &message);
    void writeLog(const QString &line);

    ValueCallback successBlock;
    TextCallback errorBlock;
    TextCallback logBlock;
    QString m_sourcePath;
    QString m_workingPath;
    QString m_appPath;
    QString m_destinationPath;
    QString m_unzipProgram = QStringLiteral("/usr/bin/unzip");
    QProcess *m_unzip = nullptr;
};
