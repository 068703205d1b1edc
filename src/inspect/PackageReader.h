#pragma once

#include "inspect/PackageIdentity.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QProcess;
class QThread;

// The outcome of one package read: the package's identity, or why there is none.
struct PackageReadResult
{
    enum class Failure
    {
        None,
        NotAnIpa,    // "You must choose a valid *.ipa file"
        Unzip,       // "Unzip failed. Please try again"
        NoInfoPlist, // "You didn't select any IPA file, or ... the IPA file is corrupted."
    };

    std::optional<PackageIdentity> identity; // set exactly when failure is None
    Failure failure = Failure::None;
    QString message; // the failure's text for the user; empty when failure is None
};

Q_DECLARE_METATYPE(PackageReadResult)

// Reads a package once into its identity. The kind comes from the text after the last "." of
// the file's name: "ipa" (any case) takes the iOS road, "apk" the Android road, anything else
// fails as an iOS package would.
//
// iOS road: the system's unzip lists the archive (its central directory only), then extracts the
// main app's Info.plist, at most one icon file and its embedded.mobileprovision (when listed),
// each by name, into a folder of this read's own inside the working root. A profile that is
// missing or unreadable never fails the read: the identity's profileState says so. Time and disk
// use do not grow with the package's size. Links in the archive are never followed; the folder is
// removed when the read ends.
//
// Not a singleton: one reader per run (or per command). Readers in one or several processes may
// share a working root: each read has its own uniquely named folder inside it.
class PackageReader : public QObject
{
    Q_OBJECT

public:
    // Icon files larger than this are not read (no real icon comes near it).
    static constexpr qint64 maxIconBytes = 16 * 1024 * 1024;
    // A listing longer than this fails the read as a broken archive would.
    static constexpr qint64 maxListingBytes = 64 * 1024 * 1024;

    explicit PackageReader(QString workingRoot = defaultWorkingRoot(), QObject *parent = nullptr);
    // Stops a read in progress.
    ~PackageReader() override;

    // The private folder "resign" under the user's cache folder.
    static QString defaultWorkingRoot();

    QString workingRoot() const { return m_workingRoot; }
    // The extraction tool, "/usr/bin/unzip" unless set otherwise.
    QString unzipProgram() const { return m_unzipProgram; }
    void setUnzipProgram(const QString &program) { m_unzipProgram = program; }
    // A read was started and has not emitted finished yet.
    bool isReading() const { return m_reading; }
    // Android reads cannot be interrupted: a stopped one runs on until its end has been handled.
    bool hasRunningAndroidReads() const { return !m_androidReads.isEmpty(); }

    // Reads the package at path. Returns at once; finished follows exactly once, on this
    // object's thread, after read() has returned. A read still in progress is stopped first and
    // emits nothing. A call from another thread is carried over to this object's thread.
    void read(const QString &path);
    // Ends the read in progress, if any: the extraction tool is killed, the read's folder
    // removed, and nothing more is emitted for that read.
    void stop();

signals:
    void finished(const PackageReadResult &result);
    // Progress lines of the iOS road ("Setting up working directory in …").
    void log(const QString &line);

private:
    struct IosRead;
    using UnzipDone = void (PackageReader::*)(bool succeeded, const QByteArray &output);

    void readIos(const QString &path);
    void readAndroid(const QString &path);
    bool makeReadFolder();
    void runUnzip(const QStringList &arguments, UnzipDone done);
    void listed(bool succeeded, const QByteArray &output);
    void infoExtracted(bool succeeded, const QByteArray &output);
    void readInfo(const QVariantMap &info);
    void extractNextIcon();
    void iconExtracted(bool succeeded, const QByteArray &output);
    void readProfile();
    void profileExtracted(bool succeeded, const QByteArray &output);
    void setProfileProblem(const QString &problem);
    void completeIos();
    // The extracted member as a regular file inside the read's folder, links refused.
    std::optional<QString> extractedFile(const QString &member) const;
    void fail(PackageReadResult::Failure failure);
    // Ends the read: removes its folder and emits result from the event loop.
    void deliver(const PackageReadResult &result);
    void removeReadFolder();

    QString m_workingRoot;
    QString m_unzipProgram = QStringLiteral("/usr/bin/unzip");
    quint64 m_serial = 0; // counts reads and stops: results of older reads are dropped
    bool m_reading = false;
    QString m_readFolder;
    QProcess *m_unzip = nullptr;
    std::unique_ptr<IosRead> m_ios;
    QList<QThread *> m_androidReads; // running Android reads, stopped ones included
};
