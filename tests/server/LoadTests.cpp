// tst_server_load: plumex-server under load and abuse, the real binary on loopback (SQLite).
// Slow and idle clients must cost no worker; bursts must all be answered; a stalled request is
// dropped at the deadline; beyond the connection cap comes an immediate 503; /healthz and
// /metrics tell the operator how it goes.

#include "RandomIds.h"
#include "TestStack.h"

#include "protocol/Digest.h"
#include "protocol/Envelope.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Together with kBurstSize, this sets the descriptor count that initTestCase demands: 1000 + 256 +
// 256 spare = 1512 open files.
constexpr int kSlowClients = 1000;
constexpr int kBursts = 10;
constexpr int kBurstSize = 256;
constexpr int kLoadDeadlineMs = 8000;  // the main server's request deadline
constexpr int kShortDeadlineMs = 1000; // the small server's
constexpr int kSmallCap = 16;          // the capped server's connection cap
// Upper bound for any single wait on the server. In slowClientsDoNotDelayOthers it bounds the
// whole drop check, not each socket.
constexpr int kReplyWaitMs = 60000;

const QString kMachineText = QStringLiteral("machineText");

// Builds the plain parameters of a call: the current time in seconds and a fixed client version.
// The machine is added only when one is given, so parameters() makes a request that names no
// machine.
QVariantMap parameters(const QString &machine = {})
{
    QVariantMap map{{QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch()},
                    {QStringLiteral("soft_version"), QStringLiteral("1.0.0")}};
    if (!machine.isEmpty())
        map.insert(kMachineText, machine);
    return map;
}

