/*
 * Drives a command-line publish run: start checks every file, opens the service, sets this
 * session's run choices and hands the absolute paths to a PublishRun, whose signals come back to
 * the on* slots. The slots update the progress display and write JSON events or text, while
 * package failures, settings failures and the run's end are only recorded and then handled once by
 * settle, queued after the signalling step. settle chooses between a retry after a growing pause,
 * reporting the package as failed and restarting with the rest, and ending. end and interrupt each
 * mark the session ended and emit finished with the exit status later from the event loop.
 */
#include "cli/PublishSession.h"

#include "cli/CheckCommand.h"
#include "cli/Console.h"
#include "cli/ServiceAccess.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// Exit statuses: 1 when a package failed or the service could not be used, 2 for an unreadable
// file on the command line.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The pause before a package is published again: 1 s, doubled for each retry, at most this.
constexpr int kLongestRetryPauseSeconds = 30;

// attempt 1 gives 1 s, 2 gives 2 s, 3 gives 4 s; attempt 6 doubles to 32 and is cut to 30, and
// doubling stops once 30 is reached, so large attempts cannot overflow. An attempt of 0 or less
// gives 1 s.
int retryPauseSeconds(int attempt)
{
    int seconds = 1;
    for (int i = 1; i < attempt && seconds < kLongestRetryPauseSeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kLongestRetryPauseSeconds);
}

// JSON output silences the progress display; otherwise a terminal on standard error gets the bar
// and anything else plain lines.
ProgressDisplay::Style displayStyle(bool json)
{
    if (json)
        return ProgressDisplay::Style::Silent;
    return Console::stderrIsTerminal() ? ProgressDisplay::Style::Bar
                                       : ProgressDisplay::Style::Lines;
}

QString eventName(const char *name)
{
    return QString::fromLatin1(name);
}

// The JSON name of a failure's reason, stable for scripts.
QString reasonName(PublishEvent::FailureReason reason)
{
    using R = PublishEvent::FailureReason;
    switch (reason) {
    case R::WrongKind:
        return QStringLiteral("wrong-kind");
    case R::NotAnIpa:
        return QStringLiteral("not-an-ipa");
    case R::Unzip:
        return QStringLiteral("unzip");
    case R::NoInfoPlist:
        return QStringLiteral("no-info-plist");
    case R::MissingBundleId:
        return QStringLiteral("missing-bundle-id");
    case R::Folder:
        return QStringLiteral("folder");
    case R::PageSet:
        return QStringLiteral("page-set");
    case R::Upload:
        return QStringLiteral("upload");
    case R::Collision:
        return QStringLiteral("collision");
    case R::Preflight:
        return QStringLiteral("preflight");
    }
    // A value outside the listed reasons is named upload.
    return QStringLiteral("upload");
}

QString warningName(PublishEvent::Warning::Kind kind)
{
    switch (kind) {
    case PublishEvent::Warning::Kind::CleanUpFailed:
        return QStringLiteral("clean-up");
    case PublishEvent::Warning::Kind::PackageDetails:
        return QStringLiteral("package-details");
    case PublishEvent::Warning::Kind::AddressRetaken:
        return QStringLiteral("address-retaken");
    case PublishEvent::Warning::Kind::Preflight:
        return QStringLiteral("preflight");
    }
    // A kind outside the list gets an empty name.
    return {};
}

} // namespace

PublishSession::PublishSession(const Invocation &invocation, QObject *parent)
    : QObject(parent)
    , m_invocation(invocation)
    , m_display(displayStyle(invocation.json))
    , m_count(int(invocation.files.size()))
{
    // One shot per retry: retryLater arms it with the pause, and the timeout restarts the run
    // unless the session has ended.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (!m_ended && m_run)
            startRun();
    });
}

PublishSession::~PublishSession() = default;

