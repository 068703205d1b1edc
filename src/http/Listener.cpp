// The listeners: binding an address with its TLS set-up, the accept loop with the connection cap,
// and closing them when the server stops. Each accepted socket becomes a plain or a TLS
// connection on a strand of its own.

#include "http/Connection.h"
#include "http/ConnectionWorker.h"
#include "http/Engine.h"

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace http {

namespace {

// A server TLS context for the certificate chain and key; none with *reason set when they do
// not make one.
std::shared_ptr<ssl::context> tlsContext(const TlsFiles &files, std::string *reason)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    ErrorCode ec;
    // These options leave TLS 1.2 and later as the only versions offered. Each later step runs
    // only while ec holds no error, so ec ends up with the first failure.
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

// Creates the connection and registers it with the engine under its id. It then starts the
// connection on the connection's own executor, not in the accept handler. A socket over the cap is
// still launched, with admitted false.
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

// Each accepted socket gets a new strand. The handler re-arms accept after every success, so a
// listener has one accept outstanding at a time. It stops re-arming once stopping is set or the
// acceptor is closed, which gives operation_aborted.
void Engine::accept(Listener &listener)
{
    listener.acceptor->async_accept(
        asio::make_strand(ioc), [this, &listener](const ErrorCode &ec, tcp::socket socket) {
            if (stopping.load() || ec == asio::error::operation_aborted)
                return;
            if (ec) {
                // Out of descriptors or a connection gone before accept: try again shortly.
                listener.retry->expires_after(std::chrono::milliseconds(50));
                // The wait ends with an error when closeListeners cancels the timer, which ends
                // the loop as well.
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
    // fetch_add returns the count before this socket, so the check and the increment are one
    // atomic step. With maxConnections 4096 and 4096 open, it returns 4096, the socket is refused
    // and the count goes back to 4096.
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
        // Once started, I/O threads may be running the acceptor's handlers on its strand, so the
        // close is posted there and this thread waits until it is done. Before start, no thread
        // runs the io_context and the close happens here.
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
    // error may be null; the message is then dropped.
    auto fail = [error](std::string text) -> std::optional<std::uint16_t> {
        if (error)
            *error = std::move(text);
        return std::nullopt;
    };

    auto listener = std::make_unique<Listener>();
    // The certificate and key are checked before any socket is bound.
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
    // An empty host binds every IPv4 address. A host that is not a literal address is resolved as
    // passive, and the first result is used.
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

    // The acceptor gets a strand of its own. The retry timer below shares its executor, so one
    // posted step in closeListeners closes and cancels both.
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
    // With port 0, this is the port the system picked.
    const std::uint16_t bound = acceptor->local_endpoint(ec).port();
    if (ec)
        return fail("cannot listen on " + where + ": " + ec.message());

    listener->retry = std::make_unique<asio::steady_timer>(acceptor->get_executor());
    listener->acceptor = std::move(acceptor);
    // The lock is taken only to publish the listener; if start() has already run, accepting begins
    // at once.
    std::lock_guard lock(e.lifecycle);
    e.listeners.push_back(std::move(listener));
    if (e.started)
        e.accept(*e.listeners.back());
    return bound;
}

} // namespace http