// One TCP connection to the server, spoken to byte by byte.
class Socket
{
public:
    // Connects at once to the loopback port. If socket creation or connect fails, the descriptor
    // is closed and set to -1, so callers check isOpen before using the socket.
    explicit Socket(quint16 port)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 &&
            ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            close();
    }
    ~Socket() { close(); }
    // Leaves the source at -1 so its destructor closes nothing. std::vector needs this to hold
    // sockets, while copying and move assignment stay deleted so each descriptor has exactly one
    // owner.
    Socket(Socket &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    Socket &operator=(Socket &&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    void close()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

    // False when the peer is gone.
    bool send(const QByteArray &bytes) const
    {
        // Loops because ::send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of SIGPIPE.
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            // Any zero or negative return, an interrupted call included, counts as the peer being
            // gone.
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    enum class End
    {
        Closed,  // the peer closed in order
        Reset,   // the peer reset the connection
        TimedOut // still open when the wait was over
    };
    // Reads what arrives within timeoutMs, until the peer closes (or, with untilHead, until an
    // answer's head is in: TimedOut then means the connection is still open).
    End receive(QByteArray *bytes, int timeoutMs, bool untilHead = false) const
    {
        QElapsedTimer clock;
        clock.start();
        // Only with untilHead does the loop end on content: once a blank line ends the head, it
        // falls through to TimedOut, meaning the connection is still open.
        while (!(untilHead && bytes->contains("\r\n\r\n"))) {
            // The remaining time is recomputed on each pass and clamped at zero. After the wait is
            // used up, one more poll still drains data already waiting, and the first empty poll
            // ends the read. With timeoutMs 0 it is a single non-blocking check.
            const auto left = static_cast<int>(std::max<qint64>(0, timeoutMs - clock.elapsed()));
            pollfd entry{m_fd, POLLIN, 0};
            // Both a poll timeout and a poll error report TimedOut.
            if (::poll(&entry, 1, left) <= 0)
                return End::TimedOut;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // A zero read is an orderly close. A failed read other than EINTR is treated as a
            // reset, and EINTR just loops again.
            if (n == 0)
                return End::Closed;
            if (n < 0 && errno != EINTR)
                return End::Reset;
            if (n > 0)
                bytes->append(buffer, n);
        }
        return End::TimedOut;
    }

private:
    int m_fd;
};

int statusOf(const QByteArray &reply)
{
    if (!reply.startsWith("HTTP/1.1 ") || reply.size() < 12)
        return 0;
    return reply.mid(9, 3).toInt();
}

// Returns everything after the first blank line, or an empty array when the head never ended.
QByteArray bodyOf(const QByteArray &reply)
{
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

// Builds a complete raw request. Connection: close makes the server close after answering, which
// is what lets Socket::receive end with Closed in the burst test.
QByteArray postRequest(const QString &path, const QByteArray &body)
{
    return "POST " + path.toLatin1() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The samples of a metrics page, by name with labels.
std::map<QByteArray, double> samples(const QByteArray &page)
{
    // Splits each line at its last space, so a label value containing spaces stays in the name.
    // For example, the line foo_total{op="a"} 7 stores key foo_total{op="a"} with value 7. Comment
    // and blank lines are skipped, and a later duplicate name overwrites an earlier one.
    std::map<QByteArray, double> values;
    for (const QByteArray &line : page.split('\n')) {
        const qsizetype space = line.lastIndexOf(' ');
        if (line.isEmpty() || line.startsWith('#') || space < 0)
            continue;
        values[line.left(space)] = line.mid(space + 1).toDouble();
    }
    return values;
}

// Builds the exact key that samples stores for a request counter, with labels in the order
// operation then outcome. A different label order on the page would not match, and
// std::map::operator[] would then yield 0.
QByteArray requests(const char *operation, const char *outcome)
{
    return QByteArray("plumex_requests_total{operation=\"") + operation + "\",outcome=\"" +
           outcome + "\"}";
}

} // namespace

// Starts the servers once for all tests. m_load is the stack's own server with an 8 s deadline and
// m_small a second server with a 1 s deadline. Fetch replies are checked against the machine
// config saved in initTestCase.
class TestServerLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void slowClientsDoNotDelayOthers();
    void burstsAreAllAnswered();
    void stalledRequestIsDroppedAtDeadline_data();
    void stalledRequestIsDroppedAtDeadline();
    void connectionCapAnswersAtOnce();
    void healthAndMetricsReport();
    void badLimitsStopTheStart_data();
    void badLimitsStopTheStart();

private:
    std::map<QByteArray, double> metrics(const ServerProcess &server);
    // A getConfig of the saved machine, answered with code 0.
    bool fetchSavedMachine(const ServerProcess &server);
    bool isFetchReply(const QByteArray &httpReply) const;

    std::unique_ptr<TestStack> m_stack;
    // Default limits but for a deadline long enough to measure beside the slow clients on a
    // busy machine: the stack's own server.
    ServerProcess *m_load = nullptr;
    // A short deadline.
    std::unique_ptr<ServerProcess> m_small;
    // Random machine id whose config initTestCase saves; fetchSavedMachine and isFetchReply depend
    // on that save having succeeded.
    QString m_machine;
};

void TestServerLoad::initTestCase()
{
    // Ignored so that a write on a socket the server already dropped fails with an error instead
    // of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand slow clients, a burst, the server's own: more descriptors than the usual 1024.
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    // Raises the soft limit to the hard one. Only the hard limit bounds this, hence the check
    // below.
    limit.rlim_cur = limit.rlim_max;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &limit) == 0);
    QVERIFY2(limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kSlowClients + kBurstSize + 256,
             "the hard open file limit is too low for this test (ulimit -Hn)");

    // The load server's 8000 ms deadline is longer than the 4000 ms that
    // slowClientsDoNotDelayOthers allows for all slow clients to open.
    m_stack = std::make_unique<TestStack>(TestStack::Options{
        .bucket = false,
        .serviceSettings = {{QStringLiteral("requestDeadlineMilliseconds"), kLoadDeadlineMs}},
        .keyBits = 1024});
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    m_load = &m_stack->server();
    // A second server made by the stack with only a 1000 ms deadline, used by the stall test.
    m_small =
        m_stack->makeServer({{QStringLiteral("requestDeadlineMilliseconds"), kShortDeadlineMs}});
    QVERIFY2(m_small->start(), qPrintable(m_small->errorString()));

    m_machine = randomMachine();
    QVariantMap save = parameters(m_machine);
    // This is the config that fetches must return later; isFetchReply compares the access key
    // against AK_load.
    save.insert({{QStringLiteral("qiniu_access_key"), QStringLiteral("AK_load")},
                 {QStringLiteral("qiniu_secret_key"), QStringLiteral("SK_load")},
                 {QStringLiteral("qiniu_bucket_name"), QStringLiteral("bucket")},
                 {QStringLiteral("qiniu_base_url"), QStringLiteral("http://cdn.example.com/")},
                 {QStringLiteral("qiniu_https_url"), QStringLiteral("https://s.example.com/")}});
    const auto saved = m_load->call(QStringLiteral("/setConfig.php"), save);
    QVERIFY(saved.reply);
    // Everything below assumes this save succeeded on the load server.
    QCOMPARE(saved.reply->value(QLatin1StringView("code")).toInt(-1), 0);
}

