/*
 * Runs the plumex-cli binary for tests under a throwaway home folder and collects what it printed.
 * cliBinary picks the executable, cliEnvironment builds the environment, startCli launches it
 * without waiting, and runCli drives one whole run: start, feed standard input, wait, then gather
 * the exit code and both streams into a CliRun.
 */
#include "CliRun.h"

#include <memory>

namespace {

// Sanitizer builds on a busy machine run slowly; nothing here measures speed.
constexpr int kRunTimeoutMs = 240000;

} // namespace

QString cliBinary()
{
    // The environment variable wins over the path compiled in; with neither, the result is empty
    // and QProcess fails to start.
    const QString fromEnvironment = qEnvironmentVariable("PLUMEX_CLI_BINARY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef PLUMEX_CLI_BINARY
    return QStringLiteral(PLUMEX_CLI_BINARY);
#else
    return {};
#endif
}

QProcessEnvironment cliEnvironment(const QString &home)
{
    // Begins from the test's own environment so PATH and the like still work, then redirects every
    // per-user folder below home.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    // The CLI chooses the headless platform itself, and finds no settings by accident.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("PLUMEX_SETTINGS"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // A fixed UTF-8 locale keeps the CLI's text output the same from machine to machine.
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return environment;
}

QProcess *startCli(const QStringList &arguments, const QProcessEnvironment &environment,
                   const QString &workingFolder, QObject *parent)
{
    // Nothing is waited on here: the caller checks waitForStarted and owns the object unless
    // parent deletes it.
    auto *process = new QProcess(parent);
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(workingFolder);
    process->start(cliBinary(), arguments);
    return process;
}

CliRun runCli(const QStringList &arguments, const QProcessEnvironment &environment,
              const QString &workingFolder, const QByteArray &input)
{
    // The unique_ptr deletes the process on every return path, including the early one when it
    // never starts.
    const std::unique_ptr<QProcess> process(startCli(arguments, environment, workingFolder));
    CliRun result;
    // A binary that does not start within 30 seconds yields exitCode -1 with empty out and err.
    if (!process->waitForStarted(30000))
        return result;
    process->write(input);
    // Closing standard input gives the CLI end-of-file, so one that reads all of its input stops
    // waiting even when input is empty.
    process->closeWriteChannel();
    if (!process->waitForFinished(kRunTimeoutMs)) {
        // After a timeout the process is killed and reaped; exitCode stays -1 but whatever it
        // printed before is still read below.
        process->kill();
        process->waitForFinished();
    } else if (process->exitStatus() == QProcess::NormalExit) {
        result.exitCode = process->exitCode();
    }
    result.out = QString::fromUtf8(process->readAllStandardOutput());
    result.err = QString::fromUtf8(process->readAllStandardError());
    return result;
}
