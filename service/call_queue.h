#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

// The control interface's calls waiting for its workers: at most a fixed number wait (a caller
// past that is told at once instead of piling up), taken by any number of workers. The calls of
// one caller are taken in order, and the callers with calls waiting take turns, so a caller with
// many calls queued does not hold back another's one call.
class CallQueue
{
  public:
    using Job = std::function<void()>;

    explicit CallQueue(size_t limit) : m_limit(limit) {}

    // Takes jobs again after Stop.
    void Open();
    // False when the limit of waiting jobs is reached or the queue is stopped.
    bool Enqueue(Job job, uint64_t caller = 0);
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
    std::map<uint64_t, std::deque<Job>> m_waiting; // m_lock: by caller, none empty
    std::deque<uint64_t> m_turns;                  // m_lock: the callers waiting, next first
    size_t m_count = 0;                            // m_lock: jobs waiting
    int m_running = 0;                             // m_lock
    bool m_stopped = false;                        // m_lock
};
