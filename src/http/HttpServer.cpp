// The event-driven HTTP/1.1 server: connections on a few Asio I/O threads, complete requests on a
// bounded worker pool.
//
// Each connection runs on its own strand. Reading a request (TLS handshake, headers and, in
// buffered mode, the body) happens on the I/O threads under one absolute deadline, so a slow or
// idle client holds only a socket and a timer. A complete request goes to the worker pool; a
// streamed body is read, and a streamed answer written, from the worker by posting one I/O
// operation at a time to the connection's strand and waiting for it. Every such operation runs
// under the transfer timeout, and stop() keeps the I/O threads running until the workers are
// gone, so a worker's wait always ends.

#include "http/HttpServer.h"
#include "http/HttpMessage.h"
#include "http/WorkerPool.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// What is left of a streamed body after the handler is read and dropped up to this much.
constexpr std::size_t drainLimit = 64 * 1024;
// Largest piece of an answer written, or of a body read, in one I/O operation without a pacer.
constexpr std::size_t largePiece = 256 * 1024;
// Room for one read of a streamed body.
constexpr std::size_t streamReadBytes = 64 * 1024;
// Workers get this long to finish what they serve when the server stops.
constexpr auto stopGrace = std::chrono::seconds(3);
// The I/O threads get this long to finish closing connections when the server stops.
constexpr auto ioGrace = std::chrono::seconds(2);
// After an answer that closes the connection, what the client still sends is read and dropped
// for this long, so that closing does not reset the connection before the answer is read.
constexpr auto lingerTime = std::chrono::seconds(1);

