/*
 * Counts every operation's requests by outcome in lock-free atomic arrays and renders them, with a
 * latency histogram, as a Prometheus text page. record first calls count, then files the elapsed
 * time into one histogram bucket and adds it to a running nanosecond total; count alone serves
 * requests that have no latency. render reads each counter with relaxed loads, turns the
 * per-bucket counts into cumulative ones, and appends the HTTP layer's connection counters after
 * the service's own.
 */
#include "ServiceMetrics.h"

#include <cstdio>

namespace {

// Indexed by the numeric value of Outcome, so this order must stay Ok, Refused, Failed.
constexpr const char *kOutcomeNames[ServiceMetrics::kOutcomes] = {"ok", "refused", "failed"};

// A number as the text format takes it ("0.005", "2.5", "0.123456").
std::string number(double value, const char *format)
{
    // snprintf truncates to fit the buffer and always terminates it, so the returned string is
    // well formed.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Each metric family on the page starts with its HELP line and then its TYPE line, before any
// sample.
void header(std::string &page, const char *name, const char *type, const char *help)
{
    page += "# HELP ";
    page += name;
    page += ' ';
    page += help;
    page += "\n# TYPE ";
    page += name;
    page += ' ';
    page += type;
    page += '\n';
}

// A sample line is the full series name with its labels, one space, then the value in decimal.
void sample(std::string &page, const std::string &name, std::uint64_t value)
{
    page += name;
    page += ' ';
    page += std::to_string(value);
    page += '\n';
}

} // namespace

// These names become the operation label on the page; a value outside the enum falls through to
// "unknown".
const char *ServiceMetrics::operationName(Operation operation)
{
    switch (operation) {
    case Operation::GetConfig:
        return "getConfig";
    case Operation::SetConfig:
        return "setConfig";
    case Operation::PlumexInit:
        return "plumexInit";
    case Operation::DeleteOneDay:
        return "deleteOneDay";
    case Operation::InstallManifest:
        return "install_manifest";
    }
    return "unknown";
}

void ServiceMetrics::count(Operation operation, Outcome outcome)
{
    // Relaxed ordering is enough because each counter stands alone, and no other memory is read
    // through it.
    m_series[static_cast<std::size_t>(operation)]
        .outcomes[static_cast<std::size_t>(outcome)]
        .fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::record(Operation operation, Outcome outcome, std::chrono::nanoseconds elapsed)
{
    count(operation, outcome);
    Series &series = m_series[static_cast<std::size_t>(operation)];
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Finds the first bound at or above the time, matching the "le" label: 0.03 s passes 0.005,
    // 0.01 and 0.025 and stops at bucket 3 (0.05); exactly 0.05 also lands there; anything above
    // 10 s reaches bucket 10, the +Inf slot.
    std::size_t bucket = 0;
    while (bucket < kBucketBounds.size() && seconds > kBucketBounds[bucket])
        ++bucket;
    series.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration is counted as zero, so the cast to unsigned cannot wrap it into a huge
    // value.
    series.nanoseconds.fetch_add(
        static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0),
        std::memory_order_relaxed);
}

std::string ServiceMetrics::render(const http::ServerCounters &connections) const
{
    std::string page;
    // Reserves room up front so the many small appends rarely reallocate.
    page.reserve(8192);

    header(page, "plumex_requests_total", "counter",
           "Requests answered, by operation and outcome (ok, refused, failed).");
    // Every operation and outcome pair is written, zeros included, so each series is always
    // present.
    for (std::size_t op = 0; op < kOperations; ++op) {
        for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
            sample(page,
                   std::string("plumex_requests_total{operation=\"") +
                       operationName(static_cast<Operation>(op)) + "\",outcome=\"" +
                       kOutcomeNames[outcome] + "\"}",
                   m_series[op].outcomes[outcome].load(std::memory_order_relaxed));
        }
    }

    header(page, "plumex_request_duration_seconds", "histogram",
           "Time from a complete request to its answer, by operation.");
    for (std::size_t op = 0; op < kOperations; ++op) {
        const Series &series = m_series[op];
        const std::string label =
            std::string("operation=\"") + operationName(static_cast<Operation>(op)) + '"';
        // The count is the sum of the buckets read here, so the series agree with each other
        // even while requests are being recorded.
        std::uint64_t cumulative = 0;
        // The loop runs through the +Inf slot as well, one step past the last finite bound.
        for (std::size_t bucket = 0; bucket <= kBucketBounds.size(); ++bucket) {
            cumulative += series.buckets[bucket].load(std::memory_order_relaxed);
            const std::string bound =
                bucket < kBucketBounds.size() ? number(kBucketBounds[bucket], "%g") : "+Inf";
            sample(page,
                   "plumex_request_duration_seconds_bucket{" + label + ",le=\"" + bound + "\"}",
                   cumulative);
        }
        // The total is kept in nanoseconds and shown in seconds to six decimals.
        const double seconds =
            static_cast<double>(series.nanoseconds.load(std::memory_order_relaxed)) / 1e9;
        page +=
            "plumex_request_duration_seconds_sum{" + label + "} " + number(seconds, "%.6f") + '\n';
        sample(page, "plumex_request_duration_seconds_count{" + label + "}", cumulative);
    }

    // These values come from the HTTP layer's counters as passed in, not from this object.
    header(page, "plumex_http_open_connections", "gauge", "Connections open now.");
    sample(page, "plumex_http_open_connections", connections.openConnections);
    header(page, "plumex_http_connections_accepted_total", "counter", "Connections accepted.");
    sample(page, "plumex_http_connections_accepted_total", connections.acceptedConnections);
    header(page, "plumex_http_refused_busy_total", "counter",
           "Answered 503 at the connection cap or with the request queue full.");
    sample(page, "plumex_http_refused_busy_total", connections.refusedBusy);
    header(page, "plumex_http_requests_timed_out_total", "counter",
           "Connections dropped at the request deadline.");
    sample(page, "plumex_http_requests_timed_out_total", connections.requestsTimedOut);
    header(page, "plumex_http_requests_served_total", "counter",
           "Requests handed to the service, every route included.");
    sample(page, "plumex_http_requests_served_total", connections.requestsServed);
    return page;
}
