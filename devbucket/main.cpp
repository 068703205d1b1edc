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

namespace {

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
