// plumex: the desktop app. Usage: plumex [--settings FILE]

#include "app/AppDelegate.h"
#include "app/AppResources.h"
#include "app/ModalAlert.h"
#include "service/DeploymentSettings.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Plumex: publish .ipa and .apk test builds with an install page."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption settingsOption(QStringLiteral("settings"),
                                            QStringLiteral("The deployment settings file (JSON)."),
                                            QStringLiteral("FILE"));
    parser.addOption(settingsOption);
    parser.process(app);

    configureApplication(app);
    const DeploymentLoad deployment = DeploymentSettings::load(parser.value(settingsOption));
    if (!deployment) {
        std::fprintf(stderr, "plumex: %s\n", qUtf8Printable(deployment.error));
        ModalAlert::show(nullptr, QMessageBox::Critical, QStringLiteral("无法启动 Plumex"),
                         deployment.error, QStringLiteral("好的"));
        return 2;
    }
    quitOnStopSignals(app);
    AppDelegate delegate(*deployment.settings);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
