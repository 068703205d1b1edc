#pragma once

#include <httplib.h>

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <vector>

class TrafficControl;

// One client connection as httplib reads and writes it. Compared with httplib's own socket
// stream it reads in large pieces, writes Qiniu's own status codes with their reason phrases
// (httplib names only the standard ones), paces the traffic when shaping asks for it, and can
// drop the connection on purpose.
class ConnectionStream final : public httplib::Stream
{
public:
    // Waits end early once listeningSocket is closed: the server is stopping.
    ConnectionStream(int socket, const std::atomic<int> &listeningSocket,
                     const TrafficControl &traffic, int readTimeoutSeconds,
                     int writeTimeoutSeconds);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    int socket() const override { return m_socket; }

    // True when a next request has begun to arrive within the keep-alive time.
    bool waitForRequest(int keepAliveSeconds) const;
    // The next write starts an answer: its status line may need its reason phrase.
    void beginExchange();

    // Closes the connection without an answer.
    void drop();
    bool dropped() const { return m_dropped; }
    // Ends the connection after the current answer (its request body was not read to the end).
    void closeAfterAnswer() { m_closeAfterAnswer = true; }
    bool closingAfterAnswer() const { return m_closeAfterAnswer; }

    // The request-log entry of the request being served, -1 for none.
    qint64 logSequence = -1;

    // The connection the calling thread serves, if any.
    static ConnectionStream *current();

private:
    bool await(short events, int timeoutMs) const;
    bool fill();
    void pace(std::size_t bytes);
    std::size_t pieceSize(std::size_t wanted) const;
    bool sendAll(const char *data, std::size_t size);

    int m_socket;
    const std::atomic<int> &m_listeningSocket;
    const TrafficControl &m_traffic;
    int m_readTimeoutMs;
    int m_writeTimeoutMs;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_expectStatusLine = false;
    bool m_dropped = false;
    bool m_closeAfterAnswer = false;
    std::chrono::steady_clock::time_point m_nextSlot;
};

// httplib's server with our connection handling: each accepted socket is served through a
// ConnectionStream by httplib's own request parser and router.
class HttpServer : public httplib::Server
{
public:
    explicit HttpServer(const TrafficControl &traffic, std::size_t threads);

private:
    bool process_and_close_socket(socket_t sock) override;

    const TrafficControl &m_traffic;
};
