// tst_scale: plumex-server scaled out, as scripts/scale-stack runs it (a PostgreSQL of its own,
// three replicas on it, nginx with TLS in front). Eight clients save and read settings through
// nginx while one replica is killed with SIGKILL and started again and PostgreSQL is restarted.
// Every acknowledged save must read back with its values; calls may fail only while a restart
// is under way, never after.

#include "RandomIds.h"
#include "TestPorts.h"
#include "TestStack.h"

#include "protocol/Envelope.h"
#include "protocol/RsaKeyLoader.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
// Acknowledged saves before the first fault, between the faults and after the last one settled:
// enough for every replica and each of its database connections to have served many.
constexpr int kSavesBetweenFaults = 25 * kClients;
// Calls made while the killed replica is down, before it is started again.
constexpr int kCallsWhileDown = 2 * kClients;
// A ceiling for each of those waits, for a stack that stopped working; not a speed check.
constexpr int kPhaseWaitMs = 120000;
// After a restart has completed: calls already under way, and nginx noticing, may still fail.
constexpr qint64 kSettleMs = 2000;
// Longer than nginx's own wait for a replica (60 s), so a stuck replica shows as nginx's 504.
constexpr int kCallTimeoutSeconds = 90;
constexpr int kReplicaToKill = 2;

const QString kSaved = QStringLiteral("配置保存成功");

QVariantMap commonParameters()
{
    return {{QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("soft_version"), QStringLiteral("1.0.0")}};
}

// The settings a save stores, as the configuration window sends them.
struct Settings
{
    QString machine;
    QString accessKey;
    QString secretKey;
    QString bucket;
    QString baseUrl;
    QString httpsUrl;
};

Settings freshSettings(int client, int serial)
{
    const QString tag = QStringLiteral("%1-%2").arg(client).arg(serial);
    return {randomMachine(),
            QStringLiteral("AK_") + tag,
            QStringLiteral("SK_") + randomHex(24),
            QStringLiteral("bucket-") + tag,
            QStringLiteral("http://cdn-%1.example.com/").arg(tag),
            QStringLiteral("https://s-%1.example.com/").arg(tag)};
}

// What differs between the settings and a getConfig config; empty when they match.
QString difference(const Settings &settings, const QJsonObject &config)
{
    const std::pair<const char *, QString> expected[] = {
        {"machine", settings.machine},
        {"qiniu_access_key", settings.accessKey},
        {"qiniu_secret_key", settings.secretKey},
        {"qiniu_bucket_name", settings.bucket},
        {"qiniu_base_url", settings.baseUrl},
        {"qiniu_https_url", settings.httpsUrl},
    };
    for (const auto &[member, value] : expected) {
        const QString got = config.value(QLatin1StringView(member)).toString();
        if (got != value)
            return QStringLiteral("%1 is \"%2\", saved \"%3\"")
                .arg(QLatin1StringView(member), got, value);
    }
    return {};
}

// One finished call, as a client saw it.
struct Attempt
{
    qint64 startMs = 0; // since the run began
    qint64 endMs = 0;
    const char *operation = "";
    QString failure; // empty: the service answered code 0
};

// A time span in which calls may fail: a restart under way, and its settling.
struct Window
{
    QString what;
    qint64 startMs = 0;
    qint64 endMs = 0;
};

// One client: its own HTTPS connection to nginx (kept alive) and its own copies of the keys.
class Client
{
public:
    Client(const QString &host, int port, const QString &caFile, const QString &servicePublicPem,
           const QString &replyPrivatePem)
        : m_http(host.toStdString(), port)
    {
        const RsaKeyLoader loader;
        m_servicePublic = loader.loadX509PEMPublicKey(servicePublicPem);
        m_replyPrivate = loader.loadRSAPEMPrivateKey(replyPrivatePem);
        m_http.set_ca_cert_path(caFile.toStdString());
        m_http.enable_server_certificate_verification(true);
        m_http.set_keep_alive(true);
        m_http.set_connection_timeout(10, 0);
        m_http.set_read_timeout(kCallTimeoutSeconds, 0);
        m_http.set_write_timeout(kCallTimeoutSeconds, 0);
    }

    bool valid() const { return m_servicePublic && m_replyPrivate; }

