#include "cli/PublishSession.h"

#include "cli/Console.h"
#include "cli/InspectCommand.h"
#include "cli/ServiceAccess.h"
#include "inspect/FileHandler.h"
#include "service/TSVQiniuManager.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <cmath>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const QString kUploadingPrefix = QStringLiteral("正在上传");
const QString kCleanUpFailed = QStringLiteral("清理空间失败");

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

} // namespace

PublishSession::PublishSession(const Invocation &invocation, QObject *parent)
    : QObject(parent)
    , m_invocation(invocation)
    , m_display(displayStyle(invocation.json))
    , m_count(int(invocation.files.size()))
{
    connect(&m_controller, &PublishController::runStateChanged, this,
            &PublishSession::onRunStateChanged);
    connect(&m_controller, &PublishController::progress, this, &PublishSession::onProgress);
    connect(&m_controller, &PublishController::statusText, this, &PublishSession::onStatusText);
    connect(&m_controller, &PublishController::packagePublished, this,
            &PublishSession::onPublished);
    connect(&m_controller, &PublishController::packageFailed, this, &PublishSession::onFailed);
    connect(&m_controller, &PublishController::hud, this, &PublishSession::onHud);
}

void PublishSession::start()
{
    // A missing file is told now, not by the upload that would meet it much later.
    for (const QString &path : std::as_const(m_invocation.files)) {
        const QFileInfo file(path);
        if (!file.isFile() || !file.isReadable()) {
            fatal(QStringLiteral("cannot read the package file %1").arg(path));
            end(kUsage);
            return;
        }
    }
    if (const QString error = ServiceAccess::useDeployment(m_invocation.settingsFile);
        !error.isEmpty()) {
        fatal(error);
        end(kFailed);
        return;
    }
    preflight();
}

// The run fetches the settings itself, as the app's does; asking once before lets an unknown
// machine or an unreachable service be told plainly, before anything is queued.
void PublishSession::preflight()
{
    const QString machine = TSVQiniuManager::getHardwareUUID();
    TSVQiniuManager::shareManager().getConfigData(
        machine, [this, machine](bool success, const std::optional<StatusModel> &record,
                                 const QString &message) {
            if (m_ended)
                return;
            if (!success) {
                fatal(ServiceAccess::failureText(message, QStringLiteral("/getConfig.php")));
                end(kFailed);
            } else if (!record || !ServiceAccess::hasStorageSettings(record->config)) {
                fatal(ServiceAccess::notConfiguredText(machine));
                end(kFailed);
            } else {
                queueAndStart();
            }
        });
}

void PublishSession::queueAndStart()
{
    m_controller.viewDidLoad();
    // The choices of this run go into the shared state only: selecting them through the
    // controller's pop-up actions would rewrite what the desktop app remembers.
    TSVQiniuManager &manager = TSVQiniuManager::shareManager();
    if (m_invocation.region) {
        for (const HostModel &row : m_controller.hostSelectArray()) {
            if (row.name == *m_invocation.region)
                manager.setHostModel(row);
        }
    }
    if (m_invocation.templateNumber)
        manager.setHtmlModel(m_controller.htmlSelectArray().at(*m_invocation.templateNumber - 1));

    if (m_invocation.json) {
        Console::event(
            {{QStringLiteral("event"), eventName("run")},
             {QStringLiteral("packages"), m_count},
             {QStringLiteral("region"), manager.hostModel().value_or(HostModel{}).name},
             {QStringLiteral("template"), manager.htmlModel().value_or(HtmlModel{}).displayName}});
    }
    QStringList paths;
    for (const QString &path : std::as_const(m_invocation.files))
        paths.append(QFileInfo(path).absoluteFilePath());
    m_controller.performDragOperation(paths);
    m_controller.startClick();
}

void PublishSession::onRunStateChanged(PublishController::RunState state)
{
    if (state == PublishController::RunState::Idle) {
        scheduleSettle();
        return;
    }
    if (state != PublishController::RunState::Publishing)
        return;
    const QList<QueueEntry> &queue = m_controller.localdataArray();
    const qint64 row = m_controller.localDataArrayRow();
    if (row >= queue.size())
        return;
    const QueueEntry &entry = queue.at(row);
    m_currentFile = entry.fileName;
    m_uploading = false;
    m_lastFraction = 0;
    const qint64 bytes = QFileInfo(entry.fileAddress).size();
    m_display.beginPackage(m_done + 1, m_count, entry.fileName, bytes);
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("package")},
                        {QStringLiteral("file"), entry.fileName},
                        {QStringLiteral("index"), m_done + 1},
                        {QStringLiteral("count"), m_count},
                        {QStringLiteral("bytes"), bytes}});
    }
}

void PublishSession::onStatusText(const QString &text)
{
    // The page set is built and its upload starts ("正在上传：<name>").
    if (m_uploading || !text.startsWith(kUploadingPrefix) ||
        m_controller.runState() != PublishController::RunState::Publishing)
        return;
    m_uploading = true;
    const QString name = m_controller.ipaDefaultProductName().value_or(m_currentFile);
    m_display.beginUpload(name);
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("uploading")},
                        {QStringLiteral("file"), m_currentFile},
                        {QStringLiteral("name"), name}});
    }
}

