#pragma once

// The event-driven HTTP/1.1 server shared by plumex-server and plumex-devbucket.
//
// Connections live on a few I/O threads (Boost.Asio/Beast); an idle or slow connection costs a
// socket and a timer, never a worker. A request reaches the handler on a worker of a bounded pool
// only once its headers are complete, and in buffered mode once its body is complete too, all
// within one overall deadline. Beyond the connection cap a client gets an immediate 503.
// Plain std types only: the layer knows nothing of Qt or of the programs that use it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header
{
    std::string name;
    std::string value;
};

// One request as it arrived.
struct Request
{
    std::string method; // "GET", "POST", … as sent
    std::string target; // path and query, as sent
    std::string path;   // the target's path, percent-decoded ("+" stays "+")
    std::string query;  // the raw text after "?", empty when none
    std::vector<Header> headers;
    std::string remoteAddress; // "127.0.0.1"
    // The declared body length; none for a chunked body. 0 for a request without a body.
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    // The whole body, in buffered mode only.
    std::string body;

    // The first header of that name (case-insensitive); empty when absent.
    std::string_view header(std::string_view name) const;
    // The percent-decoded value of the first query parameter of that name ("+" is a space).
    std::optional<std::string> queryValue(std::string_view name) const;
    bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }
};

// The body of a streamed request, read by the handler on its worker. Each read waits at most
// the transfer timeout for data.
class BodySource
{
public:
    virtual ~BodySource() = default;
    // Up to size bytes of the body (chunked framing removed); 0 once the body has ended; none
    // when the connection failed or stalled past the transfer timeout.
    virtual std::optional<std::size_t> read(char *data, std::size_t size) = 0;
    // True once the whole body has been read.
    virtual bool finished() const = 0;
};

// The body of a streamed answer, written by the handler's stream function on the worker.
class BodySink
{
public:
    virtual ~BodySink() = default;
    // False when the connection failed or stalled past the transfer timeout: stop writing.
    virtual bool write(const char *data, std::size_t size) = 0;
};

struct Response
{
    int status = 200;
    // The status line's reason phrase; empty gives the standard one, or "Unknown" for a code
    // HTTP does not name (Qiniu's own codes such as 579 or 701 come with theirs here).
    std::string reason;
    std::vector<Header> headers; // Content-Length, Connection and Date are the layer's
    std::string body;
    // A streamed answer instead of body: streamLength bytes that stream writes to the sink;
    // stream returns false to abort (the connection is then closed).
    std::optional<std::uint64_t> streamLength;
    std::function<bool(BodySink &)> stream;
    bool close = false; // close the connection after this answer
    bool drop = false;  // close the connection without any answer

    void setHeader(std::string name, std::string value);
};

enum class BodyMode
{
    Buffered, // the layer reads the whole body (up to maxBufferedBody) before the handler runs
    Streamed, // the handler reads the body itself through a BodySource
};

// Why the layer answers a request on its own, without the handler's serve().
enum class Refusal
{
    Malformed,   // 400: the request could not be parsed
    TooLarge,    // 413: headers or a buffered body over their limit
    Busy,        // 503: over the connection cap, or the pool's queue is full
    Unsupported, // 501/505: a method or HTTP version the layer does not take
};

class Handler
{
public:
    virtual ~Handler() = default;
    // On an I/O thread once the headers are in; must not block. Buffered by default.
    virtual BodyMode bodyMode(const Request &request) const;
    // On a worker. body is null in buffered mode (the body is then in request.body). After it
    // returns, whatever is left of a streamed body is read and dropped, or the connection is
    // closed when that would take long.
    virtual void serve(const Request &request, BodySource *body, Response &response) = 0;
    // Fills the answer the layer sends on its own. request is null when none could be parsed
    // (a malformed request, or the connection cap reached before reading). response.status
    // comes set (400, 413, 503, 501 or 505); the default keeps it and gives a small JSON body
    // {"error":"..."}. Must not block; runs on an I/O thread. The connection closes after it.
    virtual void refuse(const Request *request, Refusal refusal, Response &response) const;
};

// Paces a connection's streamed body and answer: called on the worker before each piece is read
// or written, with the piece's size (at most pacePieceBytes); sleeps as long as shaping wants.
// connection identifies the connection for per-connection shaping.
using Pacer = std::function<void(std::uint64_t connection, std::size_t bytes)>;

struct ServerOptions
{
    // From the start of waiting for a request (after accept or the previous answer) until its
    // headers, and in buffered mode its body, are in. Also bounds a TLS handshake. A keep-alive
    // connection that sends nothing is closed when it passes.
    std::chrono::milliseconds requestDeadline{5000};
    // A streamed body or answer: the longest wait for one piece to move.
    std::chrono::milliseconds transferTimeout{10000};
    std::size_t maxConnections = 4096; // open connections; beyond it an immediate 503
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBufferedBody = 64 * 1024;
    std::size_t maxRequestsPerConnection = 1000;
    std::size_t ioThreads = 1;
    std::size_t workerThreads = 16;
    // Complete requests waiting for a worker; beyond it an immediate 503.
    std::size_t maxQueuedRequests = 4096;
    Pacer pace; // none: no shaping
    std::size_t pacePieceBytes = 16 * 1024;
};

struct TlsFiles
{
    std::string certificateFile; // PEM, may hold the chain
    std::string keyFile;         // PEM
};

// What the layer has seen since start(), for a metrics page.
struct ServerCounters
{
    std::uint64_t openConnections = 0;
    std::uint64_t acceptedConnections = 0;
    std::uint64_t refusedBusy = 0;      // 503 at the connection cap or a full queue
    std::uint64_t requestsTimedOut = 0; // dropped at the request deadline
    std::uint64_t requestsServed = 0;   // handed to the handler
};

class Server
{
public:
    Server(Handler &handler, ServerOptions options);
    ~Server(); // stop()
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds a listener with the system's largest backlog; port 0 takes a free port. Gives the
    // bound port, or none with *error set ("cannot listen on 127.0.0.1:80: Permission denied",
    // "cannot use the TLS certificate … with the key …"). Call before start().
    std::optional<std::uint16_t> listen(const std::string &host, std::uint16_t port,
                                        const std::optional<TlsFiles> &tls, std::string *error);
    // Starts the I/O threads and the workers; returns at once.
    void start();
    // Stops accepting, lets the requests being served finish, closes every connection and joins
    // the threads. Safe to call twice.
    void stop();

    ServerCounters counters() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// The standard reason phrase of a status code, or "Unknown".
std::string_view reasonPhrase(int status);
// Percent-decodes text; "+" becomes a space only when plusIsSpace. None for a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

} // namespace http
