// plumex-cli: the publishing road of the Plumex app without windows, for CI jobs and scripts.
#include "cli/CommandLine.h"
#include "cli/ConfigCommands.h"
#include "cli/Console.h"
#include "cli/InspectCommand.h"
#include "cli/PublishSession.h"
#include "cli/StopSignals.h"

#include <QGuiApplication>
#include <QLoggingCategory>

#include <memory>

namespace {

constexpr int kUsage = 2;

QtMessageHandler g_defaultHandler = nullptr;

// CI containers often have no runtime folder; Qt's notice about it says nothing to a CLI user.
void filterMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    g_defaultHandler(type, context, message);
}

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

    g_defaultHandler = qInstallMessageHandler(filterMessages);
    // Page sets draw text and images: headless, unless the user chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Plumex"));
    // Its own name keeps its extraction folder apart from the desktop app's.
    QGuiApplication::setApplicationName(QStringLiteral("plumex-cli"));
    QGuiApplication::setApplicationVersion(QStringLiteral(PLUMEX_VERSION));
    // The diagnostic log is for --verbose; warnings always show. QT_LOGGING_RULES still wins.
    QLoggingCategory::setFilterRules(invocation.verbose
                                         ? QStringLiteral("plumex.*=true")
                                         : QStringLiteral("*.debug=false\n*.info=false"));

    // Commands may finish before the event loop runs: the exit waits for it.
    const auto done = [&app](int status) {
        QMetaObject::invokeMethod(
            &app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    std::unique_ptr<PublishSession> session;
    StopSignals stopSignals;
    if (invocation.command != Invocation::Command::Publish) {
        QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [done](int signal) {
            InspectCommand::stopExtraction();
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
    case Invocation::Command::ConfigShow:
        ConfigCommands::show(invocation, done);
        break;
    case Invocation::Command::ConfigSet:
        ConfigCommands::set(invocation, done);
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
