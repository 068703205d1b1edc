// plumex-cli: the publishing road of the Plumex app without windows, for CI jobs and scripts.
#include "cli/CheckCommand.h"
#include "cli/CommandLine.h"
#include "cli/ConfigCommands.h"
#include "cli/Console.h"
#include "cli/InspectCommand.h"
#include "cli/PublishSession.h"
#include "cli/ServiceAccess.h"
#include "cli/StopSignals.h"
#include "workflow/DiagnosticLog.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

} // namespace

int main(int argc, char *argv[])
{
    // Read before the application object, which takes its own options out of argv.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    if (!parsed) {
        Console::error(parsed.error);
        Console::err(QStringLiteral("Try 'plumex-cli --help'."));
        return kUsage;
    }
    const Invocation &invocation = *parsed.invocation;
    if (invocation.command == Invocation::Command::Help) {
        Console::out(usageText(invocation.helpTopic).trimmed());
        return 0;
    }
    if (invocation.command == Invocation::Command::Version) {
        Console::out(QStringLiteral("plumex-cli ") + QStringLiteral(PLUMEX_VERSION));
        return 0;
    }

    // Qt's and the libraries' own messages (a missing runtime folder in CI containers, an icon
    // libpng cannot read) say nothing to a CLI user: they are for --verbose, as is the program's
    // diagnostic log. Installed before the application object, which may already warn.
    DiagnosticLog::install(invocation.verbose);
    // Only publishing draws text (the default icon's caption) and needs the GUI application with
    // its fonts, headless unless the user chose a platform; the other commands start without
    // loading a platform.
    std::unique_ptr<QCoreApplication> application;
    if (invocation.command == Invocation::Command::Publish) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication &app = *application;
    QCoreApplication::setOrganizationName(QStringLiteral("Plumex"));
    // Its own name: what Qt keeps per application stays apart from the desktop app's.
    QCoreApplication::setApplicationName(QStringLiteral("plumex-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PLUMEX_VERSION));

    // Commands may finish before the event loop runs: the exit waits for it.
    const auto done = [&app](int status) {
        QMetaObject::invokeMethod(
            &app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    std::unique_ptr<PublishSession> session;
    // The config commands' client of the service; it outlives their completions.
    std::unique_ptr<ServiceClient> service;
    if (invocation.command == Invocation::Command::ConfigShow ||
        invocation.command == Invocation::Command::ConfigSet) {
        ServiceAccess::ServiceOpening opening = ServiceAccess::openService(invocation.settingsFile);
        if (!opening) {
            Console::error(opening.error);
            return kFailed;
        }
        service = std::move(opening.service);
    }
    StopSignals stopSignals;
    if (invocation.command != Invocation::Command::Publish) {
        QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [done](int signal) {
            InspectCommand::stop();
            CheckCommand::stop();
            done(128 + signal);
        });
    }
    switch (invocation.command) {
    case Invocation::Command::Publish:
        session = std::make_unique<PublishSession>(invocation);
        QObject::connect(session.get(), &PublishSession::finished, &app,
                         [](int status) { QCoreApplication::exit(status); });
        QObject::connect(&stopSignals, &StopSignals::stopRequested, session.get(),
                         &PublishSession::interrupt);
        session->start();
        break;
    case Invocation::Command::Inspect:
        InspectCommand::run(invocation, done);
        break;
    case Invocation::Command::Check:
        CheckCommand::run(invocation, done);
        break;
    case Invocation::Command::ConfigShow:
        ConfigCommands::show(*service, invocation, done);
        break;
    case Invocation::Command::ConfigSet:
        ConfigCommands::set(*service, invocation, done);
        break;
    case Invocation::Command::MachineId:
        ConfigCommands::machineId(done);
        break;
    case Invocation::Command::Help:
    case Invocation::Command::Version:
        break;
    }
    return app.exec();
}