    // An operation through the envelope: the reply's data object when the service answered
    // code 0; otherwise none, with *failure saying why.
    std::optional<QJsonObject> call(const char *operation, const QVariantMap &parameters,
                                    QString *failure)
    {
        const auto form = rsaEncryption(parameters, *m_servicePublic);
        if (!form) {
            *failure = QStringLiteral("cannot seal the request");
            return std::nullopt;
        }
        const std::string body =
            "data=" + form->value(QStringLiteral("data")).toString().toStdString();
        const auto result = m_http.Post(operation, body, "application/x-www-form-urlencoded");
        if (!result) {
            *failure = QStringLiteral("no answer: %1")
                           .arg(QString::fromStdString(httplib::to_string(result.error())));
            return std::nullopt;
        }
        if (result->status != 200) {
            *failure = QStringLiteral("HTTP %1: %2")
                           .arg(result->status)
                           .arg(QString::fromStdString(result->body.substr(0, 200)));
            return std::nullopt;
        }
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(result->body));
        const auto reply = rsaDecrypt(QJsonValue(document.object()), *m_replyPrivate);
        if (!reply || !reply->isObject()) {
            *failure = QStringLiteral("a reply that does not open");
            return std::nullopt;
        }
        const QJsonObject object = reply->toObject();
        const int code = object.value(QLatin1StringView("code")).toInt(-1);
        if (code != 0) {
            *failure = QStringLiteral("code %1: %2")
                           .arg(code)
                           .arg(object.value(QLatin1StringView("msg")).toString());
            return std::nullopt;
        }
        return object.value(QLatin1StringView("data")).toObject();
    }

    // Saves the settings; true when the save was acknowledged.
    bool save(const Settings &settings, QString *failure)
    {
        QVariantMap parameters = commonParameters();
        parameters.insert({{QStringLiteral("machineText"), settings.machine},
                           {QStringLiteral("qiniu_access_key"), settings.accessKey},
                           {QStringLiteral("qiniu_secret_key"), settings.secretKey},
                           {QStringLiteral("qiniu_bucket_name"), settings.bucket},
                           {QStringLiteral("qiniu_base_url"), settings.baseUrl},
                           {QStringLiteral("qiniu_https_url"), settings.httpsUrl}});
        const auto data = call("/api/setConfig.php", parameters, failure);
        if (!data)
            return false;
        if (data->value(QLatin1StringView("message")).toString() != kSaved) {
            *failure = QStringLiteral("code 0 without \"%1\"").arg(kSaved);
            return false;
        }
        return true;
    }

    // The stored config of a machine; none when the call failed.
    std::optional<QJsonObject> fetch(const QString &machine, QString *failure)
    {
        QVariantMap parameters = commonParameters();
        parameters.insert(QStringLiteral("machineText"), machine);
        const auto data = call("/api/getConfig.php", parameters, failure);
        if (!data)
            return std::nullopt;
        return data->value(QLatin1StringView("config")).toObject();
    }

private:
    httplib::SSLClient m_http;
    std::optional<RsaPublicKey> m_servicePublic;
    std::optional<RsaPrivateKey> m_replyPrivate;
};

} // namespace

class TestScale : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void acknowledgedSavesSurviveRestarts();

private:
    std::unique_ptr<Client> makeClient() const;
    qint64 sinceStartMs() const;

    // scale-stack's PostgreSQL, three replicas and nginx.
    std::unique_ptr<TestStack> m_stack;
    Clock::time_point m_start;
};

void TestScale::initTestCase()
{
    // A connection nginx closes under a client must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Smaller keys than a deployment's: the clients and three sanitizer builds share two cores.
    m_stack = std::make_unique<TestStack>(
        TestStack::Options{.bucket = false, .keyBits = 1024, .scaledReplicas = 3});
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    for (const char *name : {"PLUMEX_SCALE_URL", "PLUMEX_SCALE_CA", "PLUMEX_SCALE_REPLICA_PIDS",
                             "PLUMEX_SCALE_REPLICA_PORTS"})
        QVERIFY2(!m_stack->scaled(QLatin1StringView(name)).isEmpty(), name);
    QCOMPARE(m_stack->scaled(QStringLiteral("PLUMEX_SCALE_REPLICA_PIDS")).split(u' ').size(), 3);
    QVERIFY(makeClient()->valid());
}

void TestScale::cleanup()
{
    m_stack->keepLogsIfFailed();
}

void TestScale::cleanupTestCase()
{
    m_stack.reset();
}

std::unique_ptr<Client> TestScale::makeClient() const
{
    const QUrl url(m_stack->scaled(QStringLiteral("PLUMEX_SCALE_URL")));
    return std::make_unique<Client>(
        url.host(), url.port(), m_stack->scaled(QStringLiteral("PLUMEX_SCALE_CA")),
        m_stack->keys().service.publicKey().toSpkiPem(), m_stack->keys().reply.toPkcs1Pem());
}

qint64 TestScale::sinceStartMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
}

