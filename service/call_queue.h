#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// The control interface's calls waiting for its workers: at most a fixed number wait (a caller
// past that is told at once instead of piling up), taken in order by any number of workers.
class CallQueue
{
  public:
    using Job = std::function<void()>;

    explicit CallQueue(size_t limit) : m_limit(limit) {}

    // Takes jobs again after Stop.
    void Open();
    // False when the limit of waiting jobs is reached or the queue is stopped.
    bool Enqueue(Job job);
    // A worker's loop: runs jobs until Stop (a running job is finished first).
    void RunWorker();
    // Workers leave after their current job; nothing more is taken.
    void Stop();
    // True once nothing waits and nothing runs, false when the time ran out first.
    bool WaitDrained(std::chrono::milliseconds limit);
    // The jobs still waiting, taken out of the queue.
    std::deque<Job> TakeWaiting();

  private:
    const size_t m_limit;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Job> m_waiting; // m_lock
    int m_running = 0;         // m_lock
    bool m_stopped = false;    // m_lock
};
