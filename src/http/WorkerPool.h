#pragma once

// The workers that run the handler: a fixed number of threads taking jobs from a bounded queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool
{
public:
    void start(std::size_t threads, std::size_t maxQueued);

    // False when the queue is full or the pool stops.
    bool submit(std::function<void()> job);

    // Takes no more jobs; waits until the queue is empty and no job runs, at most until then.
    void drain(std::chrono::steady_clock::time_point until);

    // Drops the jobs still queued and joins the threads once they finish what they run.
    void join();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_active = 0;
    std::size_t m_maxQueued = 0;
    bool m_closed = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace http
