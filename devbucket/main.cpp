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
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// Connections are served one per thread, idle keep-alive ones included.
constexpr std::size_t kThreads = 64;

int fail(const QString &message)
{
    std::fprintf(stderr, "plumex-devbucket: %s\n", qPrintable(message));
    return 1;
}

QString urlHost(const QString &host)
{
    return host.contains(u':') ? u'[' + host + u']' : host;
}

} // namespace

int main(int argc, char *argv[])
{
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
    UploadSessions sessions(store.sessionsDir());
    if (!sessions.open())
        return fail(QStringLiteral("cannot prepare ") + store.sessionsDir());

    TrafficControl traffic;
    traffic.setShaping(config.shaping);
    for (const FaultRule &rule : config.faults)
        traffic.addFault(rule);

    HttpServer server(traffic, kThreads);
    DevBucketService service(config, store, sessions, traffic);
    service.install(server);

    const std::string host = config.listenHost.toStdString();
    const int port = config.listenPort == 0
                         ? server.bind_to_any_port(host)
                         : (server.bind_to_port(host, config.listenPort) ? config.listenPort : -1);
    if (port <= 0)
        return fail(
            QStringLiteral("cannot listen on %1:%2").arg(config.listenHost).arg(config.listenPort));
    const QString baseUrl =
        QStringLiteral("http://%1:%2").arg(urlHost(config.listenHost)).arg(port);
    service.setBaseUrl(baseUrl);
    std::printf("plumex-devbucket listening on %s\n", qPrintable(baseUrl));
    std::fflush(stdout);

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        const timespec pollInterval{0, 200 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&stopSignals, nullptr, &pollInterval) > 0) {
                server.stop();
                return;
            }
        }
    });
    const bool listened = server.listen_after_bind();
    finished = true;
    stopper.join();
    return listened ? 0 : fail(QStringLiteral("the server stopped unexpectedly"));
}