bool isHttpError(const ErrorCode &ec)
{
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// One I/O operation a worker waits for.
struct Completion
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::size_t bytes = 0;

    void set(bool success, std::size_t count)
    {
        std::lock_guard lock(mutex);
        ok = success;
        bytes = count;
        done = true;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

class ConnectionBase
{
public:
    virtual ~ConnectionBase() = default;
    // Both post to the connection's strand; callable from any thread.
    virtual void closeIfIdle() = 0; // closes unless a worker serves a request of it
    virtual void closeAll() = 0;
};

struct Listener
{
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retry;
    std::shared_ptr<ssl::context> tls;
};

} // namespace

// Everything the server owns; Server::Impl is this. Members are destroyed in reverse order:
// connections (owned by pending I/O handlers) go with the io_context, before the counters and
// the registry they use.
class Engine
{
public:
    Engine(Handler &userHandler, ServerOptions userOptions)
        : handler(userHandler)
        , options(std::move(userOptions))
        , ioc(static_cast<int>(std::max<std::size_t>(1, options.ioThreads)))
    {
        ServerOptions &o = options;
        o.ioThreads = std::max<std::size_t>(1, o.ioThreads);
        o.workerThreads = std::max<std::size_t>(1, o.workerThreads);
        o.maxQueuedRequests = std::max<std::size_t>(1, o.maxQueuedRequests);
        o.maxConnections = std::max<std::size_t>(1, o.maxConnections);
        o.maxRequestsPerConnection = std::max<std::size_t>(1, o.maxRequestsPerConnection);
        o.pacePieceBytes = std::max<std::size_t>(1, o.pacePieceBytes);
        o.maxHeaderBytes = std::clamp<std::size_t>(o.maxHeaderBytes, 64,
                                                   std::numeric_limits<std::uint32_t>::max());
    }

    std::size_t pieceBytes() const { return options.pace ? options.pacePieceBytes : largePiece; }

    void registerConnection(std::uint64_t id, std::weak_ptr<ConnectionBase> connection)
    {
        std::lock_guard lock(registryMutex);
        registry.emplace(id, std::move(connection));
    }
    void unregisterConnection(std::uint64_t id)
    {
        std::lock_guard lock(registryMutex);
        registry.erase(id);
    }
    std::vector<std::shared_ptr<ConnectionBase>> liveConnections()
    {
        std::vector<std::shared_ptr<ConnectionBase>> out;
        std::lock_guard lock(registryMutex);
        for (auto &[id, weak] : registry) {
            if (auto strong = weak.lock())
                out.push_back(std::move(strong));
        }
        return out;
    }

    void accept(Listener &listener);
    void onAccepted(Listener &listener, tcp::socket socket);

    Handler &handler;
    ServerOptions options;

    std::atomic<std::uint64_t> openConnections{0};
    std::atomic<std::uint64_t> acceptedConnections{0};
    std::atomic<std::uint64_t> refusedBusy{0};
    std::atomic<std::uint64_t> requestsTimedOut{0};
    std::atomic<std::uint64_t> requestsServed{0};
    std::atomic<std::uint64_t> nextConnectionId{1};
    std::atomic<std::int64_t> busyConnections{0};
    std::atomic<bool> stopping{false};

    std::mutex registryMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionBase>> registry;

    std::mutex ioExitMutex;
    std::condition_variable ioExited;
    std::size_t ioRunning = 0;

    std::mutex lifecycle;
    bool started = false;
    bool stopped = false;

    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    std::vector<std::unique_ptr<Listener>> listeners;
    WorkerPool pool;
    std::vector<std::thread> ioThreads;
};

class Server::Impl : public Engine
{
public:
    using Engine::Engine;
};

namespace {

template <class Stream>
class Connection final : public ConnectionBase,
                         public std::enable_shared_from_this<Connection<Stream>>
{
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
    using Parser = bhttp::request_parser<bhttp::buffer_body>;

public:
    Connection(Engine &engine, tcp::socket socket, const std::shared_ptr<ssl::context> &tls,
               bool admitted)
        : m_engine(engine)
        , m_id(engine.nextConnectionId.fetch_add(1))
        , m_tls(tls)
        , m_stream(makeStream(std::move(socket), tls))
        , m_admitted(admitted)
    {
        ErrorCode ec;
        const tcp::endpoint peer = this->tcp().socket().remote_endpoint(ec);
        if (!ec)
            m_remote = peer.address().to_string();
    }

    ~Connection() override
    {
        m_engine.unregisterConnection(m_id);
        if (m_admitted)
            m_engine.openConnections.fetch_sub(1);
        if (m_working)
            m_engine.busyConnections.fetch_sub(1);
    }

    std::uint64_t id() const { return m_id; }
    auto executor() { return m_stream.get_executor(); }

    // On the strand.
    void start()
    {
        m_deadline = Clock::now() + m_engine.options.requestDeadline;
        if constexpr (isTls) {
            tcp().expires_at(m_deadline);
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](const ErrorCode &ec) {
                                         if (ec) {
                                             if (self->timedOut(ec))
                                                 self->m_engine.requestsTimedOut.fetch_add(1);
                                             self->closeNow();
                                             return;
                                         }
                                         self->afterHandshake();
                                     });
        } else {
            afterHandshake();
        }
    }

    void closeIfIdle() override
    {
        asio::post(m_stream.get_executor(), [self = this->shared_from_this()] {
            if (!self->m_working)
                self->closeNow();
        });
    }

    void closeAll() override
    {
        asio::post(m_stream.get_executor(),
                   [self = this->shared_from_this()] { self->closeNow(); });
    }

private:
    // The streamed body as the handler reads it on its worker.
    class Source final : public BodySource
    {
    public:
        explicit Source(Connection &connection)
            : m_connection(connection)
        {
        }
        std::optional<std::size_t> read(char *data, std::size_t size) override
        {
            return m_connection.readFromWorker(data, size);
        }
        bool finished() const override { return m_connection.m_bodyDone; }

    private:
        Connection &m_connection;
    };

    // The streamed answer as the handler's stream function writes it on its worker.
    class Sink final : public BodySink
    {
    public:
        Sink(Connection &connection, std::uint64_t length)
            : m_connection(connection)
            , m_left(length)
        {
        }
        bool write(const char *data, std::size_t size) override
        {
            if (m_failed)
                return false;
            if (size > m_left) {
                m_failed = true;
                return false;
            }
            while (size > 0) {
                const std::size_t piece = std::min(size, m_connection.m_engine.pieceBytes());
                if (m_connection.m_engine.options.pace)
                    m_connection.m_engine.options.pace(m_connection.m_id, piece);
                if (!m_connection.writeFromWorker(data, piece)) {
                    m_failed = true;
                    return false;
                }
                data += piece;
                size -= piece;
                m_left -= piece;
            }
            return true;
        }
        bool complete() const { return !m_failed && m_left == 0; }

    private:
        Connection &m_connection;
        std::uint64_t m_left;
        bool m_failed = false;
    };

    static Stream makeStream(tcp::socket socket, const std::shared_ptr<ssl::context> &tls)
    {
        if constexpr (isTls)
            return Stream(std::move(socket), *tls);
        else
            return Stream(std::move(socket));
    }

    beast::tcp_stream &tcp() { return beast::get_lowest_layer(m_stream); }

    // Working: a request of this connection is with a worker, or its answer is being written.
    void setWorking(bool working)
    {
        if (working == m_working)
            return;
        m_working = working;
        if (working)
            m_engine.busyConnections.fetch_add(1);
        else
            m_engine.busyConnections.fetch_sub(1);
    }

    bool timedOut(const ErrorCode &ec) const
    {
        return ec == beast::error::timeout || Clock::now() >= m_deadline;
    }

    // What has arrived and is not parsed yet.
    std::string_view unparsed() const
    {
        const auto data = m_buffer.data();
        return {static_cast<const char *>(data.data()), data.size()};
    }

    void afterHandshake()
    {
        if (!m_admitted) {
            refuse(nullptr, Refusal::Busy, 503);
            return;
        }
        readHeader();
    }

    void beginRequest()
    {
        m_deadline = Clock::now() + m_engine.options.requestDeadline;
        readHeader();
    }

    void readHeader()
    {
        setWorking(false);
        if (m_engine.stopping.load()) {
            closeNow();
            return;
        }
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_engine.options.maxHeaderBytes));
        m_parser->body_limit(boost::none);
        tcp().expires_at(m_deadline);
        bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                                 [self = this->shared_from_this()](
                                     const ErrorCode &ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const ErrorCode &ec)
    {
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                refuse(nullptr, Refusal::TooLarge, 413);
            } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
                closeNow();
            } else if (timedOut(ec)) {
                // A keep-alive connection that simply stays silent is not a timed-out request.
                if (m_served == 0 || m_buffer.size() > 0)
                    m_engine.requestsTimedOut.fetch_add(1);
                closeNow();
            } else if (ec == bhttp::error::bad_version && namesOtherVersion(unparsed())) {
                refuse(nullptr, Refusal::Unsupported, 505);
            } else if (isHttpError(ec)) {
                refuse(nullptr, Refusal::Malformed, 400);
            } else {
                closeNow();
            }
            return;
        }

        const auto &message = m_parser->get();
        m_request = Request{};
        m_request.method = std::string(message.method_string());
        m_request.target = std::string(message.target());
        for (const auto &field : message)
            m_request.headers.push_back(
                {std::string(field.name_string()), std::string(field.value())});
        m_request.remoteAddress = m_remote;
        m_request.chunked = m_parser->chunked();
        if (!m_request.chunked)
            m_request.contentLength = m_parser->content_length().value_or(0);
        m_http10 = message.version() == 10;
        m_clientKeepAlive = message.keep_alive();
        m_head = message.method() == bhttp::verb::head;
        m_bodyDone = m_parser->is_done();
        m_bodyRead = 0;

        if (!readTarget(message.target(), message.method() == bhttp::verb::options, m_request)) {
            refuse(nullptr, Refusal::Malformed, 400);
            return;
        }
        if (message.version() != 10 && message.version() != 11) {
            refuse(&m_request, Refusal::Unsupported, 505);
            return;
        }
        if (message.method() == bhttp::verb::unknown || message.method() == bhttp::verb::connect) {
            refuse(&m_request, Refusal::Unsupported, 501);
            return;
        }

        m_continuePending = !m_bodyDone && message.version() == 11 &&
                            sameIgnoringCase(message[bhttp::field::expect], "100-continue");
        try {
            m_mode = m_engine.handler.bodyMode(m_request);
        } catch (...) {
            m_mode = BodyMode::Buffered;
        }

        if (m_mode == BodyMode::Streamed || m_bodyDone) {
            dispatch();
            return;
        }
        if (m_request.contentLength.value_or(0) > m_engine.options.maxBufferedBody) {
            refuse(&m_request, Refusal::TooLarge, 413);
            return;
        }
        if (m_continuePending) {
            m_continuePending = false;
            m_out = "HTTP/1.1 100 Continue\r\n\r\n";
            tcp().expires_at(m_deadline);
            asio::async_write(m_stream, asio::buffer(m_out),
                              [self = this->shared_from_this()](const ErrorCode &e, std::size_t) {
                                  if (e) {
                                      self->closeNow();
                                      return;
                                  }
                                  self->readBufferedBody();
                              });
            return;
        }
        readBufferedBody();
    }

    void readBufferedBody()
    {
        std::string &body = m_request.body;
        const std::size_t have = body.size();
        const std::size_t limit = m_engine.options.maxBufferedBody;
        std::size_t room = m_request.contentLength ? *m_request.contentLength - have
                                                   : limit + 1 - std::min(have, limit);
        room = std::clamp<std::size_t>(room, 1, largePiece);
        body.resize(have + room);
        auto &buffer = m_parser->get().body();
        buffer.data = body.data() + have;
        buffer.size = room;
        buffer.more = true;
        tcp().expires_at(m_deadline);
        bhttp::async_read_some(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this(), have, room](ErrorCode ec, std::size_t) {
                auto &bodyBuffer = self->m_parser->get().body();
                const std::size_t got = room - bodyBuffer.size;
                bodyBuffer.data = nullptr;
                bodyBuffer.size = 0;
                self->m_request.body.resize(have + got);
                if (ec == bhttp::error::need_buffer)
                    ec = {};
                if (ec) {
                    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
                        self->closeNow();
                    } else if (self->timedOut(ec)) {
                        self->m_engine.requestsTimedOut.fetch_add(1);
                        self->closeNow();
                    } else if (isHttpError(ec)) {
                        self->refuse(nullptr, Refusal::Malformed, 400);
                    } else {
                        self->closeNow();
                    }
                    return;
                }
                if (self->m_request.body.size() > self->m_engine.options.maxBufferedBody) {
                    self->refuse(&self->m_request, Refusal::TooLarge, 413);
                    return;
                }
                if (self->m_parser->is_done()) {
                    self->m_bodyDone = true;
                    self->dispatch();
                    return;
                }
                self->readBufferedBody();
            });
    }

    void dispatch()
    {
        setWorking(true);
        tcp().expires_never();
        if (!m_engine.pool.submit([self = this->shared_from_this()] { self->work(); })) {
            setWorking(false);
            m_engine.refusedBusy.fetch_add(1);
            refuse(&m_request, Refusal::Busy, 503);
        }
    }

    // On a worker. The strand runs nothing of this connection but what the worker posts and
    // waits for, and closing, which touches the socket only.
    void work()
    {
        m_engine.requestsServed.fetch_add(1);
        Response response;
        Source source(*this);
        try {
            m_engine.handler.serve(m_request, m_mode == BodyMode::Streamed ? &source : nullptr,
                                   response);
            if (response.stream && !response.streamLength)
                throw std::logic_error("streamed answer without a length");
        } catch (...) {
            response = Response{};
            response.status = 500;
            response.setHeader("Content-Type", "application/json");
            response.body = "{\"error\":\"internal error\"}";
        }
        if (response.drop) {
            closeAll();
            return;
        }

        bool keepAlive = m_clientKeepAlive && !response.close && !m_engine.stopping.load() &&
                         m_served + 1 < m_engine.options.maxRequestsPerConnection;
        bool drain = false;
        if (!m_bodyDone) {
            const bool small =
                m_request.chunked || *m_request.contentLength - m_bodyRead <= drainLimit;
            if (m_continuePending || !small)
                keepAlive = false;
            else
                drain = true;
        }

        const bool streamed = static_cast<bool>(response.stream);
        const bool withBody = answersWithBody(response.status);
        const std::uint64_t length =
            !withBody ? 0 : (streamed ? *response.streamLength : response.body.size());
        std::string wire = headerBlock(response, length, keepAlive, m_http10);

        if (!streamed || m_head || !withBody) {
            if (!m_head && withBody)
                wire += response.body;
            asio::post(m_stream.get_executor(), [self = this->shared_from_this(),
                                                 wire = std::move(wire), keepAlive,
                                                 drain]() mutable {
                self->writeAll(std::move(wire),
                               [self, keepAlive, drain] { self->afterAnswer(keepAlive, drain); });
            });
            return;
        }

        if (!writeFromWorker(wire.data(), wire.size())) {
            closeAll();
            return;
        }
        Sink sink(*this, length);
        bool ok = false;
        try {
            ok = response.stream(sink);
        } catch (...) {
            ok = false;
        }
        if (!ok || !sink.complete()) {
            closeAll();
            return;
        }
        asio::post(m_stream.get_executor(), [self = this->shared_from_this(), keepAlive, drain] {
            self->afterAnswer(keepAlive, drain);
        });
    }

    // On a worker: one piece of the streamed body, straight into data.
    std::optional<std::size_t> readFromWorker(char *data, std::size_t size)
    {
        if (m_bodyFailed)
            return std::nullopt;
        if (m_bodyDone || size == 0)
            return 0;
        const std::size_t piece = std::min(size, m_engine.pieceBytes());
        auto completion = std::make_shared<Completion>();
        asio::post(m_stream.get_executor(),
                   [self = this->shared_from_this(), data, piece, completion] {
                       self->readPiece(data, piece, completion);
                   });
        completion->wait();
        if (!completion->ok) {
            m_bodyFailed = true;
            return std::nullopt;
        }
        // Shaping is charged for what arrived: a read may bring less than the piece asked for.
        if (m_engine.options.pace && completion->bytes > 0)
            m_engine.options.pace(m_id, completion->bytes);
        return completion->bytes;
    }

    // On the strand, for a worker.
    void readPiece(char *data, std::size_t size, const std::shared_ptr<Completion> &completion)
    {
        if (m_closed) {
            completion->set(false, 0);
            return;
        }
        // Beast sizes each read by the buffer's capacity: without room a large body arrives
        // 512 bytes at a time. Only connections that stream a body get the larger buffer.
        if (m_buffer.capacity() < streamReadBytes)
            m_buffer.reserve(streamReadBytes);
        if (!m_continuePending) {
            readPieceBody(data, size, completion);
            return;
        }
        m_continuePending = false;
        m_out = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp().expires_after(m_engine.options.transferTimeout);
        asio::async_write(m_stream, asio::buffer(m_out),
                          [self = this->shared_from_this(), data, size,
                           completion](const ErrorCode &ec, std::size_t) {
                              if (ec) {
                                  self->closeNow();
                                  completion->set(false, 0);
                                  return;
                              }
                              self->readPieceBody(data, size, completion);
                          });
    }

    // On the strand: reads some of the body straight into data under the transfer timeout, then
    // done(ok, bytes) on the strand. A failed read closes the connection.
    template <typename Done>
    void readSomeBody(char *data, std::size_t size, Done done)
    {
        auto &buffer = m_parser->get().body();
        buffer.data = data;
        buffer.size = size;
        buffer.more = true;
        tcp().expires_after(m_engine.options.transferTimeout);
        bhttp::async_read_some(m_stream, m_buffer, *m_parser,
                               [self = this->shared_from_this(), size,
                                done = std::move(done)](ErrorCode ec, std::size_t) mutable {
                                   auto &bodyBuffer = self->m_parser->get().body();
                                   const std::size_t got = size - bodyBuffer.size;
                                   bodyBuffer.data = nullptr;
                                   bodyBuffer.size = 0;
                                   if (ec == bhttp::error::need_buffer)
                                       ec = {};
                                   if (ec) {
                                       self->closeNow();
                                       done(false, 0);
                                       return;
                                   }
                                   done(true, got);
                               });
    }

    void readPieceBody(char *data, std::size_t size, const std::shared_ptr<Completion> &completion)
    {
        readSomeBody(
            data, size,
            [self = this->shared_from_this(), data, size, completion](bool ok, std::size_t got) {
                if (!ok) {
                    completion->set(false, 0);
                    return;
                }
                self->m_bodyRead += got;
                self->m_bodyDone = self->m_parser->is_done();
                if (got == 0 && !self->m_bodyDone) {
                    self->readPieceBody(data, size, completion);
                    return;
                }
                completion->set(true, got);
            });
    }

    // On a worker: writes data, waiting at most the transfer timeout.
    bool writeFromWorker(const char *data, std::size_t size)
    {
        auto completion = std::make_shared<Completion>();
        asio::post(m_stream.get_executor(),
                   [self = this->shared_from_this(), data, size, completion] {
                       if (self->m_closed) {
                           completion->set(false, 0);
                           return;
                       }
                       self->tcp().expires_after(self->m_engine.options.transferTimeout);
                       asio::async_write(self->m_stream, asio::buffer(data, size),
                                         [self, completion](const ErrorCode &ec, std::size_t n) {
                                             if (ec)
                                                 self->closeNow();
                                             completion->set(!ec, n);
                                         });
                   });
        completion->wait();
        return completion->ok;
    }

    // On the strand: writes the whole of wire piece by piece, each under the transfer timeout,
    // then calls done; closes the connection on failure.
    template <class Done>
    void writeAll(std::string wire, Done done)
    {
        m_out = std::move(wire);
        writeFrom(0, std::move(done));
    }

    template <class Done>
    void writeFrom(std::size_t offset, Done done)
    {
        if (offset >= m_out.size()) {
            done();
            return;
        }
        const std::size_t piece = std::min(largePiece, m_out.size() - offset);
        tcp().expires_after(m_engine.options.transferTimeout);
        asio::async_write(m_stream, asio::buffer(m_out.data() + offset, piece),
                          [self = this->shared_from_this(), offset,
                           done = std::move(done)](const ErrorCode &ec, std::size_t n) mutable {
                              if (ec) {
                                  self->closeNow();
                                  return;
                              }
                              self->writeFrom(offset + n, std::move(done));
                          });
    }

    void afterAnswer(bool keepAlive, bool drain)
    {
        ++m_served;
        setWorking(false);
        if (m_closed)
            return;
        if (!keepAlive || m_engine.stopping.load()) {
            closeGracefully();
            return;
        }
        if (drain) {
            drainBody(0);
            return;
        }
        beginRequest();
    }

    // What the handler left of a streamed body, read and dropped while it is small and quick.
    void drainBody(std::size_t dropped)
    {
        if (m_parser->is_done()) {
            beginRequest();
            return;
        }
        if (dropped > drainLimit) {
            closeGracefully();
            return;
        }
        m_scratch.resize(16 * 1024);
        readSomeBody(m_scratch.data(), m_scratch.size(),
                     [self = this->shared_from_this(), dropped](bool ok, std::size_t got) {
                         if (ok)
                             self->drainBody(dropped + got);
                     });
    }

    // On the strand: the layer's own answer, then close.
    void refuse(const Request *request, Refusal refusal, int status)
    {
        Response response;
        response.status = status;
        try {
            m_engine.handler.refuse(request, refusal, response);
        } catch (...) {
            response.body.clear();
        }
        const bool withBody = answersWithBody(response.status);
        const bool head = request && m_head;
        std::string wire =
            headerBlock(response, withBody ? response.body.size() : 0, false, request && m_http10);
        if (withBody && !head)
            wire += response.body;
        setWorking(true);
        writeAll(std::move(wire), [self = this->shared_from_this()] {
            self->setWorking(false);
            self->closeGracefully();
        });
    }

    void closeGracefully()
    {
        if (m_closed)
            return;
        if constexpr (isTls) {
            tcp().expires_after(lingerTime);
            m_stream.async_shutdown(
                [self = this->shared_from_this()](const ErrorCode &) { self->closeNow(); });
        } else {
            ErrorCode ec;
            tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
            if (ec) {
                closeNow();
                return;
            }
            tcp().expires_after(lingerTime);
            linger();
        }
    }

    void linger()
    {
        m_scratch.resize(16 * 1024);
        tcp().async_read_some(asio::buffer(m_scratch),
                              [self = this->shared_from_this()](const ErrorCode &ec, std::size_t) {
                                  if (ec) {
                                      self->closeNow();
                                      return;
                                  }
                                  self->linger();
                              });
    }

    void closeNow()
    {
        if (m_closed)
            return;
        m_closed = true;
        ErrorCode ec;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
    }

    Engine &m_engine;
    const std::uint64_t m_id;
    std::shared_ptr<ssl::context> m_tls; // outlives the stream
    Stream m_stream;
    const bool m_admitted;
    std::string m_remote;
    beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    Clock::time_point m_deadline;
    std::string m_out;
    std::vector<char> m_scratch;

    Request m_request;
    BodyMode m_mode = BodyMode::Buffered;
    bool m_http10 = false;
    bool m_clientKeepAlive = false;
    bool m_head = false;
    bool m_continuePending = false;
    bool m_bodyDone = false;
    bool m_bodyFailed = false;
    std::uint64_t m_bodyRead = 0;
    std::size_t m_served = 0;
    bool m_working = false;
    bool m_closed = false;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