void PublishSession::onProgress(double fraction)
{
    // The bar is reset to 0 when a package ends: only forward movement is progress.
    if (!m_uploading || fraction <= m_lastFraction)
        return;
    m_lastFraction = fraction;
    m_display.update(fraction);
    if (m_invocation.json) {
        const TransferRate &rate = m_display.rate();
        Console::event({{QStringLiteral("event"), eventName("progress")},
                        {QStringLiteral("file"), m_currentFile},
                        {QStringLiteral("fraction"), fraction},
                        {QStringLiteral("bytes"), rate.bytes()},
                        {QStringLiteral("totalBytes"), m_display.totalBytes()},
                        {QStringLiteral("bytesPerSecond"), std::round(rate.bytesPerSecond())},
                        {QStringLiteral("etaSeconds"), rate.secondsLeft(m_display.totalBytes())}});
    }
}

void PublishSession::onPublished(const PublishedRecord &record)
{
    m_display.clear();
    m_uploading = false;
    ++m_done;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("published")},
                        {QStringLiteral("file"), m_currentFile},
                        {QStringLiteral("name"), record.appName},
                        {QStringLiteral("address"), record.appAddress}});
    } else {
        Console::out(record.appName + u'\t' + record.appAddress);
    }
}

void PublishSession::onFailed(const QString &fileName, const QString &message)
{
    m_pendingFailure = std::make_pair(fileName, message);
    scheduleSettle();
}

void PublishSession::onHud(int kind, const QString &text)
{
    if (kind != PublishController::HudError && kind != PublishController::HudWarning)
        return;
    m_lastError = text;
    if (text == kCleanUpFailed) {
        m_display.clear();
        const QString warning =
            QStringLiteral("warning: %1 (the service could not remove old uploads)").arg(text);
        Console::error(warning);
        if (m_invocation.json) {
            Console::event({{QStringLiteral("event"), eventName("warning")},
                            {QStringLiteral("message"), text}});
        }
    }
}

void PublishSession::scheduleSettle()
{
    if (m_settleScheduled || m_ended)
        return;
    m_settleScheduled = true;
    // After the controller has finished the step that signalled: a failed inspection, say,
    // releases the run first and tells its failure afterwards.
    QMetaObject::invokeMethod(this, &PublishSession::settle, Qt::QueuedConnection);
}

void PublishSession::settle()
{
    m_settleScheduled = false;
    if (m_ended)
        return;
    const QList<QueueEntry> &queue = m_controller.localdataArray();
    if (m_pendingFailure) {
        const auto [fileName, message] = *std::exchange(m_pendingFailure, std::nullopt);
        // The app's user would press stop now: the stop flag rises and the folders go.
        if (m_controller.runState() != PublishController::RunState::Idle)
            m_controller.stopRun();
        reportFailure(fileName, message);
        if (!queue.isEmpty() && queue.constFirst().fileName == fileName)
            m_controller.closeClick(PublishController::queueRowTag(0));
        if (queue.isEmpty())
            end(m_failed > 0 ? kFailed : 0);
        else
            m_controller.startClick();
        return;
    }
    if (m_controller.runState() != PublishController::RunState::Idle)
        return;
    if (queue.isEmpty()) {
        end(m_failed > 0 ? kFailed : 0);
        return;
    }
    // The run ended with packages left and none failed: its settings fetch did.
    const QString message = ServiceAccess::failureText(
        m_lastError.isEmpty() ? QStringLiteral("the publish run ended early") : m_lastError,
        QStringLiteral("/getConfig.php"));
    for (const QueueEntry &entry : queue)
        reportFailure(entry.fileName, message);
    end(kFailed);
}

void PublishSession::reportFailure(const QString &fileName, const QString &message)
{
    m_display.clear();
    m_uploading = false;
    ++m_done;
    ++m_failed;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("failed")},
                        {QStringLiteral("file"), fileName},
                        {QStringLiteral("message"), message}});
    }
    Console::error(QStringLiteral("%1: %2").arg(fileName, message));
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
    if (m_ended)
        return;
    m_ended = true;
    m_display.clear();
    // The extracted package is not needed any more; it can be hundreds of megabytes.
    FileHandler::sharedInstance()->removeWorkingDirectory();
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
    disconnect(&m_controller, nullptr, this, nullptr);
    m_controller.stopRun();
    sweep();
    m_display.clear();
    const int published = m_done - m_failed;
    if (m_invocation.json) {
        Console::event({{QStringLiteral("event"), eventName("stopped")},
                        {QStringLiteral("signal"), signalNumber},
                        {QStringLiteral("published"), published}});
    }
    Console::error(
        QStringLiteral("stopped; %1 of %2 packages published").arg(published).arg(m_count));
    QMetaObject::invokeMethod(
        this, [this, signalNumber] { emit finished(128 + signalNumber); }, Qt::QueuedConnection);
}

void PublishSession::sweep()
{
    InspectCommand::stopExtraction();
    m_controller.deleteCancelFile();
}