void TestServerLoad::cleanup()
{
    // Runs after each test function, so logs are kept for the one that failed.
    m_stack->keepLogsIfFailed();
}

void TestServerLoad::cleanupTestCase()
{
    // Both servers must exit with code 0 after the load. m_load belongs to the stack, so only the
    // pointer is cleared, and m_small is released before the stack that made it.
    if (m_load)
        QCOMPARE(m_load->stop(), 0);
    if (m_small)
        QCOMPARE(m_small->stop(), 0);
    m_load = nullptr;
    m_small.reset();
    m_stack.reset();
}

// Fetches and parses /metrics. On a non-200 reply it only warns, so the map may be empty, and
// every lookup then reads 0 through operator[]; a counter not yet exported likewise compares as
// zero in deltas.
std::map<QByteArray, double> TestServerLoad::metrics(const ServerProcess &server)
{
    const HttpReply reply = server.get(QStringLiteral("/metrics"));
    if (reply.status != 200)
        qWarning() << "GET /metrics:" << reply.status << reply.body;
    return samples(reply.body);
}

bool TestServerLoad::fetchSavedMachine(const ServerProcess &server)
{
    const auto fetched = server.call(QStringLiteral("/getConfig.php"), parameters(m_machine));
    // Success means the reply parsed and its code is 0; a missing code reads as -1.
    return fetched.reply && fetched.reply->value(QLatin1StringView("code")).toInt(-1) == 0;
}

bool TestServerLoad::isFetchReply(const QByteArray &httpReply) const
{
    if (statusOf(httpReply) != 200)
        return false;
    // Parses the raw body and decrypts it with the stack's reply key, as a client would. It then
    // requires code 0 and the access key saved in initTestCase, so an error reply or another
    // machine's config does not count.
    const auto reply =
        rsaDecrypt(QJsonDocument::fromJson(bodyOf(httpReply)).object(), m_stack->keys().reply);
    if (!reply || !reply->isObject())
        return false;
    const QJsonObject object = reply->toObject();
    return object.value(QLatin1StringView("code")).toInt(-1) == 0 &&
           object.value(QLatin1StringView("data"))
                   .toObject()
                   .value(QLatin1StringView("config"))
                   .toObject()
                   .value(QLatin1StringView("qiniu_access_key"))
                   .toString() == u"AK_load";
}

void TestServerLoad::slowClientsDoNotDelayOthers()
{
    // Counters are compared as deltas from here, since earlier tests on the same server may
    // already have timed out requests.
    const double timedOutBefore = metrics(*m_load)["plumex_http_requests_timed_out_total"];
    std::vector<Socket> slow;
    slow.reserve(kSlowClients);
    // Each client sends only a request line, so the server must hold 1000 connections with
    // unfinished headers.
    for (int i = 0; i < kSlowClients; ++i) {
        slow.emplace_back(m_load->httpPort());
        QVERIFY(slow.back().isOpen());
        QVERIFY(slow.back().send("POST /api/getConfig.php HTTP/1.1\r\n"));
    }
    // One header line on every connection every 500 ms, never the end of the headers.
    std::atomic<bool> done{false};
    // Sleeps in 50 ms steps so that setting done stops the thread within about 50 ms. A send to a
    // connection that was already dropped just fails and is ignored.
    std::thread trickler([&] {
        for (int line = 0; !done; ++line) {
            for (int wait = 0; wait < 10 && !done; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const Socket &socket : slow)
                socket.send("X-Slow-" + QByteArray::number(line) + ": 1\r\n");
        }
    });
    // Stops and joins the thread on every exit, including a failed QVERIFY that returns early,
    // since destroying a joinable std::thread terminates the program.
    const auto stopTrickling = qScopeGuard([&] {
        done = true;
        trickler.join();
    });

    // Every one of them is open on the server, not waiting in the backlog.
    const auto allOpen = [&] {
        return metrics(*m_load)["plumex_http_open_connections"] >= kSlowClients;
    };
    // Half the 8000 ms deadline, so all clients must be open well before the server may drop any
    // of them.
    QTRY_VERIFY_WITH_TIMEOUT(allOpen(), kLoadDeadlineMs / 2);
    // Three fetches, each followed by a timed-out counter check, so every answer came before the
    // first slow client was dropped.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(fetchSavedMachine(*m_load));
        // Answered beside them, not after them: the deadline has dropped none of them yet.
        QVERIFY2(metrics(*m_load)["plumex_http_requests_timed_out_total"] == timedOutBefore,
                 qPrintable(QStringLiteral("getConfig was answered only once slow clients were "
                                           "dropped (%1 of them)")
                                .arg(kSlowClients)));
    }
    QVERIFY2(allOpen(), "the slow clients were gone before the measurement ended");

    // At the deadline the server drops them all, trickling or not.
    const QDeadlineTimer dropped(kReplyWaitMs);
    int closed = 0;
    for (const Socket &socket : slow) {
        QByteArray ignored;
        const auto left = static_cast<int>(std::max<qint64>(0, dropped.remainingTime()));
        // Closed and Reset both count as dropped; only a socket still open at the end counts
        // against the test.
        closed += socket.receive(&ignored, left) != Socket::End::TimedOut;
    }
    QCOMPARE(closed, kSlowClients);
    // Checked as at least 1000 rather than exactly 1000.
    QVERIFY(metrics(*m_load)["plumex_http_requests_timed_out_total"] - timedOutBefore >=
            kSlowClients);
}