template <class C>
void launch(Engine &engine, tcp::socket socket, const std::shared_ptr<ssl::context> &tls,
            bool admitted)
{
    auto connection = std::make_shared<C>(engine, std::move(socket), tls, admitted);
    engine.registerConnection(connection->id(), connection);
    C *raw = connection.get();
    asio::post(raw->executor(), [connection = std::move(connection)] { connection->start(); });
}

} // namespace

void Engine::accept(Listener &listener)
{
    listener.acceptor->async_accept(
        asio::make_strand(ioc), [this, &listener](const ErrorCode &ec, tcp::socket socket) {
            if (stopping.load() || ec == asio::error::operation_aborted)
                return;
            if (ec) {
                // Out of descriptors or a connection gone before accept: try again shortly.
                listener.retry->expires_after(std::chrono::milliseconds(50));
                listener.retry->async_wait([this, &listener](const ErrorCode &e) {
                    if (!e && !stopping.load())
                        accept(listener);
                });
                return;
            }
            onAccepted(listener, std::move(socket));
            accept(listener);
        });
}

void Engine::onAccepted(Listener &listener, tcp::socket socket)
{
    acceptedConnections.fetch_add(1);
    ErrorCode ec;
    socket.set_option(tcp::no_delay(true), ec);
    bool admitted = true;
    if (openConnections.fetch_add(1) >= options.maxConnections) {
        openConnections.fetch_sub(1);
        refusedBusy.fetch_add(1);
        admitted = false;
    }
    if (listener.tls)
        launch<TlsConnection>(*this, std::move(socket), listener.tls, admitted);
    else
        launch<PlainConnection>(*this, std::move(socket), nullptr, admitted);
}

