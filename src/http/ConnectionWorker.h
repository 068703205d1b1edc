#pragma once

// A connection's worker bridge: what a worker runs for a connection, and how it moves a streamed
// body or answer. The worker posts one I/O operation at a time to the connection's strand and
// waits for its Completion. Every such operation runs under the transfer timeout, and stop()
// keeps the I/O threads running until the workers are gone, so a worker's wait always ends.

#include "http/Connection.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace http {

// Room for one read of a streamed body.
constexpr std::size_t streamReadBytes = 64 * 1024;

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

// The streamed body as the handler reads it on its worker.
template <class Stream>
class Connection<Stream>::Source final : public BodySource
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
template <class Stream>
class Connection<Stream>::Sink final : public BodySink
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

// On a worker. The strand runs nothing of this connection but what the worker posts and
// waits for, and closing, which touches the socket only.
template <class Stream>
void Connection<Stream>::work()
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
        const bool small = m_request.chunked || *m_request.contentLength - m_bodyRead <= drainLimit;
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
                                             wire = std::move(wire), keepAlive, drain]() mutable {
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
template <class Stream>
std::optional<std::size_t> Connection<Stream>::readFromWorker(char *data, std::size_t size)
{
    if (m_bodyFailed)
        return std::nullopt;
    if (m_bodyDone || size == 0)
        return 0;
    const std::size_t piece = std::min(size, m_engine.pieceBytes());
    auto completion = std::make_shared<Completion>();
    asio::post(m_stream.get_executor(), [self = this->shared_from_this(), data, piece, completion] {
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
template <class Stream>
void Connection<Stream>::readPiece(char *data, std::size_t size,
                                   const std::shared_ptr<Completion> &completion)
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
                      [self = this->shared_from_this(), data, size, completion](const ErrorCode &ec,
                                                                                std::size_t) {
                          if (ec) {
                              self->closeNow();
                              completion->set(false, 0);
                              return;
                          }
                          self->readPieceBody(data, size, completion);
                      });
}

// On the strand: reads into data until some of the body arrives or it ends, for a worker.
template <class Stream>
void Connection<Stream>::readPieceBody(char *data, std::size_t size,
                                       const std::shared_ptr<Completion> &completion)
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
template <class Stream>
bool Connection<Stream>::writeFromWorker(const char *data, std::size_t size)
{
    auto completion = std::make_shared<Completion>();
    asio::post(m_stream.get_executor(), [self = this->shared_from_this(), data, size, completion] {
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

} // namespace http
