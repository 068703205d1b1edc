// plumex-devbucket: a local storage server that speaks Qiniu's upload, management and
// download protocols, for development, demos and tests.

#include "DevBucketConfig.h"
#include "DevBucketService.h"
#include "HttpServer.h"
#include "ObjectStore.h"
#include "TrafficControl.h"
#include "UploadSessions.h"

#include <QCoreApplication>
#include <QDir>
#include <csignal>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "plumex-devbucket: %s\n", qPrintable(message));
    return 1;
}

// Bodies pass through buffers of 256 KiB to 1 MiB on many worker threads. Left alone, glibc
// raises its mmap threshold past them once the first is freed, then serves them from per-thread
// arenas and keeps each arena's high-water mark: the resident set crept up by tens of MiB over a
// few large uploads while the bytes the program held stayed flat. A fixed threshold keeps such
// buffers in mmap'd chunks that go back to the system when freed. PLUMEX_DEVBUCKET_MALLOC=system
// leaves glibc's defaults (bench/devbucket-memory.sh compares both).
void settleAllocator()
{
#if defined(__GLIBC__)
    if (qEnvironmentVariable("PLUMEX_DEVBUCKET_MALLOC") == QLatin1StringView("system"))
        return;
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

QString urlHost(const QString &host)
{
    return host.contains(u':') ? u'[' + host + u']' : host;
}

} // namespace

int main(int argc, char *argv[])
{
    settleAllocator();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("plumex-devbucket"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PLUMEX_VERSION));

    const ConfigOutcome outcome = configFromArguments(QCoreApplication::arguments());
    if (!outcome.config) {
        std::fprintf(outcome.exitCode == 0 ? stdout : stderr, "%s\n", qPrintable(outcome.message));
        return outcome.exitCode;
    }
    const DevBucketConfig &config = *outcome.config;

    // SIGINT and SIGTERM go to the one thread that waits for them; all others block them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QString error;
    ObjectStore store(config.dataDir);
    if (!QDir().mkpath(config.dataDir) || !store.open(config.bucketNames(), &error))
        return fail(error.isEmpty() ? QStringLiteral("cannot use the data folder ") + config.dataDir
                                    : error);
    UploadSessions sessions(store.sessionsDir(), config.contextLifetimeSeconds);
    if (!sessions.open())
        return fail(QStringLiteral("cannot prepare ") + store.sessionsDir());

    TrafficControl traffic;
    traffic.setDefaultShared(config.shaping.shared);
    traffic.setShaping(config.shaping);
    for (const FaultRule &rule : config.faults)
        traffic.addFault(rule);

    DevBucketService service(config, store, sessions, traffic);
    HttpServer server(service, traffic);
    std::string listenError;
    const auto port =
        server.listen(config.listenHost.toStdString(), config.listenPort, &listenError);
    if (!port)
        return fail(QString::fromStdString(listenError));
    const QString baseUrl =
        QStringLiteral("http://%1:%2").arg(urlHost(config.listenHost)).arg(*port);
    service.setBaseUrl(baseUrl);
    server.start();
    std::printf("plumex-devbucket listening on %s\n", qPrintable(baseUrl));
    std::fflush(stdout);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    server.stop();
    return 0;
}