Server::Server(Handler &handler, ServerOptions options)
    : m_impl(std::make_unique<Impl>(handler, std::move(options)))
{
}

Server::~Server()
{
    stop();
}

std::optional<std::uint16_t> Server::listen(const std::string &host, std::uint16_t port,
                                            const std::optional<TlsFiles> &tls, std::string *error)
{
    Engine &e = *m_impl;
    auto fail = [error](std::string text) -> std::optional<std::uint16_t> {
        if (error)
            *error = std::move(text);
        return std::nullopt;
    };

    auto listener = std::make_unique<Listener>();
    if (tls) {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        ErrorCode ec;
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                             ec);
        if (!ec)
            context->use_certificate_chain_file(tls->certificateFile, ec);
        if (!ec)
            context->use_private_key_file(tls->keyFile, ssl::context::pem, ec);
        std::string reason = ec ? ec.message() : std::string();
        if (!ec && SSL_CTX_check_private_key(context->native_handle()) != 1)
            reason = "the key does not match the certificate";
        if (!reason.empty())
            return fail("cannot use the TLS certificate " + tls->certificateFile +
                        " with the key " + tls->keyFile + ": " + reason);
        listener->tls = std::move(context);
    }

    const std::string where = host + ':' + std::to_string(port);
    ErrorCode ec;
    tcp::endpoint endpoint;
    const asio::ip::address address =
        asio::ip::make_address(host.empty() ? std::string("0.0.0.0") : host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, port);
    } else {
        tcp::resolver resolver(e.ioc);
        const auto results =
            resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
        if (ec || results.empty())
            return fail("cannot listen on " + where + ": " +
                        (ec ? ec.message() : std::string("no such address")));
        endpoint = results.begin()->endpoint();
    }

    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(e.ioc));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("cannot listen on " + where + ": " + ec.message());
    const std::uint16_t bound = acceptor->local_endpoint(ec).port();
    if (ec)
        return fail("cannot listen on " + where + ": " + ec.message());

    listener->retry = std::make_unique<asio::steady_timer>(acceptor->get_executor());
    listener->acceptor = std::move(acceptor);
    std::lock_guard lock(e.lifecycle);
    e.listeners.push_back(std::move(listener));
    if (e.started)
        e.accept(*e.listeners.back());
    return bound;
}