void TestServerLoad::burstsAreAllAnswered()
{
    // Each request gets its own envelope body, built before any connection opens, so the burst
    // itself involves only connecting, sending and reading.
    std::vector<QByteArray> requests;
    for (int i = 0; i < kBurstSize; ++i) {
        const QByteArray body = m_load->envelopeBody(parameters(m_machine));
        QVERIFY(!body.isEmpty());
        requests.push_back(postRequest(QStringLiteral("/api/getConfig.php"), body));
    }

    int resets = 0;
    int errors = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<Socket> clients;
        clients.reserve(kBurstSize);
        // Failed connects are not checked here; they show up as resets below.
        for (int i = 0; i < kBurstSize; ++i)
            clients.emplace_back(m_load->httpPort());
        // All connected first, then every request sent at once.
        std::vector<bool> sent;
        for (int i = 0; i < kBurstSize; ++i)
            sent.push_back(clients[i].isOpen() && clients[i].send(requests[i]));
        for (int i = 0; i < kBurstSize; ++i) {
            QByteArray reply;
            const Socket::End end =
                sent[i] ? clients[i].receive(&reply, kReplyWaitMs) : Socket::End::Reset;
            // Reset, unsent or silent connections count as resets. A reply that is not followed by
            // a close within the wait, or is not a valid fetch of the saved config, counts as an
            // error.
            if (end == Socket::End::Reset || reply.isEmpty())
                ++resets;
            else if (end != Socket::End::Closed || !isFetchReply(reply))
                ++errors;
        }
    }
    // All 10 bursts of 256 must be answered: 2560 correct replies and no failures.
    QCOMPARE(resets, 0);
    QCOMPARE(errors, 0);
}

void TestServerLoad::stalledRequestIsDroppedAtDeadline_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("trickle"); // sent every 200 ms; empty: nothing more

    // Declares a 60000-byte body. The first row sends none of it, and the second sends 100 bytes
    // per 200 ms, about 500 bytes within the 1000 ms deadline, so neither body completes in time.
    const QByteArray declared = "POST /api/getConfig.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 60000\r\n\r\n";
    QTest::newRow("large body declared, nothing sent") << declared << QByteArray();
    QTest::newRow("large body trickled") << declared << QByteArray(100, 'a');
    // A request line followed by header lines that never end, so the head never completes.
    QTest::newRow("headers trickled")
        << QByteArray("GET /healthz HTTP/1.1\r\n") << QByteArray("X-Slow: 1\r\n");
}

