#include "HttpServer.h"

#include "TrafficControl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// With shaping on, traffic moves in pieces of about this much time.
constexpr double kPaceSliceSeconds = 0.02;

thread_local ConnectionStream *t_current = nullptr;

// Reason phrases for the status codes Qiniu uses beyond the standard ones.
const char *qiniuReason(int status)
{
    switch (status) {
    case 298:
        return "Partial Success";
    case 419:
        return "Account Frozen";
    case 573:
        return "Too Many Requests";
    case 579:
        return "Callback Failed";
    case 599:
        return "Server Error";
    case 608:
        return "Content Modified";
    case 612:
        return "No Such Entry";
    case 614:
        return "Entry Exists";
    case 630:
        return "Too Many Buckets";
    case 631:
        return "No Such Bucket";
    case 640:
        return "Invalid Marker";
    case 701:
        return "Invalid Context";
    default:
        return nullptr;
    }
}

void describe(const sockaddr_storage &address, std::string &ip, int &port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

void prepareRequest(httplib::Request &request)
{
    // A request without Content-Length or Transfer-Encoding has no body; httplib would
    // otherwise read a POST until the connection closes.
    if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding"))
        request.set_header("Content-Length", "0");
    // The download route answers Range itself: httplib does not fit ranges to the content.
    request.ranges.clear();
}

} // namespace

ConnectionStream::ConnectionStream(int socket, const std::atomic<int> &listeningSocket,
                                   const TrafficControl &traffic, int readTimeoutSeconds,
                                   int writeTimeoutSeconds)
    : m_socket(socket)
    , m_listeningSocket(listeningSocket)
    , m_traffic(traffic)
    , m_readTimeoutMs(readTimeoutSeconds * 1000)
    , m_writeTimeoutMs(writeTimeoutSeconds * 1000)
    , m_buffer(kReadBuffer)
{
}

ConnectionStream *ConnectionStream::current()
{
    return t_current;
}

bool ConnectionStream::is_readable() const
{
    return !m_dropped && (m_begin < m_end || await(POLLIN, m_readTimeoutMs));
}

bool ConnectionStream::is_writable() const
{
    return !m_dropped && await(POLLOUT, m_writeTimeoutMs);
}

bool ConnectionStream::await(short events, int timeoutMs) const
{
    // Short waits, so that a stopping server does not wait out every connection.
    constexpr int kSliceMs = 100;
    pollfd fd{m_socket, events, 0};
    for (int waited = 0; waited < timeoutMs && m_listeningSocket != INVALID_SOCKET;) {
        const int slice = std::min(kSliceMs, timeoutMs - waited);
        const int ready = ::poll(&fd, 1, slice);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        waited += slice;
    }
    return false;
}

bool ConnectionStream::waitForRequest(int keepAliveSeconds) const
{
    return m_begin < m_end || await(POLLIN, keepAliveSeconds * 1000);
}

void ConnectionStream::beginExchange()
{
    m_expectStatusLine = true;
    logSequence = -1;
}

std::size_t ConnectionStream::pieceSize(std::size_t wanted) const
{
    const int kbps = m_traffic.shaping().bandwidthKbps;
    if (kbps <= 0)
        return wanted;
    const auto slice = static_cast<std::size_t>(kbps * 1000.0 / 8 * kPaceSliceSeconds);
    return std::min(wanted, std::max<std::size_t>(slice, 1024));
}

void ConnectionStream::pace(std::size_t bytes)
{
    const int kbps = m_traffic.shaping().bandwidthKbps;
    if (kbps <= 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    m_nextSlot =
        std::max(m_nextSlot, now) +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) * 8 / (kbps * 1000.0)));
    std::this_thread::sleep_until(m_nextSlot);
}

bool ConnectionStream::fill()
{
    m_begin = m_end = 0;
    if (!await(POLLIN, m_readTimeoutMs))
        return false;
    for (;;) {
        const ssize_t received = ::recv(m_socket, m_buffer.data(), pieceSize(m_buffer.size()), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        m_end = static_cast<std::size_t>(received);
        pace(m_end);
        return true;
    }
}

ssize_t ConnectionStream::read(char *ptr, size_t size)
{
    if (m_dropped)
        return -1;
    if (m_begin == m_end && !fill())
        return -1;
    const std::size_t count = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer.data() + m_begin, count);
    m_begin += count;
    return static_cast<ssize_t>(count);
}

bool ConnectionStream::sendAll(const char *data, std::size_t size)
{
    while (size > 0) {
        if (!await(POLLOUT, m_writeTimeoutMs))
            return false;
        const ssize_t sent = ::send(m_socket, data, pieceSize(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        pace(static_cast<std::size_t>(sent));
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

ssize_t ConnectionStream::write(const char *ptr, size_t size)
{
    if (m_dropped)
        return -1;
    // httplib writes the status line and the headers in one piece.
    static constexpr char kStatusStart[] = "HTTP/1.1 ";
    constexpr std::size_t kStartLength = sizeof kStatusStart - 1;
    if (m_expectStatusLine && size >= kStartLength + 3 &&
        std::memcmp(ptr, kStatusStart, kStartLength) == 0) {
        const int status = std::atoi(std::string(ptr + kStartLength, 3).c_str());
        m_expectStatusLine = status < 200; // "100 Continue" comes before the real answer
        const std::string_view text(ptr, size);
        const std::size_t lineEnd = text.find("\r\n");
        if (const char *reason = qiniuReason(status); reason && lineEnd != std::string_view::npos) {
            std::string rewritten = std::string(text.substr(0, kStartLength + 3)) + ' ' + reason;
            rewritten += text.substr(lineEnd);
            return sendAll(rewritten.data(), rewritten.size()) ? static_cast<ssize_t>(size) : -1;
        }
    }
    return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        describe(address, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        describe(address, ip, port);
}

void ConnectionStream::drop()
{
    m_dropped = true;
    ::shutdown(m_socket, SHUT_RDWR);
}

HttpServer::HttpServer(const TrafficControl &traffic, std::size_t threads)
    : m_traffic(traffic)
{
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        ConnectionStream stream(sock, svr_sock_, m_traffic, static_cast<int>(read_timeout_sec_),
                                static_cast<int>(write_timeout_sec_));
        t_current = &stream;
        for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
            if (!stream.waitForRequest(static_cast<int>(keep_alive_timeout_sec_)))
                break;
            stream.beginExchange();
            bool closed = false;
            const bool last = served + 1 == keep_alive_max_count_;
            if (!process_request(stream, last, closed, prepareRequest) || closed ||
                stream.dropped() || stream.closingAfterAnswer())
                break;
        }
        t_current = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}
