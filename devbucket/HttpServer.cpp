#include "HttpServer.h"

#include "TrafficControl.h"

#include <thread>

namespace {

// A keep-alive connection waits this long for its next request; a request's headers must be in
// within it too.
constexpr std::chrono::seconds kKeepAlive{5};
// The longest wait for one piece of a body or an answer to move.
constexpr std::chrono::seconds kTransferTimeout{60};
constexpr std::size_t kRequestsPerConnection = 10000;
// A streamed upload or download holds a worker while it moves.
constexpr std::size_t kWorkers = 64;
constexpr std::size_t kIoThreads = 2;
// Shaping moves bodies in pieces of this size. Each piece is a hand-over between a worker and an
// I/O thread, so smaller ones cost unshaped throughput; at 1 Mbit/s this is half a second.
constexpr std::size_t kPacePiece = 64 * 1024;
// The shared link may fall this far behind its schedule and catch up: a worker that wakes a
// little late does not waste the link's time when no other connection is waiting for it.
constexpr std::chrono::milliseconds kSharedSlack{5};

http::ServerOptions serverOptions(ConnectionPacer &pacer)
{
    http::ServerOptions options;
    options.requestDeadline = kKeepAlive;
    options.transferTimeout = kTransferTimeout;
    options.maxRequestsPerConnection = kRequestsPerConnection;
    options.workerThreads = kWorkers;
    options.ioThreads = kIoThreads;
    options.pacePieceBytes = kPacePiece;
    options.pace = [&pacer](std::uint64_t connection, std::size_t bytes) {
        pacer.pace(connection, bytes);
    };
    return options;
}

} // namespace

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

ConnectionPacer::ConnectionPacer(const TrafficControl &traffic)
    : m_traffic(traffic)
{
}

void ConnectionPacer::pace(std::uint64_t connection, std::size_t bytes)
{
    const Shaping shaping = m_traffic.shaping();
    const int kbps = shaping.bandwidthKbps;
    if (kbps <= 0)
        return;
    const auto duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) * 8 / (kbps * 1000.0)));
    Clock::time_point slot;
    {
        const std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        if (shaping.shared) {
            // One queue for every connection: each piece takes the link after the last one.
            m_sharedNext = std::max(m_sharedNext, now - kSharedSlack) + duration;
            slot = m_sharedNext;
        } else {
            if (m_nextSlot.size() >= m_pruneAt) {
                std::erase_if(m_nextSlot, [now](const auto &entry) { return entry.second <= now; });
                m_pruneAt = std::max<std::size_t>(1024, 2 * m_nextSlot.size());
            }
            Clock::time_point &next = m_nextSlot[connection];
            next = std::max(next, now) + duration;
            slot = next;
        }
    }
    std::this_thread::sleep_until(slot);
}

HttpServer::HttpServer(http::Handler &handler, const TrafficControl &traffic)
    : m_pacer(traffic)
    , m_server(handler, serverOptions(m_pacer))
{
}

std::optional<std::uint16_t> HttpServer::listen(const std::string &host, std::uint16_t port,
                                                std::string *error)
{
    return m_server.listen(host, port, std::nullopt, error);
}

void HttpServer::start()
{
    m_server.start();
}

void HttpServer::stop()
{
    m_server.stop();
}