void TestServerLoad::stalledRequestIsDroppedAtDeadline()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, trickle);
    // The small server is shared by all rows, so its counter is compared as a delta for each row.
    const double timedOutBefore = metrics(*m_small)["plumex_http_requests_timed_out_total"];

    QElapsedTimer clock;
    clock.start();
    Socket client(m_small->httpPort());
    QVERIFY(client.isOpen());
    QVERIFY(client.send(head));
    QByteArray received;
    Socket::End end = Socket::End::TimedOut;
    // Each pass waits at most 200 ms for data or a close, then sends one more trickle if the
    // connection is still open, for up to 60 s overall.
    while (end == Socket::End::TimedOut && clock.elapsed() < kReplyWaitMs) {
        end = client.receive(&received, 200);
        if (end == Socket::End::TimedOut && !trickle.isEmpty())
            client.send(trickle);
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(end != Socket::End::TimedOut, "still open long after the deadline");
    // Allows 100 ms of slack: a drop after 900 ms or more still counts as happening at the 1000 ms
    // deadline.
    QVERIFY2(elapsed >= kShortDeadlineMs - 100,
             qPrintable(QStringLiteral("dropped after %1 ms").arg(elapsed)));
    // Dropped by the deadline, trickling or not, and by nothing else (the trickled headers would
    // outgrow their limit in the end).
    QCOMPARE(metrics(*m_small)["plumex_http_requests_timed_out_total"] - timedOutBefore, 1.0);
    // Whatever the server sent before closing must not be a success status; an empty reply gives
    // status 0 and passes.
    QVERIFY2(statusOf(received) < 200 || statusOf(received) >= 300, received.constData());
    QVERIFY(metrics(*m_small)["plumex_http_requests_timed_out_total"] > timedOutBefore);
    // The server carries on. (Its secrets key is not the one the machine was saved with.)
    const auto init = m_small->call(QStringLiteral("/plumexInit.php"), parameters());
    QVERIFY(init.reply);
    QCOMPARE(init.reply->value(QLatin1StringView("code")).toInt(-1), 0);
}