void PublishSession::start()
{
    // A missing file is told now, not by the upload that would meet it much later.
    for (const QString &path : std::as_const(m_invocation.files)) {
        // Every file is checked before the service is opened, so the first unreadable one ends the
        // session with status 2 and nothing is uploaded.
        const QFileInfo file(path);
        if (!file.isFile() || !file.isReadable()) {
            fatal(QStringLiteral("cannot read the package file %1").arg(path));
            end(kUsage);
            return;
        }
    }
    ServiceAccess::ServiceOpening opening = ServiceAccess::openService(m_invocation.settingsFile);
    // A failed opening carries its own error text; the session ends with status 1.
    if (!opening) {
        fatal(opening.error);
        end(kFailed);
        return;
    }
    m_service = std::move(opening.service);
    // The choices start from the service's deployment, then take the command line's region,
    // template, Android details, strict flag and pre-flight floors.
    m_choices = std::make_unique<RunChoices>(m_service->deployment());
    // The choices of this session only: the desktop app's remembered choices stay as they are.
    if (m_invocation.region)
        m_choices->useRegion(*m_invocation.region);
    if (m_invocation.templateNumber)
        m_choices->useTemplate(*m_invocation.templateNumber);
    if (m_invocation.androidDetails)
        m_choices->setAndroidDetails(*m_invocation.androidDetails, false);
    m_choices->setStrict(m_invocation.strict);
    // An absent iOS floor is passed as an empty string.
    m_choices->setPreflightFloors(m_invocation.iosFloor.value_or(QString()),
                                  m_invocation.androidFloor);

    m_run = std::make_unique<PublishRun>(*m_service);
    PublishRun *run = m_run.get();
    // All signals are connected before any package is added or the run started, so no event comes
    // before its slot.
    connect(run, &PublishRun::runStarted, this, &PublishSession::onRunStarted);
    connect(run, &PublishRun::packageStarted, this, &PublishSession::onPackageStarted);
    connect(run, &PublishRun::identityRead, this, &PublishSession::onIdentityRead);
    connect(run, &PublishRun::uploadStarted, this, &PublishSession::onUploadStarted);
    connect(run, &PublishRun::uploadProgressed, this, &PublishSession::onProgress);
    connect(run, &PublishRun::published, this, &PublishSession::onPublished);
    connect(run, &PublishRun::failed, this, &PublishSession::onFailed);
    connect(run, &PublishRun::settingsFailed, this, &PublishSession::onSettingsFailed);
    connect(run, &PublishRun::warning, this, &PublishSession::onWarning);
    connect(run, &PublishRun::runEnded, this, &PublishSession::onRunEnded);

    QStringList paths;
    for (const QString &path : std::as_const(m_invocation.files))
        paths.append(QFileInfo(path).absoluteFilePath());
    run->addPackages(paths);
    startRun();
}

void PublishSession::startRun()
{
    // Each start, the first and every restart, takes its settings from the choices made in start.
    m_run->start(m_choices->runSettings());
}

void PublishSession::onRunStarted(const RunSettings &settings)
{
    // Later starts, after a retry or a failed package, emit runStarted again; only the first is
    // checked and announced.
    if (std::exchange(m_runStarted, true))
        return;
    // The first run tells a machine without storage settings before anything is read.
    if (!settings.storage.isConfigured()) {
        // The run is stopped before the session ends, so nothing is read or uploaded.
        m_run->stop();
        fatal(ServiceAccess::notConfiguredText(machineIdentifier()));
        end(kFailed);
        return;
    }
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("run")},
                        {QStringLiteral("packages"), m_count},
                        {QStringLiteral("region"), settings.region.name},
                        {QStringLiteral("template"), settings.pageTemplate.displayName},
                        {QStringLiteral("androidDetails"), settings.androidDetails},
                        {QStringLiteral("strict"), m_invocation.strict}});
    }
}

void PublishSession::onPackageStarted(const PublishEvent::PackageStarted &event)
{
    // Per-package progress state is reset; m_lastBytes of -1 lets a first report of 0 bytes
    // through.
    m_currentFile = event.entry.fileName;
    m_uploading = false;
    m_lastBytes = -1;
    // The index is the count of packages already published or failed plus one, so a retried
    // package keeps its number.
    m_display.beginPackage(m_done + 1, m_count, event.entry.fileName, event.bytes);
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("package")},
                        {QStringLiteral("file"), event.entry.fileName},
                        {QStringLiteral("index"), m_done + 1},
                        {QStringLiteral("count"), m_count},
                        {QStringLiteral("bytes"), event.bytes}});
    }
}

