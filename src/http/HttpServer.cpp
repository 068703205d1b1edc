// The server's life: starting the I/O threads and the workers, and stopping them so that the
// requests being served finish first.
//
// The parts: Engine.h holds what the server owns; Listener.cpp binds, accepts and hands each
// socket to a Connection (Connection.h), which reads requests under the deadline and hands
// complete ones to the WorkerPool; ConnectionWorker.h is what a worker runs for a connection;
// HttpMessage.cpp reads request targets and writes answer heads.

#include "http/Engine.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace http {

namespace {

// Workers get this long to finish what they serve when the server stops.
constexpr auto stopGrace = std::chrono::seconds(3);
// The I/O threads get this long to finish closing connections when the server stops.
constexpr auto ioGrace = std::chrono::seconds(2);

} // namespace

Server::Server(Handler &handler, ServerOptions options)
    : m_impl(std::make_unique<Impl>(handler, std::move(options)))
{
}

Server::~Server()
{
    stop();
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
    e.closeListeners();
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
