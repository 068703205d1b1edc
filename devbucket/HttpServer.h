#pragma once

#include "http/HttpServer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class TrafficControl;

// The reason phrase of one of Qiniu's own status codes ("614 Entry Exists"); none for the codes
// HTTP names itself.
const char *qiniuReason(int status);

// Bandwidth shaping at the rate and in the mode TrafficControl holds now. Per connection, each
// connection's pieces are spaced so that it moves no faster than that rate; shared, the pieces
// of all connections together take turns on one link of that rate. Safe from every worker.
class ConnectionPacer
{
public:
    explicit ConnectionPacer(const TrafficControl &traffic);

    // Waits until the connection may move bytes more.
    void pace(std::uint64_t connection, std::size_t bytes);

private:
    using Clock = std::chrono::steady_clock;

    const TrafficControl &m_traffic;
    std::mutex m_mutex;
    // When each connection may move its next piece. A time already past means nothing, so
    // those entries are forgotten now and then.
    std::unordered_map<std::uint64_t, Clock::time_point> m_nextSlot;
    std::size_t m_pruneAt = 1024;
    // When the shared link is free for the next piece of any connection.
    Clock::time_point m_sharedNext;
};

// The devbucket's HTTP server: the shared event-driven layer with the devbucket's timeouts,
// keep-alive and per-connection shaping.
class HttpServer
{
public:
    HttpServer(http::Handler &handler, const TrafficControl &traffic);

    // The bound port (port 0 takes a free one), or none with *error set.
    std::optional<std::uint16_t> listen(const std::string &host, std::uint16_t port,
                                        std::string *error);
    void start();
    // Lets the requests being served finish, then closes every connection.
    void stop();

private:
    ConnectionPacer m_pacer;
    http::Server m_server;
};
