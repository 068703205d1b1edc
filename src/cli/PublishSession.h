#pragma once

#include "cli/CommandLine.h"
#include "cli/ProgressDisplay.h"
#include "workflow/PublishController.h"

#include <QObject>
#include <QString>

#include <optional>
#include <utility>

// plumex-cli publish: drives the publishing controller (the desktop app's main-window logic)
// through the queue and publish runs, and turns its signals into lines, a progress bar or JSON
// events.
//
// A package that fails is reported, its run is stopped (folders swept) and taken out of the
// queue, and the remaining packages go on in a new run. A settings fetch that fails ends the
// session: every package not yet published fails with the service's message.
class PublishSession : public QObject
{
    Q_OBJECT

public:
    explicit PublishSession(const Invocation &invocation, QObject *parent = nullptr);

    // Checks the files and settings, then starts; finished() follows once.
    void start();
    // A stop asked for by a signal: the run stops as the app's stop button stops it, the
    // page-set folders and the extraction are swept, and the session ends with 128 + signal.
    void interrupt(int signalNumber);

signals:
    void finished(int exitStatus);

private:
    void preflight();
    void queueAndStart();
    void onRunStateChanged(PublishController::RunState state);
    void onProgress(double fraction);
    void onStatusText(const QString &text);
    void onPublished(const PublishedRecord &record);
    void onFailed(const QString &fileName, const QString &message);
    void onHud(int kind, const QString &text);
    // After each change of the run: handles a failed package or the run's end.
    void scheduleSettle();
    void settle();
    void reportFailure(const QString &fileName, const QString &message);
    void fatal(const QString &message);
    void end(int status);
    // Stops what the run left going (an extraction) and removes every folder it made.
    void sweep();

    Invocation m_invocation;
    PublishController m_controller;
    ProgressDisplay m_display;
    int m_count = 0;  // packages given
    int m_done = 0;   // published or failed so far
    int m_failed = 0; // of those, failed
    QString m_currentFile;
    bool m_uploading = false; // the current package's upload has begun
    double m_lastFraction = 0;
    QString m_lastError; // the latest error HUD text, for a run that ends without a package
    std::optional<std::pair<QString, QString>> m_pendingFailure; // file name, message
    bool m_settleScheduled = false;
    bool m_ended = false;
};
