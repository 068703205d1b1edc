#pragma once

// What a Server owns, shared by its parts: the options, the counters, the registry of live
// connections, the io_context and its I/O threads, the listeners and the worker pool. Server::Impl
// is an Engine. Internal to the layer: Boost stays out of HttpServer.h.

#include "http/HttpServer.h"
#include "http/WorkerPool.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Largest piece of an answer written, or of a body read, in one I/O operation without a pacer.
constexpr std::size_t largePiece = 256 * 1024;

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

// Members are destroyed in reverse order: connections (owned by pending I/O handlers) go with the
// io_context, before the counters and the registry they use.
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

    // In Listener.cpp. closeListeners stops accepting: it closes each acceptor on its strand
    // and, once the I/O threads run, waits for that. Called with lifecycle held.
    void accept(Listener &listener);
    void onAccepted(Listener &listener, tcp::socket socket);
    void closeListeners();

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

} // namespace http
