// Publishes one package through the publishing engine on a running stack while a 5 ms repeating
// timer on the same (main) thread notes when it fires; the longest gap between two of its ticks
// is the longest time the event loop was kept from running (the window would freeze as long).
// Prints one JSON line:
//   {"ok":..,"message":..,"packageBytes":..,"packageLinks":..,
//    "idle":{..},"run":{..},"pageSet":{..},"upload":{..}}
// packageLinks is the package file's link count while its page set is uploaded (2 when the page
// set took it by a hard link, 1 when it holds a copy). Per phase, {"seconds","ticks","maxMs",
// "p99Ms","fromMs","maxAtMs","maxCpuMs"}: the phase's length, the gaps seen in it, the longest
// and the 99th percentile (in ms; a gap that crosses a phase's edge counts only with its part
// inside), where the phase began and the longest gap ended (ms after startClick()), and the most
// CPU time the main thread spent between two ticks (its own work, whatever the machine's load:
// a gap much longer than it was spent waiting, for the CPU or in a blocking call).
// Phases: "idle", the event loop with nothing to do before the run (the reference); "busy", the
// event loop with nothing to do while --busy-command runs (a second reference: another program
// loading the machine as an upload does, e.g. the storage client alone sending the package to the
// same bucket; absent
// without the option); "run", from startClick() to the package's published event; "pageSet", from
// packageStarted to uploadStarted (the page set is built); "upload", from uploadStarted to
// published. The benchmark script runs it on the local stack; it is never part of the tests.
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <time.h>