void Server::start()
{
    Engine &e = *m_impl;
    std::lock_guard lock(e.lifecycle);
    if (e.started || e.stopped)
        return;
    e.started = true;
    e.workGuard.emplace(e.ioc.get_executor());
    e.pool.start(e.options.workerThreads, e.options.maxQueuedRequests);
    for (auto &listener : e.listeners)
        e.accept(*listener);
    e.ioRunning = e.options.ioThreads;
    for (std::size_t i = 0; i < e.options.ioThreads; ++i) {
        e.ioThreads.emplace_back([&e] {
            for (;;) {
                try {
                    e.ioc.run();
                    break;
                } catch (...) {
                    // A handler that throws loses its connection, not the server.
                }
            }
            std::lock_guard exitLock(e.ioExitMutex);
            --e.ioRunning;
            e.ioExited.notify_all();
        });
    }
}

void Server::stop()
{
    Engine &e = *m_impl;
    std::lock_guard lock(e.lifecycle);
    if (e.stopped)
        return;
    e.stopped = true;
    e.stopping.store(true);

    // Stop accepting.
    for (auto &listener : e.listeners) {
        Listener *l = listener.get();
        auto closeListener = [l] {
            ErrorCode ec;
            l->acceptor->close(ec);
            l->retry->cancel();
        };
        if (e.started) {
            auto done = std::make_shared<Completion>();
            asio::post(l->acceptor->get_executor(), [closeListener, done] {
                closeListener();
                done->set(true, 0);
            });
            done->wait();
        } else {
            closeListener();
        }
    }
    if (!e.started)
        return;

    // Close the connections no worker serves, let the workers finish, then close the rest.
    for (auto &connection : e.liveConnections())
        connection->closeIfIdle();
    const Clock::time_point graceEnd = Clock::now() + stopGrace;
    e.pool.drain(graceEnd);
    while (e.busyConnections.load() > 0 && Clock::now() < graceEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto &connection : e.liveConnections())
        connection->closeAll();
    e.pool.join();
    for (auto &connection : e.liveConnections())
        connection->closeAll();

    e.workGuard.reset();
    {
        std::unique_lock exitLock(e.ioExitMutex);
        e.ioExited.wait_for(exitLock, ioGrace, [&e] { return e.ioRunning == 0; });
    }
    e.ioc.stop();
    for (std::thread &t : e.ioThreads)
        t.join();
    e.ioThreads.clear();
}

ServerCounters Server::counters() const
{
    const Engine &e = *m_impl;
    ServerCounters c;
    c.openConnections = e.openConnections.load();
    c.acceptedConnections = e.acceptedConnections.load();
    c.refusedBusy = e.refusedBusy.load();
    c.requestsTimedOut = e.requestsTimedOut.load();
    c.requestsServed = e.requestsServed.load();
    return c;
}

} // namespace http
