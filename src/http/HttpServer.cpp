// The event-driven HTTP/1.1 server: the listeners with their TLS set-up, the accept loop, and
// starting and stopping the I/O threads and the workers.

#include "http/Connection.h"
#include "http/ConnectionWorker.h"
#include "http/Engine.h"

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace http {

namespace {

// Workers get this long to finish what they serve when the server stops.
constexpr auto stopGrace = std::chrono::seconds(3);
// The I/O threads get this long to finish closing connections when the server stops.
constexpr auto ioGrace = std::chrono::seconds(2);

// A server TLS context for the certificate chain and key; none with *reason set when they do
// not make one.
std::shared_ptr<ssl::context> tlsContext(const TlsFiles &files, std::string *reason)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    ErrorCode ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         ec);
    if (!ec)
        context->use_certificate_chain_file(files.certificateFile, ec);
    if (!ec)
        context->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    *reason = ec ? ec.message() : std::string();
    if (!ec && SSL_CTX_check_private_key(context->native_handle()) != 1)
        *reason = "the key does not match the certificate";
    if (!reason->empty())
        return nullptr;
    return context;
}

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

void Engine::closeListeners()
{
    for (auto &listener : listeners) {
        Listener *l = listener.get();
        auto closeListener = [l] {
            ErrorCode ec;
            l->acceptor->close(ec);
            l->retry->cancel();
        };
        if (started) {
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
        std::string reason;
        listener->tls = tlsContext(*tls, &reason);
        if (!listener->tls)
            return fail("cannot use the TLS certificate " + tls->certificateFile +
                        " with the key " + tls->keyFile + ": " + reason);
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
