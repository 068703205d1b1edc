/*
 * Reads one package at a time by file extension, each on a worker thread of its own, and hands the
 * result back on the reader's thread through the event loop. m_serial is the guard every deferred
 * step shares: stop() raises it, and readIos after its log line, the worker's finished handler and
 * deliver's queued lambda each compare the serial they captured and drop their result on a
 * mismatch. m_stopped is the running read's flag, also held by its worker so an iOS read can end
 * early. m_workers holds each thread until it finishes, and the destructor waits for those left.
 */
#include "inspect/PackageReader.h"

#include "inspect/ApkReader.h"
#include "inspect/IpaReader.h"

#include <QFileInfo>
#include <QThread>

#include <utility>

#include <openssl/crypto.h>

namespace {

using Failure = PackageReadResult::Failure;

const QString invalidSourceError = QStringLiteral("You must choose a valid *.ipa file");
const QString unzipFailedError = QStringLiteral("Unzip failed. Please try again");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");

// None gives an empty string, matching the empty message of a read that did not fail.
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

// The text after the last "." of the file's name; empty when it has none.
QString extensionOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // "App.IPA" gives "IPA", "a.tar.ipa" gives "ipa", and a name without any dot gives an empty
    // string.
    return dot < 0 ? QString() : name.mid(dot + 1);
}

PackageIdentity androidIdentity(const AndroidRead &read)
{
    PackageIdentity identity;
    identity.kind = PackageIdentity::Kind::Android;
    // When ApkReader gives no details, only signing and warnings are filled in and every identity
    // value stays absent.
    if (const std::optional<AndroidDetails> &details = read.details) {
        identity.bundleId = details->packageName;
        identity.shortVersion = details->versionName;
        identity.build = details->versionCode;
        identity.minimumOs = details->minSdk;
        identity.label = details->label;
        identity.displayName = details->label;
        identity.iconBytes = details->iconPng;
        // The path is kept only alongside icon bytes, so an empty iconPath and absent iconBytes
        // always go together.
        identity.iconPath = details->iconPng ? details->iconPath : QString();
        identity.debuggable = details->debuggable;
    }
    identity.signing = read.signing;
    identity.warnings = read.warnings;
    return identity;
}

} // namespace

PackageReadResult PackageReadResult::failed(Failure failure)
{
    PackageReadResult result;
    result.failure = failure;
    result.message = messageOf(failure);
    return result;
}

PackageReader::PackageReader(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<PackageReadResult>();
}

PackageReader::~PackageReader()
{
    // Stopping first raises the serial, so no worker that ends during the waits below has its
    // result delivered.
    stop();
    // A stopped read ends at its next check; an Android read is bounded: both are awaited.
    for (QThread *thread : std::as_const(m_workers)) {
        thread->wait();
        delete thread;
    }
}

void PackageReader::read(const QString &path)
{
    // The call is re-queued on this object's thread, where m_serial and m_workers are used.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, path] { read(path); }, Qt::QueuedConnection);
        return;
    }
    // Comes before m_reading is set, because stop() clears it; the previous read's result is
    // dropped from here on.
    stop();
    m_reading = true;
    const QString extension = extensionOf(path);
    // This match is case-sensitive while the iOS one is not: "App.APK" goes to the NotAnIpa
    // branch.
    if (extension == QLatin1String("apk")) {
        // The Android work ignores the stop flag and runs to its end; a stop only keeps its result
        // from being delivered.
        runOnWorker([path](const std::atomic<bool> &) {
            PackageReadResult result;
            result.identity = androidIdentity(ApkReader::read(path));
            return result;
        });
    } else if (extension.toLower() == QLatin1String("ipa")) {
        readIos(path);
    } else {
        // Goes through deliver, so finished is still queued and comes after read() has returned.
        fail(Failure::NotAnIpa);
    }
}

void PackageReader::stop()
{
    // Every serial captured before this point now mismatches, so queued deliveries and finished
    // handlers of the old read return without emitting.
    ++m_serial;
    // Clearing m_stopped keeps a later stop() from touching this flag; the worker still holds the
    // flag through its own shared pointer.
    if (const std::shared_ptr<std::atomic<bool>> stopped = std::exchange(m_stopped, nullptr))
        *stopped = true;
    m_reading = false;
}

void PackageReader::readIos(const QString &path)
{
    const QString archive = QFileInfo(path).absoluteFilePath();
    // A receiver of the progress line may stop this read or start another.
    const quint64 serial = m_serial;
    emit log(QStringLiteral("Unzipping ipa file %1").arg(archive));
    // A directly connected receiver of log may have called stop() or read(); the changed serial
    // means this read starts no worker.
    if (serial != m_serial)
        return;
    runOnWorker(
        [archive](const std::atomic<bool> &stopped) { return IpaReader::read(archive, stopped); });
}

void PackageReader::runOnWorker(Work work)
{
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    m_stopped = stopped;
    // Shared by the worker and the finished handler, so the result outlives the thread object and
    // is still there when the handler runs.
    auto outcome = std::make_shared<PackageReadResult>();
    QThread *worker = QThread::create([work = std::move(work), stopped, outcome] {
        *outcome = work(*stopped);
        // What OpenSSL keeps for this thread (reading a profile leaves some) goes now,
        // before the report: the thread's own end may come after the process has exited.
        OPENSSL_thread_stop();
    });
    m_workers.append(worker);
    // The serial captured here is this read's, since read() has already stopped any earlier one;
    // the handler runs on this object's thread.
    connect(worker, &QThread::finished, this, [this, worker, outcome, serial = m_serial] {
        m_workers.removeOne(worker);
        // Deleted later rather than at once, because this handler is running from the thread's own
        // finished signal.
        worker->deleteLater();
        if (serial != m_serial)
            return; // stopped or replaced
        // deliver queues once more, so the serial is checked again before finished is emitted.
        deliver(*outcome);
    });
    worker->start();
}

void PackageReader::fail(Failure failure)
{
    deliver(PackageReadResult::failed(failure));
}

void PackageReader::deliver(const PackageReadResult &result)
{
    QMetaObject::invokeMethod(
        this,
        [this, result, serial = m_serial] {
            // A stop() or read() between queueing and this call raises the serial, and the result
            // is then dropped.
            if (serial != m_serial)
                return; // stopped or replaced meanwhile
            m_reading = false;
            // The read is over, so its flag is released and a later stop() has nothing to set.
            m_stopped.reset();
            emit finished(result);
        },
        Qt::QueuedConnection);
}
