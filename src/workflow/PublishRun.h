#pragma once

#include "inspect/PackageIdentity.h"
#include "service/ServiceClient.h"
#include "upload/UploadBatch.h"
#include "workflow/PageSetBuilder.h"
#include "workflow/PublishEvents.h"
#include "workflow/QueueEntry.h"
#include "workflow/RunSettings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class PackageReader;
struct PackageReadResult;
template <typename T>
class QFutureWatcher;

// The publishing engine: the package queue, the published list and the publish run that takes
// the queue's packages one by one, reads each once, checks it, builds its page set and uploads
// it. Both front ends drive it through the same actions and read only its typed events (the
// signals named after PublishEvent types); what a window shows for them is the front end's.
// Everything runs on the main thread.
//
// Data flows one way, as values: a run takes a RunSettings when it starts, replaces its storage
// settings with the ones it fetches from the service (once per run, with the upload token), and
// later changes of the choices reach the next run only. The package is read once into a
// PackageIdentity; the page set is built on a worker thread and uploaded by an UploadBatch that
// belongs to the package. No process-wide state is read.
//
// A publish run, as the states of RunState:
//   Idle ──start──► FetchingSettings ──fetched──► Armed ──next──► Publishing ──uploaded──► Armed
//   (or Idle after the last package); an upload failure leaves Failed until stop(). The first
//   package is taken as soon as the settings are in, each later one as soon as the one before it
//   is published, from the event loop's next turn. Every package gets the next stamp this run
//   has not used (the clock's second, or one past the last stamp taken when that is later, by
//   this run or by the machine's runs before it through the stamp ledger), so no two page sets
//   of a run share their folder or object keys, and the next run starts after them. A settings
//   reply that fails or cannot be read ends the start with settingsFailed, before anything is
//   read. A failed inspection, an iOS package without a bundle id, or (in a strict run) a package
//   with an error among its pre-flight findings releases the run to Idle with the package still
//   first in the queue. Every package's findings are told as warnings before its page set is
//   built.
class PublishRun : public QObject
{
    Q_OBJECT

public:
    enum class RunState
    {
        Idle,             // no run armed
        FetchingSettings, // settings and token requested
        Armed,            // the next package is about to be taken
        Publishing,       // a package is inspected, built or uploaded
        Failed,           // its upload failed; nothing more is taken until stop()
    };
    Q_ENUM(RunState)

    explicit PublishRun(ServiceClient &service, QObject *parent = nullptr);
    ~PublishRun() override;

    // --- Queue ------------------------------------------------------------------------------
    // Queues the paths the intake accepts (an exact "ipa" or "apk" kind), whatever the run is
    // doing; returns the refused paths.
    QStringList addPackages(const QStringList &paths);
    void addEntries(const QList<QueueEntry> &entries);
    // Takes a queued package out; not while a package is in progress (false then, and for a row
    // out of range).
    bool removeQueued(qsizetype row);
    const QList<QueueEntry> &queue() const { return m_queue; }
    // The packages the latest run published, in order.
    const QList<PublishedRecord> &publishedList() const { return m_published; }
    // Replaces the published list (front ends restoring a list, tests).
    void setPublishedList(const QList<PublishedRecord> &records);

    // --- Run --------------------------------------------------------------------------------
    // Fetches the settings and token, then publishes the queue with settings (whose storage is
    // replaced by the fetched one); runStarted() tells the run's values. False, and nothing
    // happens, when the queue is empty. While a package is in progress it does nothing.
    bool start(const RunSettings &settings);
    // Stops the run: the package read and uploads stop, the page-set folders go, the queue and
    // the published list stay. runEnded(Stopped) when a run was going.
    void stop();
    // Takes the queue's first package now (the run's next step). With no run started (tests,
    // tools) it takes the values of the latest start, or defaults, and takes no package after it
    // by itself.
    void publishNext();
    // The values publishNext() works with when no run was started (tests, tools); a start
    // replaces them.
    void setSettings(const RunSettings &settings) { m_run = settings; }
    // Removes the page-set folders of the run's destination folder.
    void sweepPageSets();

    RunState runState() const { return m_state; }
    // A package is being read, built or uploaded (or its upload failed and no stop came yet).
    bool isPackageInProgress() const { return m_packageInProgress; }
    // The settings are being fetched or the package read: a stop waits for that to end.
    bool isPreparing() const { return m_preparing; }
    // A started run goes on by itself: it has fetched its settings and has not ended, been
    // stopped or been released.
    bool isRunActive() const { return m_runActive; }
    // A stop was asked for and no run has started since.
    bool isStopRequested() const { return m_stopRequested; }
    // The values of the run in force (or the latest one).
    const RunSettings &settings() const { return m_run; }

signals:
    void queueChanged();
    void publishedChanged();
    void runStateChanged(PublishRun::RunState state);
    void preparingChanged(bool preparing);
    // The settings were fetched; the run publishes with these values.
    void runStarted(const RunSettings &settings);

