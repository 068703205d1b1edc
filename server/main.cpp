// plumex-server: the Plumex web service. Usage: plumex-server --config FILE (see README.md).

#include "BucketCleaner.h"
#include "ConfigStore.h"
#include "HttpFrontEnd.h"
#include "SecretBox.h"
#include "ServerLog.h"
#include "ServerSettings.h"
#include "ServiceOperations.h"
#include "protocol/RsaKeyLoader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>

namespace {

// Prints to stderr and hands back the exit status, so main can return its result directly.
int fail(const QString &message, int status)
{
    std::fprintf(stderr, "plumex-server: %s\n", message.toLocal8Bit().constData());
    return status;
}

// Every open connection is a file descriptor: lifts the soft limit to the hard one, and says so
// when even that leaves too few for the connection cap (beside the database connections, the
// listeners and the log).
void raiseDescriptorLimit(const ServerSettings &settings)
{
    // Headroom for descriptors outside the connections: database, listeners and log.
    constexpr rlim_t kSpareDescriptors = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Only the soft limit can be raised without privilege, and at most up to the hard limit; if
    // setrlimit fails, the old limit is kept for the check below.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // With the default cap of 4096 and, for example, 16 workers, needed is 4096 + 16 + 64 = 4176.
    const rlim_t needed = static_cast<rlim_t>(settings.maxConnections) +
                          static_cast<rlim_t>(settings.workerThreads) + kSpareDescriptors;
    // An unlimited limit needs no check; a shortfall only logs a warning, and start-up goes on.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        qCWarning(lcServer).nospace()
            << "the open file limit is " << limit.rlim_cur << ", below the " << needed
            << " that \"maxConnections\" " << settings.maxConnections
            << " needs; raise the hard limit (LimitNOFILE=, ulimit -Hn) or lower the cap";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("plumex-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PLUMEX_VERSION));
    qSetMessagePattern(
        QStringLiteral("%{time yyyy-MM-ddThh:mm:ss} %{type} %{category}: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The Plumex web service: storage settings per machine, upload tokens, "
                       "update notice, bucket clean-up and install manifests."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")},
                                          QStringLiteral("The settings file (JSON)."),
                                          QStringLiteral("FILE"));
    parser.addOption(configOption);
    // QCommandLineParser::process exits on its own for --help, --version or a malformed command
    // line.
    parser.process(app);
    if (!parser.isSet(configOption))
        return fail(QStringLiteral("--config FILE is required (see --help)"), 2);

    // Faults in the settings or keys exit with status 2; faults met while starting up the database
    // or the listeners exit with status 1.
    const SettingsLoad load = loadServerSettings(parser.value(configOption));
    if (!load.settings)
        return fail(load.error, 2);
    const ServerSettings &settings = *load.settings;

    const RsaKeyLoader loader;
    const auto serviceKey = loader.loadRSAPEMPrivateKey(settings.servicePrivateKeyPem);
    if (!serviceKey)
        return fail(QStringLiteral("\"servicePrivateKey\" is not a PEM RSA private key "
                                   "(\"BEGIN RSA PRIVATE KEY\")"),
                    2);
    const auto replyKey = loader.loadX509PEMPublicKey(settings.replyPublicKeyPem);
    if (!replyKey)
        return fail(
            QStringLiteral("\"replyPublicKey\" is not a PEM public key (\"BEGIN PUBLIC KEY\")"), 2);
    // The key box is moved into the store below, so it is left empty here.
    auto secrets = SecretBox::fromKey(settings.secretsKey);
    if (!secrets)
        return fail(QStringLiteral("\"secretsKey\" must be 32 bytes"), 2);

    // Raised before the store and the listeners open any descriptors.
    raiseDescriptorLimit(settings);
    ConfigStore store(settings.database, std::move(*secrets));
    // The database schema is brought up to date before any request can reach the store.
    if (const StoreResult migrated = store.migrate(); !migrated.ok)
        return fail(migrated.error, 1);
    const BucketCleaner cleaner(settings.rsHost, settings.rsfHost,
                                settings.cleanupRetentionSeconds);
    // operations keeps references to settings, store and cleaner; all three are locals of main and
    // outlive the front end.
    const ServiceOperations operations(settings, store, cleaner);

    // The stop signals are taken by this thread alone, through sigwait; the worker threads
    // inherit the blocked mask. A peer that hangs up mid-answer must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    HttpFrontEnd frontEnd(settings, store, operations, *serviceKey, *replyKey);
    QStringList addresses;
    QString error;
    // Binding comes before start, so a bind failure exits before any request is served.
    if (!frontEnd.bind(&addresses, &error))
        return fail(error, 1);
    frontEnd.start();
    for (const QString &address : addresses)
        std::printf("plumex-server listening on %s\n", address.toUtf8().constData());
    // When stdout is not a terminal it is fully buffered, so the listening lines are flushed at
    // once for whoever reads them.
    std::fflush(stdout);

    int received = 0;
    // Blocks here until SIGINT or SIGTERM arrives, and received gets that signal's number.
    sigwait(&stopSignals, &received);
    qCInfo(lcServer) << "stopping on signal" << received;
    // The front end stops before main returns, so it stops using the store and operations before
    // they are destroyed.
    frontEnd.stop();
    return 0;
}
