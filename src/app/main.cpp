// plumex: the desktop app. Usage: plumex [--settings FILE] [--verbose] [FILE...]
// One runs per user: a later launch hands its files to the running one and ends.

#include "app/AppResources.h"
#include "app/AppShell.h"
#include "app/FirstStartWindow.h"
#include "app/LaunchOptions.h"
#include "app/SingleInstance.h"
#include "service/DeploymentSettings.h"
#include "workflow/DiagnosticLog.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcLaunch, "plumex.app.launch")

int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the program through its event loop, so the exit sweep still runs.
void quitOnStopSignals(QApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setOrganizationName(QStringLiteral("Plumex"));
    QApplication::setApplicationName(QStringLiteral("plumex"));
    QApplication::setApplicationVersion(QStringLiteral(PLUMEX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("plumex"));
    // Before the application object is made, so that its own warnings already go where
    // --verbose says; the command line is read in full once it has taken its own options out.
    DiagnosticLog::install(LaunchOptions::asksVerbose(argc, argv));
    QApplication app(argc, argv);
    const LaunchOptions options = LaunchOptions::parse(app.arguments(), QDir::currentPath());
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "plumex: %s\nSee plumex --help.\n", qUtf8Printable(options.error));
        return 2;
    }
    if (options.showHelp) {
        std::fputs(qUtf8Printable(LaunchOptions::helpText()), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("plumex %s\n", PLUMEX_VERSION);
        return 0;
    }

    // Before the settings: a later launch hands its files over whatever settings it would find.
    SingleInstance instance;
    const SingleInstance::Claim claim = instance.claim(options.files);
    switch (claim.role) {
    case SingleInstance::Role::HandedOver:
        return 0;
    case SingleInstance::Role::NoAnswer:
        std::fprintf(stderr, "plumex: %s\n", qUtf8Printable(claim.error));
        return 1;
    case SingleInstance::Role::Alone:
        qCWarning(lcLaunch).noquote() << "running without the one-per-user socket:" << claim.error;
        break;
    case SingleInstance::Role::Primary:
        break;
    }

    configureApplication(app);
    quitOnStopSignals(app);
    const DeploymentLoad deployment = DeploymentSettings::load(options.settingsFile);
    if (!deployment) {
        // Could not start: the window says why and how to fix it, until the user closes it.
        qCInfo(lcLaunch).noquote() << deployment.error;
        FirstStartWindow window(deployment, options.settingsFile);
        QObject::connect(&instance, &SingleInstance::filesReceived, &window, [&window] {
            window.show();
            window.raise();
            window.activateWindow();
        });
        window.show();
        QApplication::exec();
        return 2;
    }
    AppShell delegate(*deployment.settings);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppShell::sweepAtExit);
    QObject::connect(&instance, &SingleInstance::filesReceived, &delegate,
                     &AppShell::anotherLaunch);
    delegate.start();
    delegate.openFiles(options.files);
    return QApplication::exec();
}