    void packageStarted(const PublishEvent::PackageStarted &event);
    void identityRead(const PublishEvent::IdentityRead &event);
    void uploadStarted(const PublishEvent::UploadStarted &event);
    void uploadProgressed(const PublishEvent::Progress &event);
    // A file of the package's page set did not arrive (failed, or stopped by stop()).
    void uploadStopped(const PublishEvent::UploadStopped &event);
    void published(const PublishEvent::Published &event);
    void failed(const PublishEvent::Failed &event);
    void settingsFailed(const PublishEvent::SettingsFailed &event);
    void runEnded(PublishEvent::RunEnd end);
    void warning(const PublishEvent::Warning &warning);

private:
    void settingsFetched(const RunSettings &settings, const ServiceOutcome<StatusModel> &outcome);
    void requestCleanUp();
    // Reads the package once, whatever its kind.
    void readPackage(const QueueEntry &entry);
    void packageRead(const PackageReadResult &result);
    // Emits the pre-flight findings of the package in progress as warnings; false when the run
    // is strict and one is an error (the package has then failed).
    bool passPreflight(const QList<PreflightFinding> &findings);
    // Builds the current package's page set and starts its upload.
    void buildPageSet(bool isAndroid);
    // The page set was built (or not) on the worker thread.
    void pageSetBuilt(quint64 serial, const PageSetOutcome &outcome);
    void uploadPageSet(const PageSet &set);
    void fileFailed(const QString &key, UploadFailureReason reason, const QString &folder,
                    const QString &stamp);
    // Every file arrived: the page set's folder goes, then the package counts as published.
    void uploaded(const QString &folder, const QString &pageAddress);
    // The bucket holds other content under one of the page set's keys: build it again under a
    // fresh time stamp.
    void retakeAddress(const QString &folder, const QString &takenStamp);
    // A failed read or build: the run is released and the package stays first in the queue.
    void inspectionFailed(PublishEvent::FailureReason reason, const QString &message);
    void failPackage(PublishEvent::FailureReason reason, const QString &message,
                     bool transient = false);
    // The package's page set is in the bucket and its folder gone: the record, the queue.
    void recordPublished(const QString &pageAddress);
    // Ends the active run and leaves it idle, the current package kept in the queue.
    void releaseRun();
    // The run's end after the last package (or a step that found the queue empty).
    void finishRun();
    // The active run takes its next package at the event loop's next turn.
    void takeNextSoon();
    // The stamp of the next page set: now, or one past the last one this run or (through the
    // run's stamp ledger) this machine's runs took, when that is later.
    QString nextStamp();
    void setPreparing(bool preparing);
    void setRunState(RunState state);
    QueueEntry currentEntry() const;
    // Drops the package's reader, builder and upload batch. Its upload's files still travelling
    // report their stop (unless quietly); nothing else of the package reports any more.
    void abandonPackage(bool quietly);
    // Guards a step started for one package against running after that package was left.
    bool isCurrentPackage(quint64 serial) const { return serial == m_packageSerial; }

    ServiceClient &m_service;
    RunSettings m_run;
    QList<QueueEntry> m_queue;
    QList<PublishedRecord> m_published;

    // The package in progress: what it was read as, and what its page set is built from.
    std::unique_ptr<PackageReader> m_reader;
    std::unique_ptr<UploadBatch> m_batch;
    std::unique_ptr<QFutureWatcher<PageSetOutcome>> m_building;
    PageSetRequest m_request;
    QString m_productName; // as its page shows it, once known
    qint64 m_packageBytes = 0;
    qint64 m_bytesReported = -1; // the last progress told of its upload
    int m_addressRetakes = 0;

    // A started run takes each package after the one before by itself; stopping or ending ends it.
    bool m_runActive = false;
    // Counts starts and ends, so that a step asked for by an earlier run does nothing.
    quint64 m_runSerial = 0;
    // The last stamp a page set was built under (seconds since 1970).
    qint64 m_lastStamp = 0;
    RunState m_state = RunState::Idle;
    bool m_packageInProgress = false;
    bool m_preparing = false;
    bool m_stopRequested = false;
    // Bumped whenever a package is taken or left, so late callbacks of an earlier one are dropped.
    quint64 m_packageSerial = 0;
};