void PublishSession::onIdentityRead(const PublishEvent::IdentityRead &event)
{
    // Only JSON output reports the identity.
    if (!m_invocation.json)
        return;
    const PackageIdentity &identity = event.identity;
    const auto text = [](const std::optional<QString> &value) {
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    // Android packages report their label as the name, iOS packages their display name.
    const bool android = identity.kind == PackageIdentity::Kind::Android;
    Console::event(
        {{QStringLiteral("event"), eventName("identity")},
         {QStringLiteral("file"), event.entry.fileName},
         {QStringLiteral("kind"), android ? QStringLiteral("apk") : QStringLiteral("ipa")},
         {QStringLiteral("name"), text(android ? identity.label : identity.displayName)},
         {QStringLiteral("bundleId"), text(identity.bundleId)},
         {QStringLiteral("version"), text(identity.shortVersion)},
         {QStringLiteral("build"), text(identity.build)},
         {QStringLiteral("minimumOs"), text(identity.minimumOs)},
         {QStringLiteral("icon"), identity.iconBytes.has_value()}});
}

void PublishSession::onUploadStarted(const PublishEvent::UploadStarted &event)
{
    m_uploading = true;
    m_display.beginUpload(event.productName);
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("uploading")},
                        {QStringLiteral("file"), event.entry.fileName},
                        {QStringLiteral("name"), event.productName}});
    }
}

void PublishSession::onProgress(const PublishEvent::Progress &event)
{
    // Only forward movement is progress, and the word that every byte arrived.
    if (!m_uploading || (event.bytesSent <= m_lastBytes && !event.complete))
        return;
    // Reports are dropped before the upload starts or when bytes do not grow, unless they say the
    // upload is complete; e.g. of 100 then 100, only the first passes.
    m_lastBytes = event.bytesSent;
    m_display.update(event.bytesSent, event.resumedBytes);
    if (m_invocation.json) {
        // The fraction is rounded to two decimals through its text form, e.g. 0.4567 becomes 0.46.
        const double fraction = QString::number(event.fraction(), 'f', 2).toDouble();
        // A report without a total falls back to the package size given to beginPackage.
        const qint64 total = event.totalBytes > 0 ? event.totalBytes : m_display.totalBytes();
        const TransferRate &rate = m_display.rate();
        Console::event({{QStringLiteral("event"), eventName("progress")},
                        {QStringLiteral("file"), event.entry.fileName},
                        {QStringLiteral("fraction"), fraction},
                        {QStringLiteral("bytes"), event.bytesSent},
                        {QStringLiteral("totalBytes"), total},
                        {QStringLiteral("resumedBytes"), event.resumedBytes},
                        {QStringLiteral("bytesPerSecond"), std::round(rate.bytesPerSecond())},
                        {QStringLiteral("etaSeconds"), rate.secondsLeft(total)}});
    }
}

void PublishSession::onPublished(const PublishEvent::Published &event)
{
    // The bar is cleared first so the result line does not land on it.
    m_display.clear();
    m_uploading = false;
    // A published package frees the retry count for the next one.
    m_retriesUsed = 0;
    ++m_done;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("published")},
                        {QStringLiteral("file"), event.entry.fileName},
                        {QStringLiteral("name"), event.record.appName},
                        {QStringLiteral("address"), event.record.appAddress}});
    } else {
        // Text mode writes the result on standard output as name, tab, address: one line per
        // published package.
        Console::out(event.record.appName + u'\t' + event.record.appAddress);
    }
}

void PublishSession::onFailed(const PublishEvent::Failed &event)
{
    // Only the latest failure is kept until settle runs.
    m_pendingFailure = event;
    scheduleSettle();
}

void PublishSession::onSettingsFailed(const PublishEvent::SettingsFailed &event)
{
    // Before the first runStarted a settings failure ends the session at once; later ones are
    // settled with the queue.
    if (!m_runStarted) {
        // The first fetch: an unknown machine or an unreachable service ends the session.
        fatal(ServiceAccess::failureText(*m_service, event.reason, event.text,
                                         QStringLiteral("/getConfig.php")));
        end(kFailed);
        return;
    }
    m_settingsFailure = event;
    scheduleSettle();
}

