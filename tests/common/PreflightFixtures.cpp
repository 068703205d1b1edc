/*
 * Runs the fixture script once per program into a fresh temporary folder and hands out paths
 * inside it, and runs any fixture script under a time limit, turning failure into a message.
 * folder() keeps the first result in a function-local static, so a failed attempt gives empty on
 * every later call. A static unique_ptr keeps the temporary folder alive until the program exits.
 */
#include "PreflightFixtures.h"

#include "TestPaths.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtDebug>

#include <memory>

namespace {

// The scripts sign a dozen profiles and make RSA keys: seconds, not minutes.
constexpr int scriptTimeoutMs = 120000;

// Made on the first call; a failure is not retried.
QString makeFixtures()
{
    // Filled only after the script succeeded, so the folder of a failed attempt is deleted when
    // made goes out of scope.
    static std::unique_ptr<QTemporaryDir> fixtures;
    auto made = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                QStringLiteral("/plumex-preflight-XXXXXX"));
    if (!made->isValid()) {
        qWarning() << "no temporary folder for the pre-flight fixtures:" << made->errorString();
        return {};
    }
    const QString script =
        plumexSourceDir() + QStringLiteral("/tests/fixtures/make-preflight-fixtures");
    if (const QString failure = PreflightFixtures::runScript(script, {made->path()});
        !failure.isEmpty()) {
        qWarning().noquote() << failure;
        return {};
    }
    fixtures = std::move(made);
    return fixtures->path();
}

} // namespace

namespace PreflightFixtures {

QString folder()
{
    // C++ runs this static initialisation once, even when several threads call at the same time.
    static const QString made = makeFixtures();
    return made;
}

QString path(const QString &name)
{
    const QString root = folder();
    return root.isEmpty() ? QString() : root + u'/' + name;
}

QString runScript(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral("python3"));
    process.setArguments(QStringList{script} + arguments);
    process.start();
    const bool ended = process.waitForFinished(scriptTimeoutMs);
    if (ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return {};
    // A script still running at the timeout is killed before its error output is read.
    if (!ended)
        process.kill();
    // Reports the exit code when the script ended on its own, else Qt's error text, as for a
    // timeout or a python3 that could not start.
    const QString how = process.exitStatus() == QProcess::NormalExit && ended
                            ? QStringLiteral("exit code %1").arg(process.exitCode())
                            : process.errorString();
    return QStringLiteral("%1 failed (%2): %3")
        .arg(script, how, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
}

} // namespace PreflightFixtures
