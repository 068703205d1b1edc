/*
 * Serves the requests of one socket in turn: start runs any TLS handshake, and afterHandshake
 * answers a connection the engine did not admit with 503. readHeader and onHeader parse and vet
 * each request, readBufferedBody gathers a buffered body, and dispatch hands the request to the
 * worker pool. Once the answer is written, afterAnswer either drains a leftover body and begins
 * the next request, or closes gracefully and lingers before closeNow. Every completion handler
 * holds a shared_from_this pointer, so the connection lives while any operation is pending, and
 * setWorking keeps the engine's busy count in step with m_working.
 */
#pragma once

// One client connection, plain or TLS, on its own strand of the I/O threads.
//
// Reading a request (TLS handshake, headers and, in buffered mode, the body) happens on the I/O
// threads under one absolute deadline, so a slow or idle client holds only a socket and a timer.
// A complete request goes to the worker pool; the members a worker runs (serving, reading a
// streamed body, writing a streamed answer) are in ConnectionWorker.h. Answers the layer writes
// itself, keep-alive, draining what the handler left of a body and closing are here.

#include "http/Engine.h"
#include "http/HttpMessage.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What is left of a streamed body after the handler is read and dropped up to this much.
constexpr std::size_t drainLimit = 64 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped
// for this long, so that closing does not reset the connection before the answer is read.
constexpr auto lingerTime = std::chrono::seconds(1);