void PublishSession::onWarning(const PublishEvent::Warning &warning)
{
    m_display.clear();
    // A pre-flight warning with a finding is reported as a finding, in its own wording.
    if (warning.kind == PublishEvent::Warning::Kind::Preflight && warning.finding) {
        onFinding(warning.entry, *warning.finding);
        return;
    }
    QString line = QStringLiteral("warning: %1").arg(warning.text);
    if (warning.kind == PublishEvent::Warning::Kind::CleanUpFailed)
        line += QStringLiteral(" (the service could not remove old uploads)");
    // The warning goes to standard error in JSON mode too.
    Console::error(line);
    if (m_invocation.json) {
        QJsonObject event{{QStringLiteral("event"), eventName("warning")},
                          {QStringLiteral("kind"), warningName(warning.kind)},
                          {QStringLiteral("message"), warning.text}};
        if (!warning.entry.fileName.isEmpty())
            event.insert(QStringLiteral("file"), warning.entry.fileName);
        Console::event(event);
    }
}

// A pre-flight finding: "app.ipa: error ios.profile-missing: …" (as plumex-cli check words it),
// or a warning event with its level, code and message.
void PublishSession::onFinding(const QueueEntry &entry, const PreflightFinding &finding)
{
    Console::error(entry.fileName + QStringLiteral(": ") + CheckCommand::findingLine(finding));
    if (m_invocation.json) {
        // The finding's own JSON members are kept, and the event, kind and file members added to
        // them.
        QJsonObject event = CheckCommand::findingObject(finding);
        event.insert(QStringLiteral("event"), eventName("warning"));
        event.insert(QStringLiteral("kind"), warningName(PublishEvent::Warning::Kind::Preflight));
        event.insert(QStringLiteral("file"), entry.fileName);
        Console::event(event);
    }
}

void PublishSession::onRunEnded(PublishEvent::RunEnd)
{
    scheduleSettle();
}

void PublishSession::scheduleSettle()
{
    // Several signals in one step settle only once, and nothing settles after the end.
    if (m_settleScheduled || m_ended)
        return;
    m_settleScheduled = true;
    // After the controller has finished the step that signalled: a failed inspection, say,
    // releases the run first and tells its failure afterwards.
    QMetaObject::invokeMethod(this, &PublishSession::settle, Qt::QueuedConnection);
}

void PublishSession::settle()
{
    // Cleared first so that a signal during settle can schedule the next one.
    m_settleScheduled = false;
    if (m_ended)
        return;
    PublishRun &run = *m_run;
    const QList<QueueEntry> &queue = run.queue();
    // A package failure is settled before the run's state and any settings failure are looked at.
    if (m_pendingFailure) {
        const PublishEvent::Failed failure = *std::exchange(m_pendingFailure, std::nullopt);
        // The app's user would press stop now: the uploads stop and the folders go.
        if (run.runState() != PublishRun::RunState::Idle)
            run.stop();
        // A retry needs a transient failure, retries left for this package, and the failed entry
        // still at the head of the queue; e.g. with 2 retries allowed, the third transient failure
        // in a row of one package is reported.
        if (failure.transient && m_retriesUsed < m_invocation.retries && !queue.isEmpty() &&
            queue.constFirst() == failure.entry) {
            retryLater(failure);
            return;
        }
        reportFailure(failure.entry.fileName, failure.text, reasonName(failure.reason));
        // queue refers to the run's own queue, so after the removal it holds only the packages
        // still left.
        if (!queue.isEmpty() && queue.constFirst() == failure.entry)
            run.removeQueued(0);
        if (queue.isEmpty())
            end(m_failed > 0 ? kFailed : 0);
        else
            startRun();
        return;
    }
    // A run still going is settled again when it signals its end.
    if (run.runState() != PublishRun::RunState::Idle)
        return;
    if (queue.isEmpty()) {
        end(m_failed > 0 ? kFailed : 0);
        return;
    }
    // An idle run with packages left and no settings failure is left until the next signal.
    if (!m_settingsFailure)
        return;
    // The run's settings fetch failed with packages left.
    const QString message =
        ServiceAccess::failureText(*m_service, m_settingsFailure->reason, m_settingsFailure->text,
                                   QStringLiteral("/getConfig.php"));
    // Each package left is reported as failed with the reason settings, and the session ends with
    // status 1.
    for (const QueueEntry &entry : queue)
        reportFailure(entry.fileName, message, QStringLiteral("settings"));
    end(kFailed);
}

