#pragma once

#include "cli/CommandLine.h"
#include "cli/ProgressDisplay.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class ServiceClient;

// plumex-cli publish: drives the publishing engine (PublishRun) through the queue and publish
// runs, and turns its typed events into lines, a progress bar or JSON events.
//
// The first run's settings fetch tells an unknown machine or an unreachable service plainly,
// before any package is read. A package that fails is reported, its run is stopped (folders
// swept) and taken out of the queue, and the remaining packages go on in a new run. A later
// settings fetch that fails ends the session: every package not yet published fails with the
// service's message.
//
// With retries (--retries N), a package whose upload failed in transport is not reported yet:
// its run is stopped, and after a pause (1 s, 2 s, 4 s … at most 30 s) a new run publishes it
// again (a new page set; its upload resumes from the blocks the bucket took), up to N times.
//
// Every package is checked before its upload; the findings are told as warnings. With --strict a
// package with an error finding fails (reason "preflight") and the others go on.
class PublishSession : public QObject
{
    Q_OBJECT

public:
    explicit PublishSession(const Invocation &invocation, QObject *parent = nullptr);
    ~PublishSession() override;

    // Checks the files and settings, then starts; finished() follows once.
    void start();
    // A stop asked for by a signal: the run stops as the app's stop button stops it, the
    // page-set folders and the package read are swept, and the session ends with 128 + signal.
    void interrupt(int signalNumber);

signals:
    void finished(int exitStatus);

private:
    // Starts a run with this session's choices.
    void startRun();
    void onRunStarted(const RunSettings &settings);
    void onPackageStarted(const PublishEvent::PackageStarted &event);
    void onIdentityRead(const PublishEvent::IdentityRead &event);
    void onUploadStarted(const PublishEvent::UploadStarted &event);
    void onProgress(const PublishEvent::Progress &event);
    void onPublished(const PublishEvent::Published &event);
    void onFailed(const PublishEvent::Failed &event);
    void onSettingsFailed(const PublishEvent::SettingsFailed &event);
    void onWarning(const PublishEvent::Warning &warning);
    void onFinding(const QueueEntry &entry, const PreflightFinding &finding);
    void onRunEnded(PublishEvent::RunEnd end);
    // After each change of the run: handles a failed package or the run's end.
    void scheduleSettle();
    void settle();
    // reason: a stable code for scripts ("upload", "unzip", "settings", …).
    void reportFailure(const QString &fileName, const QString &message, const QString &reason);
    // The failed package is published again after a pause; the run is stopped meanwhile.
    void retryLater(const PublishEvent::Failed &failure);
    void fatal(const QString &message);
    void end(int status);

    Invocation m_invocation;
    std::unique_ptr<ServiceClient> m_service;
    std::unique_ptr<RunChoices> m_choices;
    std::unique_ptr<PublishRun> m_run;
    bool m_runStarted = false; // a run has fetched its settings
    ProgressDisplay m_display;
    int m_count = 0;  // packages given
    int m_done = 0;   // published or failed so far
    int m_failed = 0; // of those, failed
    QString m_currentFile;
    bool m_uploading = false; // the current package's upload has begun
    qint64 m_lastBytes = -1;
    std::optional<PublishEvent::SettingsFailed> m_settingsFailure;
    std::optional<PublishEvent::Failed> m_pendingFailure;
    bool m_settleScheduled = false;
    bool m_ended = false;
    int m_retriesUsed = 0; // by the current package
    QTimer m_retryTimer;
};
