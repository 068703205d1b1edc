#pragma once

#include "upload/QiniuConfig.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// One file of a page set on its way to the bucket.
struct UploadFile
{
    QString path; // local file
    QString key;  // object key: stamp + "/" + file name
};

// Why a file of a batch did not arrive.
enum class UploadFailureReason
{
    Transport, // no answer, a time-out or a server error after the retries
    Refused,   // the bucket refused the file (token, size, …)
    Exists,    // insert-only: an object with other content is already stored under the key
    FileError, // the local file could not be read
    Stopped,   // stop() was called
};

// The package's progress: bytes of the package file the bucket has taken so far, of its size.
// resumedBytes of them were already in the bucket when this upload began (taken from a
// checkpoint): done, but not sent at this upload's rate.
struct UploadProgress
{
    qint64 bytesSent = 0;
    qint64 totalBytes = 0;
    qint64 resumedBytes = 0;
    double fraction() const { return totalBytes > 0 ? double(bytesSent) / double(totalBytes) : 0; }
};

// Uploads every file of one page set at once, each through a storage client of its own set up
// with the batch's configuration and token. An object of the run that owns it: no state outside
// the batch but the one upload thread its clients live on (shared by every batch, so that reading,
// summing and sending the files never holds up the main thread). Lives on the main thread; every
// signal is emitted there.
//
// progress() follows the package (the file whose key's text after its last "." is exactly
// "ipa" or "apk"; blocks the bucket held already, from a checkpoint, count as sent from its first
// report on, and as resumedBytes); finished() comes once, after every file arrived; fileFailed()
// comes for every file that failed or was stopped (so possibly several times), and never after
// finished(). After stop() only those fileFailed(Stopped) reports come (no progress, no
// finished()); a destroyed batch emits nothing more.
class UploadBatch : public QObject
{
    Q_OBJECT

public:
    UploadBatch(QiniuConfig config, QString token, QObject *parent = nullptr);
    ~UploadBatch() override;

    // Starts every file at once. An empty list reports nothing. Call once.
    void start(const QList<UploadFile> &files);
    // Abandons every file still travelling; each reports fileFailed(Stopped) once.
    void stop();
    bool isStopped() const;

signals:
    void progress(const UploadProgress &progress);
    // The first "/" part of each stored key, in arrival order.
    void finished(const QStringList &results);
    void fileFailed(const QString &key, UploadFailureReason reason);

private:
    struct State;
    std::shared_ptr<State> m_state;
};
