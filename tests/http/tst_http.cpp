// The shared HTTP layer, talked to over loopback with raw sockets so that every byte on the wire
// (trickled headers, pipelining, chunked framing, "Expect: 100-continue") is under the test's
// control.

#include "TestPorts.h"

#include "http/HttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Byte i is (7 * i + 3) mod 256, for example 3, 10, 17 for i = 0, 1, 2; it repeats every 256 bytes
// and is deterministic, so sender and receiver can rebuild the same data.
std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((7 * i + 3) & 0xff);
    return out;
}

// Folds each byte into the hash by XOR and then multiply; passing an earlier result as the seed
// continues it, so fnv(b, fnv(a)) equals fnv(a + b), which lets /stream/upload hash piece by piece
// and still match fnv(body).
std::uint64_t fnv(std::string_view data, std::uint64_t hash = 1469598103934665603ull)
{
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// What the test server answers:
//   /echo…          buffered: "<method> <path> q=<q> body=<body>"
//   /reason         579 "Callback Failed"
//   /throw          the handler throws
//   /stream/upload  streamed: reads the body piece by piece, answers "<bytes> <hash> <reads> <end>"
//   /stream/ignore  streamed: answers without reading the body
//   /stream/get?n=  a streamed answer of n pattern bytes
//   /close, /drop   an answer that closes the connection; none at all
//   /block          waits until the test calls release()
class TestHandler : public http::Handler
{
public:
    // Sets the flag under the mutex and wakes every waiting /block; it stays set until reset, so
    // later /block requests return at once.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }
    // Counts entries into /block; only reset sets it back to zero.
    int blocked() const { return m_blocked.load(); }
    // The handler outlives each server, so tests using /block call reset first to clear a release
    // and a count left by an earlier test.
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_released = false;
        m_blocked = 0;
    }

    // Paths under /stream/ get their body through a BodySource; every other path gets it buffered
    // into request.body.
    http::BodyMode bodyMode(const http::Request &request) const override
    {
        return request.path.starts_with("/stream/") ? http::BodyMode::Streamed
                                                    : http::BodyMode::Buffered;
    }

    void serve(const http::Request &request, http::BodySource *body,
               http::Response &response) override
    {
        if (request.path == "/throw")
            throw std::runtime_error("handler failure");
        if (request.path == "/block") {
            ++m_blocked;
            std::unique_lock lock(m_mutex);
            // Waits at most 20 s, so a test that never releases does not hold a worker forever;
            // either way the answer is "unblocked".
            m_wake.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
            response.body = "unblocked";
            return;
        }
        if (request.path == "/close" || request.path == "/drop") {
            response.body = "closing";
            // /close answers and then closes the connection; /drop closes it without any answer.
            response.close = request.path == "/close";
            response.drop = request.path == "/drop";
            return;
        }
        if (request.path == "/reason") {
            response.status = 579;
            response.reason = "Callback Failed";
            response.body = "cb";
            return;
        }
        if (request.path == "/stream/upload") {
            // Reads in 100 KiB pieces; reads counts the non-empty ones.
            std::string piece(100 * 1024, '\0');
            std::uint64_t hash = fnv({});
            std::uint64_t bytes = 0;
            int reads = 0;
            for (;;) {
                const std::optional<std::size_t> got = body->read(piece.data(), piece.size());
                // A failed read makes the answer a 400 with whatever was read discarded.
                if (!got) {
                    response.status = 400;
                    return;
                }
                // A read of zero bytes marks the end of the body.
                if (*got == 0)
                    break;
                ++reads;
                bytes += *got;
                hash = fnv(std::string_view(piece.data(), *got), hash);
            }
            response.body = std::to_string(bytes) + ' ' + std::to_string(hash) + ' ' +
                            std::to_string(reads) + ' ' + (body->finished() ? "end" : "open");
            return;
        }
        if (request.path == "/stream/ignore") {
            response.body = "ignored";
            return;
        }
        if (request.path == "/stream/get") {
            // A missing n gives size 0.
            const std::size_t size = std::stoul(request.queryValue("n").value_or("0"));
            // streamLength is announced as Content-Length before the stream runs; the HEAD test
            // expects it without a body.
            response.streamLength = size;
            response.stream = [size](http::BodySink &sink) {
                const std::string all = pattern(size);
                for (std::size_t at = 0; at < size; at += 100000) {
                    // Writes 100000-byte slices, the last one shorter; a failed write returns
                    // false at once.
                    if (!sink.write(all.data() + at, std::min<std::size_t>(100000, size - at)))
                        return false;
                }
                return true;
            };
            return;
        }
        response.setHeader("Content-Type", "text/plain");
        // Echo format, with "-" when q is absent, for example "POST /echo q=- body=hello".
        response.body = request.method + ' ' + request.path +
                        " q=" + request.queryValue("q").value_or("-") + " body=" + request.body;
    }

    // Keeps the status and headers the base refusal sets and only replaces the body for the Busy
    // case.
    void refuse(const http::Request *request, http::Refusal refusal,
                http::Response &response) const override
    {
        http::Handler::refuse(request, refusal, response);
        if (refusal == http::Refusal::Busy)
            response.body = R"({"error":"busy, try later"})";
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    // Atomic because the test thread reads it without taking the mutex while a worker increments
    // it.
    std::atomic<int> m_blocked{0};
};

// One parsed answer: status code, reason text, headers in the order received and the body.
struct Reply
{
    int status = 0;
    std::string reason;
    std::vector<http::Header> headers;
    std::string body;

    // Names compare case-insensitively and the first match wins; an absent header and an empty
    // value both give an empty string.
    std::string header(std::string_view name) const
    {
        for (const http::Header &h : headers) {
            if (QByteArray::fromStdString(h.name).compare(
                    QByteArray(name.data(), qsizetype(name.size())), Qt::CaseInsensitive) == 0)
                return h.value;
        }
        return {};
    }
};

// A blocking client socket on 127.0.0.1 with a read buffer that keeps pipelined answers apart.
class Client
{
public:
    // On a failed connect the descriptor is closed and set to -1, so connected() reports false.
    explicit Client(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return m_fd >= 0; }

    // The port of this end of the connection.
    std::uint16_t localPort() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    bool send(std::string_view data)
    {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // The next answer (a 100 Continue too); none on timeout or when the server closed first.
    std::optional<Reply> reply(int timeoutMs = 10000, bool head = false)
    {
        // One deadline covers the header block and the body together.
        QDeadlineTimer deadline(timeoutMs);
        std::size_t end;
        // Bytes after this answer stay in m_pending for the next call, which keeps pipelined
        // answers apart.
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
            if (fill(deadline) <= 0)
                return std::nullopt;
        }
        Reply reply;
        const std::string block = m_pending.substr(0, end);
        m_pending.erase(0, end + 4);
        std::size_t lineEnd = block.find("\r\n");
        const std::string statusLine = block.substr(0, lineEnd);
        // At least 12 characters: nine for "HTTP/1.1 " plus three status digits.
        if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12)
            return std::nullopt;
        // For "HTTP/1.1 579 Callback Failed", substr(9, 3) gives "579" and substr(13) gives
        // "Callback Failed".
        reply.status = std::stoi(statusLine.substr(9, 3));
        reply.reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
        // Lines without ": " are skipped; for the last line find returns npos and substr takes the
        // rest of the block.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = block.find("\r\n", start);
            const std::string line = block.substr(start, lineEnd - start);
            const std::size_t colon = line.find(": ");
            if (colon != std::string::npos)
                reply.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
        const std::string length = reply.header("Content-Length");
        // A HEAD answer carries Content-Length but no body, so head forces the size to 0; without
        // the header, as in a 100 Continue, the body is empty.
        const std::size_t size = head || length.empty() ? 0 : std::stoul(length);
        while (m_pending.size() < size) {
            if (fill(deadline) <= 0)
                return std::nullopt;
        }
        reply.body = m_pending.substr(0, size);
        m_pending.erase(0, size);
        return reply;
    }

    // Milliseconds until the server closes the connection (reading and dropping what it
    // sends), or -1 when it is still open after timeoutMs.
    qint64 closedWithin(int timeoutMs)
    {
        // Everything received while waiting is dropped, so pipelined data does not end the wait.
        QElapsedTimer clock;
        clock.start();
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const int got = fill(deadline);
            if (got == 0)
                return clock.elapsed();
            if (got < 0)
                return deadline.hasExpired() ? -1 : clock.elapsed();
            m_pending.clear();
        }
    }