void TestServerLoad::connectionCapAnswersAtOnce()
{
    // The small cap with a deadline longer than any wait here: no connection goes by it.
    const auto capped =
        m_stack->makeServer({{QStringLiteral("requestDeadlineMilliseconds"), 2 * kReplyWaitMs},
                             {QStringLiteral("maxConnections"), kSmallCap}});
    QVERIFY2(capped->start(), qPrintable(capped->errorString()));
    // Delta base for the busy-refusal counter of this fresh server.
    const double busyBefore = metrics(*capped)["plumex_http_refused_busy_total"];
    {
        std::vector<Socket> idle;
        // Exactly 16 idle connections fill the cap; they send nothing.
        for (int i = 0; i < kSmallCap; ++i) {
            idle.emplace_back(capped->httpPort());
            QVERIFY(idle.back().isOpen());
        }
        // The 17th connection still succeeds at the TCP level; the refusal comes as an HTTP reply.
        Socket extra(capped->httpPort());
        QVERIFY(extra.isOpen());
        QVERIFY(extra.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        QByteArray reply;
        // With untilHead, this returns as soon as the reply head is in, so it does not wait for a
        // close.
        extra.receive(&reply, kReplyWaitMs, true);
        QCOMPARE(statusOf(reply), 503);
        // At once: while every connection that fills the cap is still open, not once one went.
        int open = 0;
        for (const Socket &socket : idle) {
            QByteArray nothing;
            // A zero timeout makes this a single non-blocking poll. A connection counts as open
            // only if it is neither closed nor reset and has received nothing, not even a 503.
            open += socket.receive(&nothing, 0) == Socket::End::TimedOut && nothing.isEmpty();
        }
        QCOMPARE(open, kSmallCap);
    }
    // Once those connections are gone, the server takes requests again.
    QTRY_COMPARE_WITH_TIMEOUT(capped->get(QStringLiteral("/healthz")).status, 200, 3000);
    QVERIFY(metrics(*capped)["plumex_http_refused_busy_total"] > busyBefore);
}

void TestServerLoad::healthAndMetricsReport()
{
    // The health check must answer 200 with a plain-text body of exactly ok and a newline.
    const HttpReply health = m_load->get(QStringLiteral("/healthz"));
    QCOMPARE(health.status, 200);
    QCOMPARE(health.body, QByteArray("ok\n"));
    QVERIFY(health.contentType.startsWith("text/plain"));

    // All checks below compare growth from this snapshot, since earlier tests used the same
    // server.
    auto before = metrics(*m_load);
    for (int i = 0; i < 3; ++i) {
        const auto init = m_load->call(QStringLiteral("/plumexInit.php"), parameters());
        QVERIFY(init.reply);
    }
    // A malformed data field is refused with 400 and counted as a refused plumexInit.
    QCOMPARE(m_load->post(QStringLiteral("/api/plumexInit.php"), "data=@@@@").status, 400);
    // getConfig without a machine still answers, but it is counted as refused.
    QVERIFY(m_load->call(QStringLiteral("/getConfig.php"), parameters()).reply); // no machine
    const QString bundleId = QStringLiteral("com.example.app");
    const QString address = QStringLiteral("https://cdn.example.com/1712345678");
    const auto manifest = [&](const QString &sign) {
        return m_load
            ->get(QStringLiteral("/plist/install.php?ipaTitle=T&ipaBundleId=%1&ipaVersion=1"
                                 "&ipaAddress=%2&sign=%3")
                      .arg(bundleId, QString::fromLatin1(QUrl::toPercentEncoding(address)), sign))
            .status;
    };
    // A sign is the MD5 hex of bundle id, address and suffix. The correct one is served, while 32
    // zeros are refused with 403.
    QCOMPARE(manifest(md5Hex((bundleId + address + u"k3y!"_qs).toUtf8())), 200);
    QCOMPARE(manifest(QString(32, u'0')), 403);

    const HttpReply page = m_load->get(QStringLiteral("/metrics"));
    QCOMPARE(page.status, 200);
    QCOMPARE(page.contentType, QByteArray("text/plain; version=0.0.4"));
    auto after = samples(page.body);
    const auto grew = [&](const QByteArray &name) { return after[name] - before[name]; };
    // Expected growth: 3 accepted and 1 refused plumexInit, 1 refused getConfig, and 1 served and
    // 1 refused manifest.
    QCOMPARE(grew(requests("plumexInit", "ok")), 3.0);
    QCOMPARE(grew(requests("plumexInit", "refused")), 1.0);
    QCOMPARE(grew(requests("getConfig", "refused")), 1.0);
    QCOMPARE(grew(requests("install_manifest", "ok")), 1.0);
    QCOMPARE(grew(requests("install_manifest", "refused")), 1.0);
    // The duration histogram counts both outcomes: 3 ok + 1 refused = 4 observations.
    QCOMPARE(grew("plumex_request_duration_seconds_count{operation=\"plumexInit\"}"), 4.0);
    // The +Inf bucket is cumulative and so must equal the total count.
    QCOMPARE(after["plumex_request_duration_seconds_bucket{operation=\"plumexInit\",le=\"+Inf\"}"],
             after["plumex_request_duration_seconds_count{operation=\"plumexInit\"}"]);
    QVERIFY(after["plumex_request_duration_seconds_sum{operation=\"plumexInit\"}"] > 0);
    QVERIFY(after["plumex_http_open_connections"] >= 1);
    QVERIFY(after["plumex_http_connections_accepted_total"] >
            before["plumex_http_connections_accepted_total"]);
}

void TestServerLoad::badLimitsStopTheStart_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");

    // Each row sets one out-of-range or wrongly typed limit; a text value that looks numeric must
    // be refused as well.
    QTest::newRow("deadline too short") << u"requestDeadlineMilliseconds"_qs << QJsonValue(99);
    QTest::newRow("deadline as text")
        << u"requestDeadlineMilliseconds"_qs << QJsonValue(u"5000"_qs);
    QTest::newRow("no connections") << u"maxConnections"_qs << QJsonValue(0);
    QTest::newRow("too many I/O threads") << u"ioThreads"_qs << QJsonValue(65);
    QTest::newRow("no worker") << u"workerThreads"_qs << QJsonValue(0);
}

void TestServerLoad::badLimitsStopTheStart()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    const auto server = m_stack->makeServer({{member, value}});
    // The start must fail with exit code 2, and the log must name the offending member in double
    // quotes.
    QVERIFY(!server->start());
    QCOMPARE(server->exitCode(), 2);
    const QByteArray error = server->log();
    QVERIFY2(error.contains('"' + member.toLatin1() + '"'), error.constData());
}

QTEST_GUILESS_MAIN(TestServerLoad)
#include "LoadTests.moc"
