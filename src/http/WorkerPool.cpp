// The worker pool: complete requests wait in a bounded queue for one of a fixed number of threads.

#include "http/WorkerPool.h"

namespace http {

void WorkerPool::start(std::size_t threads, std::size_t maxQueued)
{
    m_maxQueued = maxQueued;
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

// Refused once drain or join has closed the pool, or when maxQueued jobs already wait; running
// jobs do not count against the limit.
bool WorkerPool::submit(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_queue.size() >= m_maxQueued)
        return false;
    m_queue.push_back(std::move(job));
    m_wake.notify_one();
    return true;
}

void WorkerPool::drain(std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(m_mutex);
    m_closed = true;
    // Returns at the deadline even while jobs still run or wait. m_idle is notified by the worker
    // that leaves the pool empty and idle.
    m_idle.wait_until(lock, until, [this] { return m_queue.empty() && m_active == 0; });
}

void WorkerPool::join()
{
    // Queued jobs are swapped out under the lock and destroyed after it, so whatever they capture
    // is released without holding m_mutex.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_stopping = true;
        dropped.swap(m_queue);
        m_wake.notify_all();
    }
    dropped.clear();
    for (std::thread &t : m_threads)
        t.join();
    m_threads.clear();
}

void WorkerPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Reached only when stopping with an empty queue; a worker woken with jobs left still
            // takes them.
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_active;
        }
        job();
        // Destroys the job's captures before the lock is taken again.
        job = nullptr;
        std::lock_guard lock(m_mutex);
        --m_active;
        if (m_queue.empty() && m_active == 0)
            m_idle.notify_all();
    }
}

} // namespace http