namespace {

constexpr qint64 kUnset = -1;

// The main thread's CPU time so far, in ns.
qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One tick of the timer: when it fired, and the main thread's CPU time then (both in ns).
struct Tick
{
    qint64 wall;
    qint64 cpu;
};

// The gaps between consecutive ticks, clipped to [from, to]. Times are told in ms after origin.
QJsonObject phaseFigures(const std::vector<Tick> &ticks, qint64 from, qint64 to, qint64 origin)
{
    if (from == kUnset || to == kUnset || to < from)
        return {{QStringLiteral("seconds"), QJsonValue::Null}};
    std::vector<qint64> gaps;
    qint64 longest = 0;
    qint64 longestEnd = 0;
    qint64 mostCpu = 0;
    for (size_t i = 1; i < ticks.size(); ++i) {
        const qint64 low = std::max(ticks[i - 1].wall, from);
        const qint64 high = std::min(ticks[i].wall, to);
        if (high <= low)
            continue;
        gaps.push_back(high - low);
        if (high - low > longest) {
            longest = high - low;
            longestEnd = high;
        }
        mostCpu = std::max(mostCpu, std::min(ticks[i].cpu - ticks[i - 1].cpu, high - low));
    }
    std::sort(gaps.begin(), gaps.end());
    // Nearest rank.
    const qint64 p99 =
        gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, (gaps.size() * 99 + 99) / 100 - 1)];
    return {{QStringLiteral("seconds"), double(to - from) / 1e9},
            {QStringLiteral("ticks"), qint64(gaps.size())},
            {QStringLiteral("maxMs"), double(longest) / 1e6},
            {QStringLiteral("p99Ms"), double(p99) / 1e6},
            {QStringLiteral("fromMs"), double(from - origin) / 1e6},
            {QStringLiteral("maxAtMs"), double(longestEnd - origin) / 1e6},
            {QStringLiteral("maxCpuMs"), double(mostCpu) / 1e6}};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Plumex"));
    QGuiApplication::setApplicationName(QStringLiteral("plumex-stall-bench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publish one package and measure the event loop's longest stall."));
    parser.addHelpOption();
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("Deployment settings file."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption package(QStringLiteral("package"),
                                     QStringLiteral("The .apk or .ipa to publish."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption destination(QStringLiteral("destination"),
                                         QStringLiteral("Folder the page set is built in."),
                                         QStringLiteral("FOLDER"));
    const QCommandLineOption idle(QStringLiteral("idle-ms"),
                                  QStringLiteral("Idle reference before the run (default 1000)."),
                                  QStringLiteral("MS"), QStringLiteral("1000"));
    const QCommandLineOption limit(QStringLiteral("timeout"),
                                   QStringLiteral("Give up after S seconds (default 600)."),
                                   QStringLiteral("S"), QStringLiteral("600"));
    const QCommandLineOption busy(
        QStringLiteral("busy-command"),
        QStringLiteral("Shell command run after the idle reference and before the run; the "
                       "event loop is measured while it runs."),
        QStringLiteral("COMMAND"));
    parser.addOptions({settings, package, destination, idle, busy, limit});
    parser.process(app);
    for (const QCommandLineOption &required : {settings, package, destination}) {
        if (!parser.isSet(required)) {
            std::fprintf(stderr, "missing --%s\n", qPrintable(required.names().constFirst()));
            return 2;
        }
    }

    const DeploymentLoad deployment = DeploymentSettings::loadFile(parser.value(settings));
    if (!deployment) {
        std::fprintf(stderr, "%s\n", qPrintable(deployment.error));
        return 2;
    }
    ServiceClient service(*deployment.settings);
    RunChoices choices(service.deployment());
    PublishRun run(service);

    QElapsedTimer clock;
    clock.start();
    std::vector<Tick> ticks;
    ticks.reserve(1 << 20);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        ticks.push_back({clock.nsecsElapsed(), threadCpuNs()});
    });

    qint64 packageLinks = 0;
    qint64 idleFrom = kUnset, busyFrom = kUnset, runFrom = kUnset, packageAt = kUnset,
           uploadAt = kUnset, publishedAt = kUnset;
    QString failure;
    const QString packagePath = QFileInfo(parser.value(package)).absoluteFilePath();

    const auto finish = [&](const QString &message) {
        if (!message.isEmpty() && failure.isEmpty())
            failure = message;
        QMetaObject::invokeMethod(
            &app, [&app] { app.quit(); }, Qt::QueuedConnection);
    };
    QObject::connect(
        &run, &PublishRun::packageStarted, &app,
        [&](const PublishEvent::PackageStarted &) { packageAt = clock.nsecsElapsed(); });
    QObject::connect(&run, &PublishRun::uploadStarted, &app,
                     [&](const PublishEvent::UploadStarted &) {
                         uploadAt = clock.nsecsElapsed();
                         struct stat status = {};
                         if (::stat(QFile::encodeName(packagePath).constData(), &status) == 0)
                             packageLinks = qint64(status.st_nlink);
                     });
    QObject::connect(&run, &PublishRun::published, &app, [&](const PublishEvent::Published &) {
        publishedAt = clock.nsecsElapsed();
        finish({});
    });
    QObject::connect(&run, &PublishRun::failed, &app,
                     [&](const PublishEvent::Failed &event) { finish(event.text); });
    QObject::connect(&run, &PublishRun::settingsFailed, &app,
                     [&](const PublishEvent::SettingsFailed &event) {
                         finish(QStringLiteral("settings: ") + event.text);
                     });
    QObject::connect(&run, &PublishRun::runEnded, &app, [&](PublishEvent::RunEnd end) {
        if (end != PublishEvent::RunEnd::Finished)
            finish(QStringLiteral("the run ended before the package was out"));
    });
    QObject::connect(&run, &PublishRun::uploadStopped, &app,
                     [](const PublishEvent::UploadStopped &) {
                         std::fprintf(stderr, "a file of the page set did not arrive\n");
                     });

    const int idleMs = qMax(0, parser.value(idle).toInt());
    const auto startRun = [&] {
        choices.setDestinationFolder(parser.value(destination));
        run.addPackages({packagePath});
        runFrom = clock.nsecsElapsed();
        run.start(choices.runSettings());
    };
    QProcess busyCommand;
    QObject::connect(&busyCommand, &QProcess::finished, &app, [&](int exitCode) {
        if (exitCode != 0)
            return finish(QStringLiteral("the busy command failed: ") +
                          QString::fromLocal8Bit(busyCommand.readAllStandardError()));
        startRun();
    });
    QTimer::singleShot(0, &app, [&] {
        ticker.start();
        idleFrom = clock.nsecsElapsed();
        QTimer::singleShot(idleMs, &app, [&] {
            if (!parser.isSet(busy))
                return startRun();
            busyFrom = clock.nsecsElapsed();
            busyCommand.start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), parser.value(busy)});
        });
    });
    QTimer::singleShot(parser.value(limit).toInt() * 1000, &app,
                       [&] { finish(QStringLiteral("timed out")); });
    app.exec();
    ticker.stop();

    const bool ok = failure.isEmpty() && publishedAt != kUnset;
    const QJsonObject result{
        {QStringLiteral("ok"), ok},
        {QStringLiteral("message"), failure},
        {QStringLiteral("packageBytes"), QFileInfo(packagePath).size()},
        {QStringLiteral("packageLinks"), packageLinks},
        {QStringLiteral("idle"),
         phaseFigures(ticks, idleFrom, busyFrom != kUnset ? busyFrom : runFrom, runFrom)},
        {QStringLiteral("busy"), phaseFigures(ticks, busyFrom, runFrom, runFrom)},
        {QStringLiteral("run"), phaseFigures(ticks, runFrom, publishedAt, runFrom)},
        {QStringLiteral("pageSet"), phaseFigures(ticks, packageAt, uploadAt, runFrom)},
        {QStringLiteral("upload"), phaseFigures(ticks, uploadAt, publishedAt, runFrom)}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return ok ? 0 : 1;
}