private:
    // Bytes read into the buffer; 0 when the server closed; -1 on timeout or error.
    int fill(const QDeadlineTimer &deadline)
    {
        pollfd p{m_fd, POLLIN, 0};
        // The wait is clamped at 0, so an expired deadline or closedWithin(0) only checks what is
        // already there.
        if (::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
            return -1;
        // Reads up to 64 KiB per call into a stack buffer.
        char data[64 * 1024];
        const ssize_t n = ::recv(m_fd, data, sizeof data, 0);
        if (n < 0)
            return errno == ECONNRESET ? 0 : -1;
        m_pending.append(data, std::size_t(n));
        return int(n);
    }

    int m_fd = -1;
    std::string m_pending;
};

// Bytes of the connection from 127.0.0.1:clientPort to 127.0.0.1:serverPort that the server has
// not read yet (its socket's receive queue in /proc/net/tcp); -1 when the connection is not
// listed.
qint64 unreadByServer(std::uint16_t serverPort, std::uint16_t clientPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local =
        "0100007F:" + QByteArray::number(serverPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote =
        "0100007F:" + QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local_address rem_address st tx_queue:rx_queue ...
        if (fields.size() > 4 && fields[1] == local && fields[2] == remote)
            return fields[4].mid(fields[4].indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return -1;
}

std::string get(std::string_view target)
{
    // A minimal request with a Host header and no body.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string post(std::string_view target, std::string_view body)
{
    // Content-Length comes from the body's size, so the server reads exactly this body.
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

std::string chunked(std::string_view body, std::size_t chunk)
{
    std::string out;
    // Hex size lines: chunked("abcdefghij", 3) gives
    // "3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n1\r\nj\r\n0\r\n\r\n".
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out += body.substr(at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A self-signed certificate and its key, made with the openssl command.
bool makeCertificate(const QString &certificate, const QString &key)
{
    // Output is discarded; a missing openssl or a run over 30 s makes the result false.
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), certificate});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

} // namespace

class TestHttp : public QObject
{
    Q_OBJECT

private:
    // One handler serves every server this class starts; cleanup drops the server after each test.
    TestHandler m_handler;
    std::unique_ptr<http::Server> m_server;
    std::uint16_t m_port = 0;

    bool startServer(http::ServerOptions options,
                     const std::optional<http::TlsFiles> &tls = std::nullopt)
    {
        m_server = std::make_unique<http::Server>(m_handler, std::move(options));
        std::string error;
        // Port 0 lets the system pick a free port, which listen returns.
        const std::optional<std::uint16_t> port = m_server->listen("127.0.0.1", 0, tls, &error);
        if (!port) {
            qWarning("%s", error.c_str());
            return false;
        }
        m_port = *port;
        m_server->start();
        return true;
    }

    static http::ServerOptions defaults()
    {
        http::ServerOptions options;
        // Short deadlines keep tests that wait for a timeout fast.
        options.workerThreads = 4;
        options.requestDeadline = std::chrono::milliseconds(3000);
        options.transferTimeout = std::chrono::milliseconds(3000);
        return options;
    }

private slots:
    void initTestCase()
    {
        // Raises the soft descriptor limit to the hard one; the trickle test keeps 300 clients
        // plus their server-side sockets open in one process.
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        limit.rlim_cur = limit.rlim_max;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    }

    void cleanup()
    {
        // Each test starts from a fresh server on a fresh port.
        m_server.reset();
        m_port = 0;
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("plain") << QByteArray("a=1&b=2") << QByteArray("b") << true
                               << QByteArray("2");
        QTest::newRow("escapes and plus")
            << QByteArray("k=x%2By+z%26") << QByteArray("k") << true << QByteArray("x+y z&");
        QTest::newRow("encoded name")
            << QByteArray("a%20b=v") << QByteArray("a b") << true << QByteArray("v");
        QTest::newRow("no value") << QByteArray("flag&x=1") << QByteArray("flag") << true
                                  << QByteArray("");
        QTest::newRow("absent") << QByteArray("a=1") << QByteArray("b") << false << QByteArray();
        // A bad or cut escape yields no value at all rather than the raw text.
        QTest::newRow("bad escape")
            << QByteArray("a=%zz") << QByteArray("a") << false << QByteArray();
        QTest::newRow("cut escape")
            << QByteArray("a=%4") << QByteArray("a") << false << QByteArray();
    }

    void decoding()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, name);
        QFETCH(bool, found);
        QFETCH(QByteArray, value);
        http::Request request;
        request.query = query.toStdString();
        const std::optional<std::string> got = request.queryValue(name.toStdString());
        QCOMPARE(got.has_value(), found);
        if (found)
            QCOMPARE(QByteArray::fromStdString(*got), value);
        // With false, '+' stays a plus in this call, while queryValue turns it into a space, as
        // the "escapes and plus" row shows.
        QCOMPARE(http::percentDecode("a+b%2Fc", false).value_or("?"), std::string("a+b/c"));
        QCOMPARE(http::reasonPhrase(413), std::string_view("Payload Too Large"));
        // A code without a known phrase gives "Unknown".
        QCOMPARE(http::reasonPhrase(701), std::string_view("Unknown"));
    }

    // One request on a fresh connection and the answer the layer or the handler gives.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("closes");

        // The path keeps '+' ("a%20b+c" becomes "a b+c") while the query turns it into a space
        // ("x%2By+z" becomes "x+y z").
        QTest::newRow("get, decoded path and query")
            << QByteArray::fromStdString(get("/echo/a%20b+c?q=x%2By+z&r=1")) << 200
            << QByteArray("OK") << QByteArray("GET /echo/a b+c q=x+y z body=") << false;
        // An absolute-form target is reduced to its path and query.
        QTest::newRow("absolute-form target")
            << QByteArray("GET http://t:80/echo/x?q=abs HTTP/1.1\r\nHost: t\r\n\r\n") << 200
            << QByteArray("OK") << QByteArray("GET /echo/x q=abs body=") << false;
        QTest::newRow("post body")
            << QByteArray::fromStdString(post("/echo", "hello=1&x")) << 200 << QByteArray("OK")
            << QByteArray("POST /echo q=- body=hello=1&x") << false;
        QTest::newRow("chunked buffered body")
            << QByteArray::fromStdString(
                   "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunked("abcdefghij", 3))
            << 200 << QByteArray("OK") << QByteArray("POST /echo q=- body=abcdefghij") << false;
        QTest::newRow("custom reason")
            << QByteArray::fromStdString(get("/reason")) << 579 << QByteArray("Callback Failed")
            << QByteArray("cb") << false;
        QTest::newRow("http/1.0 closes")
            << QByteArray("GET /echo HTTP/1.0\r\n\r\n") << 200 << QByteArray("OK")
            << QByteArray("GET /echo q=- body=") << true;
        QTest::newRow("connection close")
            << QByteArray("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n") << 200
            << QByteArray("OK") << QByteArray("GET /echo q=- body=") << true;
        QTest::newRow("handler throws") << QByteArray::fromStdString(get("/throw")) << 500
                                        << QByteArray("Internal Server Error")
                                        << QByteArray(R"({"error":"internal error"})") << false;
        QTest::newRow("malformed request line")
            << QByteArray("GET\x01/ HTTP/1.1\r\n\r\n") << 400 << QByteArray("Bad Request")
            << QByteArray(R"({"error":"malformed request"})") << true;
        QTest::newRow("malformed header")
            << QByteArray("GET / HTTP/1.1\r\nno colon here\r\n\r\n") << 400
            << QByteArray("Bad Request") << QByteArray(R"({"error":"malformed request"})") << true;
        QTest::newRow("bad escape in path")
            << QByteArray::fromStdString(get("/echo%zz")) << 400 << QByteArray("Bad Request")
            << QByteArray(R"({"error":"malformed request"})") << true;
        // Headers of 20000 bytes and a buffered body of 70000 bytes both exceed the default limits
        // and get 413 with a close.
        QTest::newRow("oversized headers")
            << QByteArray::fromStdString("GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') +
                                         "\r\n\r\n")
            << 413 << QByteArray("Payload Too Large")
            << QByteArray(R"({"error":"request too large"})") << true;
        QTest::newRow("oversized buffered body")
            << QByteArray::fromStdString(post("/echo", std::string(70000, 'b'))) << 413
            << QByteArray("Payload Too Large") << QByteArray(R"({"error":"request too large"})")
            << true;
        QTest::newRow("answer that closes") << QByteArray::fromStdString(get("/close")) << 200
                                            << QByteArray("OK") << QByteArray("closing") << true;
        // Status 0 marks the row where no answer is expected, only a close.
        QTest::newRow("dropped without answer")
            << QByteArray::fromStdString(get("/drop")) << 0 << QByteArray() << QByteArray() << true;
        QTest::newRow("not http") << QByteArray("GET / XTTP/1.1\r\n\r\n") << 400
                                  << QByteArray("Bad Request")
                                  << QByteArray(R"({"error":"malformed request"})") << true;
        QTest::newRow("unsupported version") << QByteArray("GET /echo HTTP/2.0\r\n\r\n") << 505
                                             << QByteArray("HTTP Version Not Supported")
                                             << QByteArray(R"({"error":"not supported"})") << true;
    }

    void answers()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, reason);
        QFETCH(QByteArray, body);
        QFETCH(bool, closes);
        QVERIFY(startServer(defaults()));

        Client client(m_port);
        QVERIFY(client.send(request.toStdString()));
        const std::optional<Reply> reply = client.reply();
        if (status == 0) {
            QVERIFY(!reply);
            QVERIFY(client.closedWithin(3000) >= 0);
            return;
        }
        QVERIFY(reply);
        QCOMPARE(reply->status, status);
        QCOMPARE(QByteArray::fromStdString(reply->reason), reason);
        QCOMPARE(QByteArray::fromStdString(reply->body), body);
        // Every answer, errors included, carries a Date header.
        QVERIFY(!reply->header("Date").empty());
        // The Connection: close header appears exactly when the server will close.
        QCOMPARE(reply->header("Connection") == "close", closes);
        if (closes) {
            QVERIFY(client.closedWithin(3000) >= 0);
        } else {
            // The connection stays usable.
            QVERIFY(client.send(get("/echo?q=again")));
            const std::optional<Reply> next = client.reply();
            QVERIFY(next);
            QCOMPARE(next->body, std::string("GET /echo q=again body="));
        }
    }

    void keepAliveAndPipelining()
    {
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        QVERIFY(client.send(post("/echo", "one")));
        // value_or(Reply{}) turns a missing answer into an empty body, so the compare fails
        // instead of dereferencing an empty optional.
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("POST /echo q=- body=one"));
        QVERIFY(client.send(get("/echo?q=two")));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("GET /echo q=two body="));

        // Three requests in one write, the middle one with a body.
        QVERIFY(client.send(get("/echo?q=3") + post("/echo?q=4", "four") + get("/reason")));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("GET /echo q=3 body="));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("POST /echo q=4 body=four"));
        const std::optional<Reply> third = client.reply();
        QVERIFY(third);
        QCOMPARE(third->status, 579);
        // Two single requests and three pipelined ones make five requests on one connection.
        QCOMPARE(m_server->counters().acceptedConnections, std::uint64_t(1));
        QCOMPARE(m_server->counters().requestsServed, std::uint64_t(5));
    }

    void head()
    {
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        QVERIFY(client.send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n" +
                            std::string("HEAD /stream/get?n=5000 HTTP/1.1\r\n\r\n") +
                            get("/echo?q=after")));
        // head = true stops reply from waiting for body bytes; the buffered HEAD's Content-Length
        // is that of the GET body "HEAD /echo q=- body=", 20 bytes.
        const std::optional<Reply> buffered = client.reply(10000, true);
        QVERIFY(buffered);
        QCOMPARE(buffered->header("Content-Length"),
                 std::to_string(std::string("HEAD /echo q=- body=").size()));
        const std::optional<Reply> streamed = client.reply(10000, true);
        QVERIFY(streamed);
        QCOMPARE(streamed->header("Content-Length"), std::string("5000"));
        // No body bytes came before the next answer.
        const std::optional<Reply> after = client.reply();
        QVERIFY(after);
        QCOMPARE(after->body, std::string("GET /echo q=after body="));
    }

    // A buffered body behind "Expect: 100-continue" is asked for before it is read.
    void bufferedContinue()
    {
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        QVERIFY(client.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n"
                            "Expect: 100-continue\r\n\r\n"));
        // The interim 100 has no Content-Length, so it is returned with an empty body.
        const std::optional<Reply> interim = client.reply(3000);
        QVERIFY(interim);
        QCOMPARE(interim->status, 100);
        QVERIFY(client.send("hello"));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("POST /echo q=- body=hello"));
    }

    void streamedBody_data()
    {
        QTest::addColumn<bool>("isChunked");
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<bool>("paced");
        QTest::newRow("content-length") << false << false << false;
        QTest::newRow("chunked") << true << false << false;
        QTest::newRow("100-continue") << false << true << false;
        QTest::newRow("chunked, 100-continue, paced") << true << true << true;
    }

    void streamedBody()
    {
        QFETCH(bool, isChunked);
        QFETCH(bool, expectContinue);
        QFETCH(bool, paced);
        http::ServerOptions options = defaults();
        // Atomic because the pace callback runs on server threads.
        std::atomic<std::uint64_t> pacedBytes{0};
        std::atomic<std::size_t> largestPiece{0};
        if (paced) {
            options.pacePieceBytes = 8192;
            options.pace = [&](std::uint64_t, std::size_t bytes) {
                pacedBytes += bytes;
                std::size_t seen = largestPiece.load();
                // Compare-exchange loop that raises largestPiece to bytes unless another thread
                // already stored a larger value.
                while (bytes > seen && !largestPiece.compare_exchange_weak(seen, bytes)) {
                }
            };
        }
        QVERIFY(startServer(options));

        // Just over 6 MiB and not a multiple of any piece size, so the last read is partial.
        const std::string body = pattern(6 * 1024 * 1024 + 123);
        std::string head = "POST /stream/upload HTTP/1.1\r\nHost: t\r\n";
        head += isChunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (expectContinue)
            head += "Expect: 100-continue\r\n";
        head += "\r\n";

        Client client(m_port);
        QVERIFY(client.send(head));
        if (expectContinue) {
            const std::optional<Reply> interim = client.reply(3000);
            QVERIFY(interim);
            QCOMPARE(interim->status, 100);
            QCOMPARE(interim->reason, std::string("Continue"));
        }
        // The body goes out on its own thread while this thread waits for the answer under its own
        // 60 s deadline; the odd chunk size keeps chunk boundaries off the 100 KiB reads.
        std::thread sender([&] { client.send(isChunked ? chunked(body, 300 * 1024 + 7) : body); });
        const std::optional<Reply> reply = client.reply(60000);
        sender.join();
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        const QList<QByteArray> parts = QByteArray::fromStdString(reply->body).split(' ');
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts[0].toULongLong(), quint64(body.size()));
        QCOMPARE(parts[1].toULongLong(), quint64(fnv(body)));
        // With reads of at most 100 KiB, 6 MiB + 123 needs at least 62 of them, well above 20.
        QVERIFY2(parts[2].toInt() > 20, parts[2].constData()); // read piece by piece
        QCOMPARE(parts[3], QByteArray("end"));
        if (paced) {
            // Shaping is charged exactly what arrived, in pieces no larger than asked.
            QVERIFY(largestPiece.load() <= std::size_t(8192));
            QCOMPARE(pacedBytes.load(), std::uint64_t(body.size()));
        } else {
            // Reads come in large pieces, not a few hundred bytes each (6 MiB in 512-byte reads
            // would be over 12,000 of them).
            QVERIFY2(parts[2].toInt() < 1500, parts[2].constData());
        }
        // The connection is ready for the next request.
        QVERIFY(client.send(get("/echo?q=next")));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("GET /echo q=next body="));
    }

    // The handler answers without reading a streamed body: a small rest is dropped and the
    // connection kept; a large one, or one the client waits to send, closes it.
    void unreadStreamedBody_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("small rest dropped") << 20000 << false << true;
        QTest::newRow("large rest closes") << 2 * 1024 * 1024 << false << false;
        // The client waits for a 100 Continue that never comes and never sends the body.
        QTest::newRow("100-continue never sent") << 100 << true << false;
    }

    void unreadStreamedBody()
    {
        QFETCH(int, size);
        QFETCH(bool, expectContinue);
        QFETCH(bool, keeps);
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        std::string request =
            "POST /stream/ignore HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n";
        if (expectContinue)
            request += "Expect: 100-continue\r\n";
        QVERIFY(client.send(request + "\r\n"));
        std::thread sender;
        // The large body is sent from a thread, since the server may answer and stop reading
        // before it is all sent.
        if (!expectContinue)
            sender = std::thread([&] { client.send(pattern(std::size_t(size))); });
        const std::optional<Reply> reply = client.reply();
        if (sender.joinable())
            sender.join();
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->body, std::string("ignored"));
        QCOMPARE(reply->header("Connection") == "close", !keeps);
        if (keeps) {
            QVERIFY(client.send(get("/echo")));
            QCOMPARE(client.reply().value_or(Reply{}).status, 200);
        } else {
            QVERIFY(client.closedWithin(5000) >= 0);
        }
    }

    void streamedAnswer()
    {
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        const std::size_t size = 5 * 1024 * 1024 + 17;
        // The echo after a 5 MiB + 17 streamed answer parses cleanly only if the stream sent
        // exactly the announced length.
        QVERIFY(client.send(get("/stream/get?n=" + std::to_string(size)) + get("/echo?q=after")));
        const std::optional<Reply> reply = client.reply(60000);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->body.size(), size);
        QVERIFY(reply->body == pattern(size));
        QCOMPARE(client.reply().value_or(Reply{}).body, std::string("GET /echo q=after body="));
    }

    // A client that never completes its request is closed at the deadline, whatever it trickles.
    void requestDeadline_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("trickle");
        QTest::newRow("trickled header lines")
            << QByteArray("GET /echo HTTP/1.1\r\n") << QByteArray("X-Slow: 1\r\n");
        QTest::newRow("declared body never sent")
            << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n") << QByteArray();
        QTest::newRow("trickled body")
            << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n") << QByteArray("x");
        QTest::newRow("silent connection") << QByteArray() << QByteArray();
    }

    void requestDeadline()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, trickle);
        http::ServerOptions options = defaults();
        options.requestDeadline = std::chrono::milliseconds(1500);
        QVERIFY(startServer(options));

        Client client(m_port);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.send(start.toStdString()));
        qint64 closedAt = -1;
        // Each round trickles, then waits up to 200 ms for the close, for at most 60 s in all.
        while (clock.elapsed() < 60000) {
            if (!trickle.isEmpty())
                client.send(trickle.toStdString());
            if (client.closedWithin(200) >= 0) {
                closedAt = clock.elapsed();
                break;
            }
        }
        // 1300 leaves slack under the 1500 ms deadline for timer granularity, while an early close
        // for any other reason would fail.
        QVERIFY2(closedAt >= 1300, QByteArray::number(closedAt).constData());
        // Closed by the deadline, whatever was trickled, and by nothing else.
        QTRY_COMPARE(m_server->counters().requestsTimedOut, std::uint64_t(1));
    }

    // Hundreds of clients trickling their headers hold no worker: a normal request still gets
    // its answer while they are connected.
    void trickleDoesNotStarveWorkers()
    {
        http::ServerOptions options = defaults();
        options.workerThreads = 2;
        // A 30 s deadline keeps the slow clients open for the whole test.
        options.requestDeadline = std::chrono::milliseconds(30000);
        QVERIFY(startServer(options));

        std::vector<std::unique_ptr<Client>> slow;
        for (int i = 0; i < 300; ++i) {
            slow.push_back(std::make_unique<Client>(m_port));
            QVERIFY(slow.back()->connected());
            // An unfinished header line, so none of these requests ever completes.
            QVERIFY(slow.back()->send("POST /echo HTTP/1.1\r\nX-Part: "));
        }
        for (int round = 0; round < 3; ++round) {
            for (auto &client : slow)
                QVERIFY(client->send("a"));
            Client normal(m_port);
            QVERIFY(normal.send(get("/echo?q=through")));
            const std::optional<Reply> reply = normal.reply(5000);
            QVERIFY(reply);
            QCOMPARE(reply->body, std::string("GET /echo q=through body="));
        }
        // Only the 300 slow clients remain once each normal client is destroyed; QTRY waits for
        // the server to count those closes.
        QTRY_COMPARE(m_server->counters().openConnections, std::uint64_t(300));
        for (auto &client : slow)
            QCOMPARE(client->closedWithin(0), qint64(-1)); // all still open
    }

    void connectionCap()
    {
        http::ServerOptions options = defaults();
        options.maxConnections = 3;
        QVERIFY(startServer(options));

        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 3; ++i)
            held.push_back(std::make_unique<Client>(m_port));
        QTRY_COMPARE(m_server->counters().openConnections, std::uint64_t(3));

        // Refused at once, before it sends anything.
        Client refused(m_port);
        // Reads without sending anything, since the refusal comes as soon as it is accepted.
        const std::optional<Reply> reply = refused.reply(2000);
        QVERIFY(reply);
        QCOMPARE(reply->status, 503);
        QCOMPARE(reply->body, std::string(R"({"error":"busy, try later"})"));
        QCOMPARE(reply->header("Connection"), std::string("close"));
        QVERIFY(refused.closedWithin(3000) >= 0);
        QCOMPARE(m_server->counters().refusedBusy, std::uint64_t(1));

        // A held connection is served; once one goes, a new one gets in.
        QVERIFY(held[0]->send(get("/echo")));
        QCOMPARE(held[0]->reply().value_or(Reply{}).status, 200);
        // Destroying the last held client closes its socket and frees a slot.
        held.pop_back();
        QTRY_COMPARE(m_server->counters().openConnections, std::uint64_t(2));
        Client admitted(m_port);
        QVERIFY(admitted.send(get("/echo")));
        QCOMPARE(admitted.reply().value_or(Reply{}).status, 200);
    }

    // Several I/O threads and workers under concurrent keep-alive clients.
    void concurrentClients()
    {
        http::ServerOptions options = defaults();
        options.ioThreads = 3;
        QVERIFY(startServer(options));
        std::atomic<int> good{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([this, c, &good] {
                Client client(m_port);
                for (int i = 0; i < 40; ++i) {
                    // q is unique per client and request, so a misrouted answer would not match.
                    const std::string q = std::to_string(c) + '-' + std::to_string(i);
                    // Even requests are POSTs with q as the body, odd ones are GETs without a
                    // body.
                    if (!client.send(i % 2 ? get("/echo?q=" + q) : post("/echo?q=" + q, q)))
                        return;
                    const std::optional<Reply> reply = client.reply();
                    const std::string body = i % 2 ? "" : q;
                    const std::string method = i % 2 ? "GET" : "POST";
                    if (reply && reply->body == method + " /echo q=" + q + " body=" + body)
                        ++good;
                }
            });
        }
        for (std::thread &t : clients)
            t.join();
        QCOMPARE(good.load(), 8 * 40);
        // Each client thread keeps one connection for all its 40 requests.
        QCOMPARE(m_server->counters().acceptedConnections, std::uint64_t(8));
    }

    void requestsPerConnection()
    {
        http::ServerOptions options = defaults();
        options.maxRequestsPerConnection = 2;
        QVERIFY(startServer(options));
        Client client(m_port);
        QVERIFY(client.send(get("/echo") + get("/echo")));
        // The first answer has no Connection header; the second, the last allowed, carries close.
        QCOMPARE(client.reply().value_or(Reply{}).header("Connection"), std::string());
        QCOMPARE(client.reply().value_or(Reply{}).header("Connection"), std::string("close"));
        QVERIFY(client.closedWithin(3000) >= 0);
    }

    // A complete request beyond the pool's queue gets the Busy refusal at once.
    void queueFull()
    {
        http::ServerOptions options = defaults();
        options.workerThreads = 1;
        // One worker busy on /block and one queue slot leave no room for a third request.
        options.maxQueuedRequests = 1;
        m_handler.reset();
        QVERIFY(startServer(options));
        Client running(m_port);
        QVERIFY(running.send(get("/block")));
        // Waits until the worker is inside /block before queueing the next request.
        QTRY_COMPARE(m_handler.blocked(), 1);
        Client queued(m_port);
        QVERIFY(queued.send(get("/echo?q=queued")));
        // The server has read it, and so queued it before it reads the next connection's.
        QTRY_COMPARE(unreadByServer(m_port, queued.localPort()), qint64(0));

        Client refused(m_port);
        QVERIFY(refused.send(get("/echo")));
        const std::optional<Reply> reply = refused.reply(2000);
        QVERIFY(reply);
        QCOMPARE(reply->status, 503);
        QCOMPARE(reply->body, std::string(R"({"error":"busy, try later"})"));
        QCOMPARE(m_server->counters().refusedBusy, std::uint64_t(1));

        // Once released, the worker finishes /block and then serves the queued request.
        m_handler.release();
        QCOMPARE(running.reply().value_or(Reply{}).body, std::string("unblocked"));
        QCOMPARE(queued.reply().value_or(Reply{}).body, std::string("GET /echo q=queued body="));
    }

    // stop() lets a request being served finish and answer, then closes its connection.
    void stopLetsServedRequestFinish()
    {
        m_handler.reset();
        QVERIFY(startServer(defaults()));
        Client client(m_port);
        QVERIFY(client.send(get("/block")));
        QTRY_COMPARE(m_handler.blocked(), 1);
        // Released once stop() is under way: it closes the listener first.
        std::thread releaser([this] {
            const QDeadlineTimer deadline(20000);
            while (!connectionRefused(m_port) && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_handler.release();
        });
        // stop waits for the served request to finish, so only the releaser thread can let it
        // return.
        m_server->stop();
        releaser.join();
        const std::optional<Reply> reply = client.reply(1000);
        QVERIFY(reply);
        QCOMPARE(reply->body, std::string("unblocked"));
        QCOMPARE(reply->header("Connection"), std::string("close"));
        QVERIFY(client.closedWithin(1000) >= 0);
    }

    void tlsRoundTrip()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("Qt has no TLS backend here");
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QVERIFY(makeCertificate(cert, key));
        QVERIFY(startServer(defaults(), http::TlsFiles{cert.toStdString(), key.toStdString()}));

        QSslSocket socket;
        // The certificate is self-signed, so peer verification is off.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        for (const char *q : {"one", "two"}) {
            socket.write(QByteArray::fromStdString(post(std::string("/echo?q=") + q, "tls")));
            QByteArray answer;
            const QByteArray expected = "POST /echo q=" + QByteArray(q) + " body=tls";
            // The answer can arrive in several TLS records, so reading goes on until the expected
            // body ends it.
            while (!answer.endsWith(expected) && socket.waitForReadyRead(10000))
                answer += socket.readAll();
            QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
            QVERIFY2(answer.endsWith(expected), answer.constData());
        }
    }

    void tlsBadFiles_data()
    {
        QTest::addColumn<QByteArray>("certText");
        QTest::addColumn<bool>("otherKey");
        // "-" means delete the certificate file; an empty text keeps the one just made.
        QTest::newRow("not a certificate") << QByteArray("garbage\n") << false;
        QTest::newRow("key of another certificate") << QByteArray() << true;
        QTest::newRow("missing file") << QByteArray("-") << false;
    }

    void tlsBadFiles()
    {
        QFETCH(QByteArray, certText);
        QFETCH(bool, otherKey);
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        const QString otherCert = dir.filePath(QStringLiteral("other.pem"));
        const QString otherKeyFile = dir.filePath(QStringLiteral("otherkey.pem"));
        QVERIFY(makeCertificate(cert, key));
        if (otherKey)
            QVERIFY(makeCertificate(otherCert, otherKeyFile));
        if (certText == "-") {
            QFile::remove(cert);
        } else if (!certText.isEmpty()) {
            QFile file(cert);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(certText);
        }

        http::Server server(m_handler, defaults());
        std::string error;
        const http::TlsFiles files{cert.toStdString(),
                                   (otherKey ? otherKeyFile : key).toStdString()};
        // listen fails before any socket is used, and the error names both files.
        QVERIFY(!server.listen("127.0.0.1", 0, files, &error));
        const std::string prefix = "cannot use the TLS certificate " + files.certificateFile +
                                   " with the key " + files.keyFile;
        QVERIFY2(error.starts_with(prefix), error.c_str());
    }

    void listenError()
    {
        http::Server first(m_handler, defaults());
        std::string error;
        const std::optional<std::uint16_t> port = first.listen("127.0.0.1", 0, {}, &error);
        QVERIFY(port);
        http::Server second(m_handler, defaults());
        // Listening again on the port the first server holds fails with the system's message.
        QVERIFY(!second.listen("127.0.0.1", *port, {}, &error));
        QCOMPARE(QByteArray::fromStdString(error),
                 "cannot listen on 127.0.0.1:" + QByteArray::number(*port) +
                     ": Address already in use");
    }

    void stopWithIdleConnections()
    {
        // A deadline far beyond the test: whatever closes the connections, it is not that.
        http::ServerOptions options = defaults();
        options.requestDeadline = std::chrono::milliseconds(120000);
        QVERIFY(startServer(options));
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<Client>(m_port));
            // Odd clients send half a request, even ones nothing at all.
            if (i % 2)
                QVERIFY(idle.back()->send("GET /echo HTTP/1.1\r\n")); // half a request
        }
        Client served(m_port);
        QVERIFY(served.send(get("/echo")));
        QVERIFY(served.reply());
        // 20 idle clients plus the served one.
        QTRY_COMPARE(m_server->counters().openConnections, std::uint64_t(21));

        m_server->stop();
        // stop() closed them itself; it did not wait for them to pass their deadline.
        QCOMPARE(m_server->counters().requestsTimedOut, std::uint64_t(0));
        for (auto &client : idle)
            QVERIFY(client->closedWithin(1000) >= 0);
        QVERIFY(served.closedWithin(1000) >= 0);
        m_server->stop(); // twice is harmless
        Client late(m_port);
        // After stop nothing listens: either the connect fails or the connection closes at once.
        QVERIFY(!late.connected() || late.closedWithin(1000) >= 0);
    }
};

// Runs TestHttp under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
