#pragma once

#include "http/HttpServer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// What this process has served since it started, for GET /metrics (Prometheus text format
// 0.0.4). Per process: each replica counts its own requests, and nothing here outlives it.
// Safe to update from any number of threads at once; nothing blocks.
class ServiceMetrics
{
public:
    enum class Operation
    {
        GetConfig,
        SetConfig,
        PlumexInit,
        DeleteOneDay,
        InstallManifest,
    };
    enum class Outcome
    {
        Ok,      // answered with success
        Refused, // a request the service turned down: envelope fault, code 1, forged sign
        Failed,  // the service failed: code 2, internal error
    };

    static constexpr std::size_t kOperations = 5;
    static constexpr std::size_t kOutcomes = 3;
    // Upper bounds of the latency buckets, in seconds; +Inf comes on top.
    static constexpr std::array<double, 10> kBucketBounds{0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,  1.0,   2.5,  10.0};

    // Name of an operation on the page ("getConfig", …, "install_manifest").
    static const char *operationName(Operation operation);

    // A request a worker served, with how long that took.
    void record(Operation operation, Outcome outcome, std::chrono::nanoseconds elapsed);
    // A request turned down before it reached a worker (too large, garbled): no latency.
    void count(Operation operation, Outcome outcome);

    // The page: these counts, then the HTTP layer's.
    std::string render(const http::ServerCounters &connections) const;

private:
    struct Series
    {
        std::array<std::atomic<std::uint64_t>, kOutcomes> outcomes{};
        // Per bucket, not cumulative; the last one is +Inf.
        std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> buckets{};
        std::atomic<std::uint64_t> nanoseconds{0};
    };

    std::array<Series, kOperations> m_series{};
};