void PublishSession::reportFailure(const QString &fileName, const QString &message,
                                   const QString &reason)
{
    m_display.clear();
    m_uploading = false;
    m_retriesUsed = 0;
    // A failed package also counts as done, so the published count is m_done minus m_failed.
    ++m_done;
    ++m_failed;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("failed")},
                        {QStringLiteral("file"), fileName},
                        {QStringLiteral("reason"), reason},
                        {QStringLiteral("message"), message}});
    }
    // The message goes to standard error in JSON mode too.
    Console::error(QStringLiteral("%1: %2").arg(fileName, message));
}

void PublishSession::retryLater(const PublishEvent::Failed &failure)
{
    m_display.clear();
    m_uploading = false;
    // m_retriesUsed counts retries of the current package only; a publish or a reported failure
    // resets it.
    ++m_retriesUsed;
    const int pause = retryPauseSeconds(m_retriesUsed);
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("retrying")},
                        {QStringLiteral("file"), failure.entry.fileName},
                        {QStringLiteral("attempt"), m_retriesUsed},
                        {QStringLiteral("retries"), m_invocation.retries},
                        {QStringLiteral("delaySeconds"), pause},
                        {QStringLiteral("reason"), reasonName(failure.reason)},
                        {QStringLiteral("message"), failure.text}});
    } else {
        Console::error(QStringLiteral("%1: %2; trying again in %3 s (retry %4 of %5)")
                           .arg(failure.entry.fileName, failure.text)
                           .arg(pause)
                           .arg(m_retriesUsed)
                           .arg(m_invocation.retries));
    }
    // The pause is in seconds, the timer in milliseconds.
    m_retryTimer.start(pause * 1000);
}

void PublishSession::fatal(const QString &message)
{
    m_display.clear();
    if (m_invocation.json) {
        Console::event(
            {{QStringLiteral("event"), eventName("error")}, {QStringLiteral("message"), message}});
    }
    Console::error(message);
}

void PublishSession::end(int status)
{
    // end runs once; later calls, such as a settle after a fatal error, do nothing.
    if (m_ended)
        return;
    m_ended = true;
    m_retryTimer.stop();
    m_display.clear();
    // Packages never reached count as failed: e.g. 5 packages with 3 done, 1 of them failed, give
    // 2 published and 1 + 2 = 3 failed. A usage error (status 2) writes no finished event.
    if (m_invocation.json && status != kUsage) {
        Console::event({{QStringLiteral("event"), eventName("finished")},
                        {QStringLiteral("published"), m_done - m_failed},
                        {QStringLiteral("failed"), m_failed + (m_count - m_done)}});
    } else if (m_failed > 0) {
        Console::error(QStringLiteral("%1 of %2 packages failed").arg(m_failed).arg(m_count));
    }
    // Never before the event loop runs: start() may end the session at once.
    QMetaObject::invokeMethod(
        this, [this, status] { emit finished(status); }, Qt::QueuedConnection);
}

void PublishSession::interrupt(int signalNumber)
{
    if (m_ended)
        return;
    m_ended = true;
    m_retryTimer.stop();
    if (m_run) {
        // The run's signals are disconnected first, so its stop sends no events back into an ended
        // session.
        disconnect(m_run.get(), nullptr, this, nullptr);
        // Stops the package read and the uploads, and sweeps the page-set folders.
        m_run->stop();
    }
    m_display.clear();
    const int published = m_done - m_failed;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("stopped")},
                        {QStringLiteral("signal"), signalNumber},
                        {QStringLiteral("published"), published}});
    }
    Console::error(
        QStringLiteral("stopped; %1 of %2 packages published").arg(published).arg(m_count));
    // The status is 128 plus the signal number, e.g. 130 for SIGINT (2).
    QMetaObject::invokeMethod(
        this, [this, signalNumber] { emit finished(128 + signalNumber); }, Qt::QueuedConnection);
}
