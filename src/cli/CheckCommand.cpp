/*
 * Runs the package check command. Every named file must exist and be readable. A CheckRun then
 * loads the deployment, asks the service for this machine's storage config to learn the install
 * addresses, and feeds each file to a PackageChecker. Each result is printed as text or a JSON
 * event and paired with a given path by order. When the checker goes idle, the run deletes itself
 * and reports 1 if any file had an error, else 0. If the settings, service or config fail, the
 * files are still checked, with the addresses marked unknown.
 */
#include "cli/CheckCommand.h"

#include "cli/Console.h"
#include "cli/ServiceAccess.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"
#include "workflow/PackageChecker.h"
#include "workflow/QueueEntry.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

#include <memory>

namespace {

// Exit status when at least one file has an error finding; kUsage is for a file that cannot be
// read.
constexpr int kErrorFound = 1;
constexpr int kUsage = 2;

// One check command: the context (from the deployment and the service when they can be had),
// then every file in the order given, each reported as soon as it is checked.
class CheckRun : public QObject
{
public:
    CheckRun(const Invocation &invocation, const std::function<void(int status)> &done)
        : m_invocation(invocation)
        , m_done(done)
    {
        // The checker's checked and idle signals drive the whole run.
        connect(&m_checker, &PackageChecker::checked, this,
                [this](const PackageCheck &result) { report(result); });
        connect(&m_checker, &PackageChecker::idle, this, [this] { finish(); });
    }

    void start()
    {
        const DeploymentLoad load = DeploymentSettings::load(m_invocation.settingsFile);
        // A deployment that cannot be loaded still lets the packages be checked, without the
        // service.
        if (!load) {
            addressesUnchecked(std::nullopt, load.error);
            return;
        }
        m_service = std::make_unique<ServiceClient>(*load.settings);
        const QString machine = machineIdentifier();
        // machine is captured by value for the message that a missing config produces.
        m_service->getConfig(machine, [this, machine](const ServiceOutcome<StatusModel> &outcome) {
            const DeploymentSettings &deployment = m_service->deployment();
            if (!outcome.success) {
                addressesUnchecked(deployment,
                                   ServiceAccess::failureText(*m_service, outcome,
                                                              QStringLiteral("/getConfig.php")));
                return;
            }
            const StorageSettings storage = StorageSettings::fromConfig(
                outcome.record ? outcome.record->config : ConfigModel{});
            if (!storage.isConfigured()) {
                addressesUnchecked(deployment, ServiceAccess::notConfiguredText(machine));
                return;
            }
            checkAll(Preflight::contextFor(deployment, storage));
        });
    }

    // Drops what is still running; nothing is reported any more.
    void stop()
    {
        // With this flag set, report and finish do nothing, so done is never called after stop.
        m_stopped = true;
        m_service.reset();
        m_checker.clear();
    }

private:
    // The install addresses cannot be checked; everything else still is, once said why.
    void addressesUnchecked(const std::optional<DeploymentSettings> &deployment,
                            const QString &reason)
    {
        Console::error(
            QStringLiteral("the install addresses are not checked: %1").arg(reason.trimmed()));
        // With a deployment, its context is built without storage; without one, a default context
        // is used.
        PreflightContext context =
            deployment ? Preflight::contextFor(*deployment, std::nullopt) : PreflightContext{};
        context.addressesKnown = false;
        checkAll(context);
    }

    void checkAll(PreflightContext context)
    {
        // Floors given on the command line replace the context's values.
        if (m_invocation.iosFloor)
            context.iosMinimumOsFloor = *m_invocation.iosFloor;
        if (m_invocation.androidFloor)
            context.androidMinSdkFloor = *m_invocation.androidFloor;
        m_checker.setContext(context);
        for (const QString &path : std::as_const(m_invocation.files)) {
            const QFileInfo file(path);
            // Files are queued in the given order; report relies on that order to name each
            // result.
            m_checker.check(QueueEntry{file.fileName(), file.absoluteFilePath()});
        }
    }

    void report(const PackageCheck &result)
    {
        // The nth result is paired with the nth given path, and results past the last file are
        // ignored.
        if (m_stopped || m_next >= m_invocation.files.size())
            return;
        // The path as the user typed it is reported, not the absolute path the checker got.
        const QString given = m_invocation.files.at(m_next++);
        // Any kind other than apk is reported as ios.
        const bool android = result.entry.kind() == QLatin1String("apk");
        const bool error = Preflight::hasError(result.findings);
        m_anyError = m_anyError || error;
        if (m_invocation.json) {
            QJsonArray findings;
            for (const PreflightFinding &finding : result.findings)
                findings.append(CheckCommand::findingObject(finding));
            Console::event({{QStringLiteral("file"), result.entry.fileName},
                            {QStringLiteral("path"), given},
                            {QStringLiteral("kind"),
                             android ? QStringLiteral("android") : QStringLiteral("ios")},
                            {QStringLiteral("findings"), findings},
                            {QStringLiteral("ok"), !error}});
            return;
        }
        Console::out(given + u':');
        if (result.findings.isEmpty())
            Console::out(QStringLiteral("  no findings"));
        for (const PreflightFinding &finding : result.findings)
            Console::out(QStringLiteral("  ") + CheckCommand::findingLine(finding));
    }

    void finish()
    {
        // Guards against idle arriving more than once, or after stop.
        if (m_stopped || m_finished)
            return;
        m_finished = true;
        // deleteLater comes before done, so the run is already scheduled for deletion whatever
        // done does; it stays valid until control returns to the event loop.
        deleteLater();
        m_done(m_anyError ? kErrorFound : 0);
    }

    Invocation m_invocation;
    std::function<void(int status)> m_done;
    std::unique_ptr<ServiceClient> m_service;
    PackageChecker m_checker;
    qsizetype m_next = 0; // the next file to report, in the order given
    bool m_anyError = false;
    bool m_stopped = false;
    bool m_finished = false;
};

// The check in progress: one command per process.
QPointer<CheckRun> g_run;

} // namespace

namespace CheckCommand {

QString findingLine(const PreflightFinding &finding)
{
    return QStringLiteral("%1 %2: %3")
        .arg(PreflightFinding::levelName(finding.level), finding.code, finding.message);
}

QJsonObject findingObject(const PreflightFinding &finding)
{
    return {{QStringLiteral("level"), PreflightFinding::levelName(finding.level)},
            {QStringLiteral("code"), finding.code},
            {QStringLiteral("message"), finding.message}};
}

void run(const Invocation &invocation, const std::function<void(int status)> &done)
{
    // A file that is not there is told before anything is checked, as publish tells it.
    for (const QString &path : std::as_const(invocation.files)) {
        const QFileInfo file(path);
        // The first missing or unreadable file ends the command with status 2, before any run is
        // made.
        if (!file.isFile() || !file.isReadable()) {
            Console::error(QStringLiteral("cannot read the package file %1").arg(path));
            done(kUsage);
            return;
        }
    }
    // A run still present is scheduled for deletion; g_run is a QPointer, so it is null once a run
    // has deleted itself.
    if (g_run)
        g_run->deleteLater();
    g_run = new CheckRun(invocation, done);
    g_run->start();
}

void stop()
{
    // Once stopped, the run never calls done.
    if (CheckRun *running = g_run.data()) {
        running->stop();
        running->deleteLater();
    }
}

} // namespace CheckCommand