// Matches any error in Beast's HTTP parser category, which it finds through the category of one
// known HTTP error code.
inline bool isHttpError(const ErrorCode &ec)
{
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

struct Completion; // one I/O operation a worker waits for, in ConnectionWorker.h

template <class Stream>
class Connection final : public ConnectionBase,
                         public std::enable_shared_from_this<Connection<Stream>>
{
    // Stream is either a plain tcp_stream or an SSL stream over one; isTls picks the construction,
    // handshake and shutdown paths at compile time.
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
    using Parser = bhttp::request_parser<bhttp::buffer_body>;

public:
    // A connection that was not admitted is still built and handshaken so that it can be sent a
    // 503. If the peer address cannot be read, m_remote stays empty.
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

    // Each engine count is undone only if it was taken: the open count on admission, and the busy
    // count if the connection dies while working.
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
        // This one absolute deadline covers the handshake and the whole reading of the first
        // request; beginRequest sets a fresh one for each later request.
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
        // Posted to the strand so that m_working is read there; a connection whose request is with
        // a worker, or whose answer is being written, is left alone.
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
    // The worker bridge, in ConnectionWorker.h: what a worker runs, and the I/O operations it
    // posts to the strand and waits for.
    class Source;
    class Sink;
    void work();
    std::optional<std::size_t> readFromWorker(char *data, std::size_t size);
    void readPiece(char *data, std::size_t size, const std::shared_ptr<Completion> &completion);
    void readPieceBody(char *data, std::size_t size, const std::shared_ptr<Completion> &completion);
    bool writeFromWorker(const char *data, std::size_t size);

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
        // The early return moves busyConnections by exactly one per real change, so readHeader can
        // call this unconditionally.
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
        // Also true when some other error, such as a reset, arrives after the deadline has passed.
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
        // Each request gets a fresh parser. No parser body limit is set, because buffered bodies
        // are checked here against maxBufferedBody.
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
        // Header fields are copied in arrival order, and repeated names are kept as separate
        // entries.
        for (const auto &field : message)
            m_request.headers.push_back(
                {std::string(field.name_string()), std::string(field.value())});
        m_request.remoteAddress = m_remote;
        m_request.chunked = m_parser->chunked();
        // A chunked request leaves contentLength unset; a request with neither chunking nor a
        // length gets 0.
        if (!m_request.chunked)
            m_request.contentLength = m_parser->content_length().value_or(0);
        m_http10 = message.version() == 10;
        m_clientKeepAlive = message.keep_alive();
        m_head = message.method() == bhttp::verb::head;
        m_bodyDone = m_parser->is_done();
        m_bodyRead = 0;

        // A target that readTarget rejects is refused with no request passed, so the handler sees
        // only the refusal.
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

        // The interim answer is only owed on HTTP/1.1 while body bytes are still to come; in
        // streamed mode the flag stays set when dispatch runs.
        m_continuePending = !m_bodyDone && message.version() == 11 &&
                            sameIgnoringCase(message[bhttp::field::expect], "100-continue");
        try {
            // A handler that throws while choosing the mode gets buffered mode.
            m_mode = m_engine.handler.bodyMode(m_request);
        } catch (...) {
            m_mode = BodyMode::Buffered;
        }

        if (m_mode == BodyMode::Streamed || m_bodyDone) {
            dispatch();
            return;
        }
        // A declared length over the limit is refused before any body is read and before 100
        // Continue is sent, so the client is never invited to send it; chunked bodies are checked
        // as they arrive.
        if (m_request.contentLength.value_or(0) > m_engine.options.maxBufferedBody) {
            refuse(&m_request, Refusal::TooLarge, 413);
            return;
        }
        if (m_continuePending) {
            m_continuePending = false;
            // m_out keeps these bytes alive until the asynchronous write completes.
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
        // With a declared length, the room is what is still missing. Otherwise the room lets the
        // body reach limit + 1 bytes, so an overlong chunked body shows up as larger than the
        // limit. Example: with a limit of 1024 and 1000 bytes held, the room is 25, giving at most
        // 1025 in all, which the check below refuses.
        std::size_t room = m_request.contentLength ? *m_request.contentLength - have
                                                   : limit + 1 - std::min(have, limit);
        // The room is at least one byte, so every read is offered space, and at most largePiece
        // per read.
        room = std::clamp<std::size_t>(room, 1, largePiece);
        body.resize(have + room);
        auto &buffer = m_parser->get().body();
        // The parser writes body bytes straight into the string's unused tail, moving data forward
        // and shrinking size as it goes.
        buffer.data = body.data() + have;
        buffer.size = room;
        buffer.more = true;
        tcp().expires_at(m_deadline);
        bhttp::async_read_some(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this(), have, room](ErrorCode ec, std::size_t) {
                auto &bodyBuffer = self->m_parser->get().body();
                // What the parser left of the offered room gives the bytes received; for example,
                // a room of 25 with 5 left means 20 arrived.
                const std::size_t got = room - bodyBuffer.size;
                // The pointer into the string is cleared before the resize below can move its
                // storage.
                bodyBuffer.data = nullptr;
                bodyBuffer.size = 0;
                self->m_request.body.resize(have + got);
                // need_buffer only means the offered room is full; it is not a failure.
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
                // Only a body without a declared length can grow past the limit here, since a
                // declared length was checked before reading.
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

    // The timer is turned off while a worker holds the request, so a slow handler is not cut off
    // by the read deadline. If the pool refuses the task, the request is answered with 503 and
    // counted in refusedBusy.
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

    // On the strand: reads some of the body straight into data under the transfer timeout, then
    // done(ok, bytes) on the strand. A failed read closes the connection.
    template <typename Done>
    void readSomeBody(char *data, std::size_t size, Done done)
    {
        auto &buffer = m_parser->get().body();
        buffer.data = data;
        buffer.size = size;
        buffer.more = true;
        // Each body read gets its own transfer timeout instead of the absolute request deadline.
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
                                       // The connection is closed before done runs, so on failure
                                       // done sees a closed stream.
                                       self->closeNow();
                                       done(false, 0);
                                       return;
                                   }
                                   done(true, got);
                               });
    }

    // On the strand: writes the whole of wire piece by piece, each under the transfer timeout,
    // then calls done; closes the connection on failure.
    template <class Done>
    void writeAll(std::string wire, Done done)
    {
        // m_out holds the bytes across the asynchronous writes, so a new writeAll must not start
        // before the last one has finished.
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
        // Each piece is at most largePiece and has its own timeout, so a slow client that keeps
        // reading is not cut off; a wire of three largePiece plus 10 bytes takes four writes.
        const std::size_t piece = std::min(largePiece, m_out.size() - offset);
        tcp().expires_after(m_engine.options.transferTimeout);
        asio::async_write(m_stream, asio::buffer(m_out.data() + offset, piece),
                          [self = this->shared_from_this(), offset,
                           done = std::move(done)](const ErrorCode &ec, std::size_t n) mutable {
                              // On failure done is never called, and the closed connection ends
                              // the chain.
                              if (ec) {
                                  self->closeNow();
                                  return;
                              }
                              self->writeFrom(offset + n, std::move(done));
                          });
    }

    void afterAnswer(bool keepAlive, bool drain)
    {
        // m_served lets onHeader tell an idle keep-alive connection apart from a request that
        // timed out.
        ++m_served;
        setWorking(false);
        if (m_closed)
            return;
        // An engine that is stopping gets no further request on this connection.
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
        // The check comes before each read, so up to drainLimit plus one 16 KiB read may be
        // dropped. For example, after four reads 65536 bytes dropped is not over the limit and
        // allows a fifth read, and 81920 then closes.
        if (dropped > drainLimit) {
            closeGracefully();
            return;
        }
        m_scratch.resize(16 * 1024);
        readSomeBody(m_scratch.data(), m_scratch.size(),
                     [self = this->shared_from_this(), dropped](bool ok, std::size_t got) {
                         // A failed read has already closed the connection, so nothing more is
                         // done.
                         if (ok)
                             self->drainBody(dropped + got);
                     });
    }

    // On the strand: the layer's own answer, then close.
    void refuse(const Request *request, Refusal refusal, int status)
    {
        Response response;
        response.status = status;
        // If the handler throws, whatever status it had set stays and the body is emptied.
        try {
            m_engine.handler.refuse(request, refusal, response);
        } catch (...) {
            response.body.clear();
        }
        const bool withBody = answersWithBody(response.status);
        // m_head belongs to the last parsed request, so it only counts when a request is passed. A
        // HEAD answer declares the body's length but does not send the body.
        const bool head = request && m_head;
        std::string wire =
            headerBlock(response, withBody ? response.body.size() : 0, false, request && m_http10);
        if (withBody && !head)
            wire += response.body;
        // The connection is marked working while the refusal is written, so closeIfIdle does not
        // cut the answer short.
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
        // TLS sends its shutdown under the linger timer and closes whatever the outcome; plain TCP
        // half-closes its sending side and then lingers.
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

    // Reads and drops what the client still sends until it closes, a read fails or the linger
    // timer fires, then closes.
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
        // m_closed makes closing happen only once; shutdown errors are ignored because the socket
        // is closed straight after.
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
    // Bytes read past the end of one request stay here and are parsed by the next request's
    // parser.
    beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    Clock::time_point m_deadline;
    std::string m_out;
    // Shared by drainBody and linger, which only run one after the other.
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

} // namespace http