void TestScale::acknowledgedSavesSurviveRestarts()
{
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Attempt> attempts;
    std::vector<std::pair<Settings, qint64>> acknowledged; // with the time of the answer
    QStringList wrongReads; // an acknowledged save read back otherwise: never allowed

    m_start = Clock::now();
    std::vector<std::thread> clients;
    for (int index = 0; index < kClients; ++index) {
        clients.emplace_back([&, index, client = makeClient()] {
            for (int serial = 0; !stop.load(); ++serial) {
                const Settings settings = freshSettings(index, serial);
                Attempt save{sinceStartMs(), 0, "setConfig", {}};
                const bool saved = client->save(settings, &save.failure);
                save.endMs = sinceStartMs();
                std::optional<Attempt> read;
                QString wrong;
                if (saved) {
                    // Read your own write, through whichever replica nginx picks.
                    read = Attempt{sinceStartMs(), 0, "getConfig", {}};
                    const auto config = client->fetch(settings.machine, &read->failure);
                    read->endMs = sinceStartMs();
                    if (config)
                        wrong = difference(settings, *config);
                }
                const std::lock_guard lock(mutex);
                attempts.push_back(save);
                if (saved)
                    acknowledged.emplace_back(settings, save.endMs);
                if (read)
                    attempts.push_back(*read);
                if (!wrong.isEmpty())
                    wrongReads << QStringLiteral("%1 ms, machine %2…: %3")
                                      .arg(read->endMs)
                                      .arg(settings.machine.left(6), wrong);
            }
        });
    }
    const auto joinClients = [&] {
        stop = true;
        for (std::thread &thread : clients)
            if (thread.joinable())
                thread.join();
    };
    auto guard = qScopeGuard(joinClients);

    // Saves acknowledged, and calls begun, after a moment of the run.
    const auto savedAfter = [&](qint64 fromMs) {
        const std::lock_guard lock(mutex);
        return std::count_if(acknowledged.begin(), acknowledged.end(),
                             [&](const auto &entry) { return entry.second > fromMs; });
    };
    const auto callsBegunAfter = [&](qint64 fromMs) {
        const std::lock_guard lock(mutex);
        return std::count_if(attempts.begin(), attempts.end(),
                             [&](const Attempt &attempt) { return attempt.startMs > fromMs; });
    };
    // What follows checks the run whether or not a phase got its saves within the ceiling.
    const auto waitForSavesAfter = [&](qint64 fromMs) {
        static_cast<void>(QTest::qWaitFor([&] { return savedAfter(fromMs) >= kSavesBetweenFaults; },
                                          kPhaseWaitMs));
    };

    // The faults, one after the other, each with its time span.
    std::vector<Window> windows;
    QString error;
    waitForSavesAfter(0);
    const QStringList pids =
        m_stack->scaled(QStringLiteral("PLUMEX_SCALE_REPLICA_PIDS")).split(u' ');
    const QStringList ports =
        m_stack->scaled(QStringLiteral("PLUMEX_SCALE_REPLICA_PORTS")).split(u' ');
    const pid_t victim = pids.at(kReplicaToKill - 1).toInt();
    Window replica{QStringLiteral("replica %1 killed and started again").arg(kReplicaToKill),
                   sinceStartMs(), 0};
    QCOMPARE(::kill(victim, SIGKILL), 0);
    // Down (its port refuses), and the clients went on calling meanwhile.
    const auto victimPort = static_cast<quint16>(ports.at(kReplicaToKill - 1).toUInt());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return connectionRefused(victimPort) &&
                            callsBegunAfter(replica.startMs) >= kCallsWhileDown;
                 },
                 kPhaseWaitMs),
             "the killed replica's port still answers, or the clients stopped calling");
    QVERIFY2(m_stack->startReplica(kReplicaToKill, &error), qPrintable(error));
    replica.endMs = sinceStartMs() + kSettleMs;
    windows.push_back(replica);

    waitForSavesAfter(replica.endMs);
    Window database{QStringLiteral("PostgreSQL restarted"), sinceStartMs(), 0};
    QVERIFY2(m_stack->restartDatabase(&error), qPrintable(error));
    database.endMs = sinceStartMs() + kSettleMs;
    windows.push_back(database);

    waitForSavesAfter(database.endMs);
    guard.dismiss();
    joinClients();
    const qint64 runMs = sinceStartMs();

    // Calls that failed outside every window, and what went on after the last one.
    const auto during = [&](const Attempt &attempt) {
        return std::any_of(windows.begin(), windows.end(), [&](const Window &window) {
            return attempt.startMs <= window.endMs && attempt.endMs >= window.startMs;
        });
    };
    QStringList strayFailures;
    QMap<QString, int> failuresByWindow;
    QMap<QString, std::pair<qint64, qint64>> failureSpans; // first start, last end
    int callsAfter = 0;
    for (const Attempt &attempt : attempts) {
        if (attempt.startMs > windows.back().endMs)
            ++callsAfter;
        if (attempt.failure.isEmpty())
            continue;
        if (!during(attempt)) {
            strayFailures << QStringLiteral("%1 %2–%3 ms: %4")
                                 .arg(QLatin1StringView(attempt.operation))
                                 .arg(attempt.startMs)
                                 .arg(attempt.endMs)
                                 .arg(attempt.failure);
            continue;
        }
        for (const Window &window : windows) {
            if (attempt.startMs > window.endMs || attempt.endMs < window.startMs)
                continue;
            ++failuresByWindow[window.what];
            auto span = failureSpans.value(window.what, {attempt.startMs, attempt.endMs});
            failureSpans.insert(window.what, {std::min(span.first, attempt.startMs),
                                              std::max(span.second, attempt.endMs)});
        }
    }
    const auto savedBetween = [&](qint64 from, qint64 to) {
        return std::count_if(acknowledged.begin(), acknowledged.end(), [&](const auto &entry) {
            return entry.second > from && entry.second < to;
        });
    };

    QStringList summary;
    summary << QStringLiteral("%1 calls in %2 ms by %3 clients, %4 saves acknowledged")
                   .arg(attempts.size())
                   .arg(runMs)
                   .arg(kClients)
                   .arg(acknowledged.size());
    for (const Window &window : windows) {
        summary << QStringLiteral("%1: %2–%3 ms (settling included), %4 failed calls")
                       .arg(window.what)
                       .arg(window.startMs)
                       .arg(window.endMs)
                       .arg(failuresByWindow.value(window.what));
        if (failureSpans.contains(window.what))
            summary.last() += QStringLiteral(", from %1 to %2 ms")
                                  .arg(failureSpans.value(window.what).first)
                                  .arg(failureSpans.value(window.what).second);
    }
    qInfo().noquote() << summary.join(u'\n');

    QVERIFY2(wrongReads.isEmpty(),
             qPrintable(QStringLiteral("acknowledged saves read back otherwise:\n") +
                        wrongReads.mid(0, 20).join(u'\n')));
    QVERIFY2(strayFailures.isEmpty(),
             qPrintable(QStringLiteral("%1 calls failed outside the restarts:\n%2%3")
                            .arg(strayFailures.size())
                            .arg(strayFailures.mid(0, 20).join(u'\n'), m_stack->scaledLogTails())));
    // The faults hit a working service, and it worked on after them.
    QVERIFY(savedBetween(0, windows.front().startMs) > 0);
    QVERIFY(savedBetween(windows.front().endMs, windows.back().startMs) > 0);
    QVERIFY2(savedBetween(windows.back().endMs, runMs) > 0 && callsAfter > 0,
             "no call after the restarts");

    // Every acknowledged save, read back once everything is up again.
    std::atomic<size_t> next{0};
    QStringList lost;
    std::vector<std::thread> readers;
    for (int index = 0; index < kClients; ++index) {
        readers.emplace_back([&, client = makeClient()] {
            for (size_t i = next++; i < acknowledged.size(); i = next++) {
                const Settings &settings = acknowledged[i].first;
                QString failure;
                const auto config = client->fetch(settings.machine, &failure);
                const QString wrong = config ? difference(settings, *config) : failure;
                if (!wrong.isEmpty()) {
                    const std::lock_guard lock(mutex);
                    lost << QStringLiteral("machine %1… (acknowledged at %2 ms): %3")
                                .arg(settings.machine.left(6))
                                .arg(acknowledged[i].second)
                                .arg(wrong);
                }
            }
        });
    }
    for (std::thread &thread : readers)
        thread.join();
    QVERIFY2(lost.isEmpty(),
             qPrintable(QStringLiteral("%1 of %2 acknowledged saves do not read back:\n%3")
                            .arg(lost.size())
                            .arg(acknowledged.size())
                            .arg(lost.mid(0, 20).join(u'\n'))));

    // Every replica is up and reaches the database.
    for (const QString &port :
         m_stack->scaled(QStringLiteral("PLUMEX_SCALE_REPLICA_PORTS")).split(u' ')) {
        httplib::Client direct("127.0.0.1", port.toInt());
        const auto health = direct.Get("/healthz");
        QVERIFY2(health && health->status == 200, qPrintable(QStringLiteral("replica on ") + port));
    }
}

QTEST_GUILESS_MAIN(TestScale)
#include "tst_scale.moc"
