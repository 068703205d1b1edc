#pragma once

#include "inspect/PackageIdentity.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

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

    // A failed read of that kind, with its text for the user.
    static PackageReadResult failed(Failure failure);

    std::optional<PackageIdentity> identity; // set exactly when failure is None
    Failure failure = Failure::None;
    QString message; // the failure's text for the user; empty when failure is None
};

Q_DECLARE_METATYPE(PackageReadResult)

// Reads a package once into its identity. The kind comes from the text after the last "." of
// the file's name: "ipa" (any case) takes the iOS road (IpaReader), "apk" the Android road
// (ApkReader), anything else fails as an iOS package would.
//
// Both roads read the members they need straight from the archive, whose central directory is
// read once, on a worker thread of each read's own: nothing runs on the caller's thread, no other
// program is started and nothing is written to disk. Time and memory do not grow with the
// package's size, only with its number of members.
//
// Not a singleton: one reader per run (or per command); readers do not share anything.
class PackageReader : public QObject
{
    Q_OBJECT

public:
    explicit PackageReader(QObject *parent = nullptr);
    // Stops a read in progress and waits for the worker threads still running.
    ~PackageReader() override;

    // A read was started and has not emitted finished yet.
    bool isReading() const { return m_reading; }
    // Reads whose worker thread has not ended, stopped ones included: a stopped read runs on to
    // its next check (an iOS read checks before each member it reads; an Android read, bounded,
    // to its end) and is then dropped.
    bool hasRunningReads() const { return !m_workers.isEmpty(); }

    // Reads the package at path. Returns at once; finished follows exactly once, on this
    // object's thread, after read() has returned. A read still in progress is stopped first and
    // emits nothing. A call from another thread is carried over to this object's thread.
    void read(const QString &path);
    // Ends the read in progress, if any: nothing more is emitted for it.
    void stop();

signals:
    void finished(const PackageReadResult &result);
    // Progress lines of the iOS road ("Unzipping ipa file …").
    void log(const QString &line);

private:
    using Work = std::function<PackageReadResult(const std::atomic<bool> &stopped)>;

    void readIos(const QString &path);
    // Runs work on a worker thread of its own; its result is delivered unless the read was
    // stopped or replaced meanwhile.
    void runOnWorker(Work work);
    void fail(PackageReadResult::Failure failure);
    // Ends the read: emits result from the event loop.
    void deliver(const PackageReadResult &result);

    quint64 m_serial = 0; // counts reads and stops: results of older reads are dropped
    bool m_reading = false;
    std::shared_ptr<std::atomic<bool>> m_stopped; // the running read's stop flag
    QList<QThread *> m_workers;                   // running reads, stopped ones included
};
