#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

// The control interface's calls waiting for its workers, taken by any number of workers. At
// most a fixed number wait, and one user's calls (waiting or running, over all of his callers)
// are at most a fixed share, so no user's calls fill the queue for the others: a call past
// either bound is turned away at once instead of piling up. A caller's calls are taken in the
// order it made them, and the callers with calls waiting take turns, so a caller with many calls
// queued does not hold back another's one call. Taken in order is not run in order: several
// workers may run two calls of one caller at once, and the later one may end first.
class CallQueue
{
  public:
    using Job = std::function<void()>;
    enum class Taken { Queued, QueueFull, UserFull, Stopped };

    CallQueue(size_t limit, size_t userLimit) : m_limit(limit), m_userLimit(userLimit) {}

    // Takes jobs again after Stop.
    void Open();
    // The job of caller, a connection of user.
    Taken Enqueue(Job job, uint64_t caller = 0, uint64_t user = 0);
    // A worker's loop: runs jobs until Stop (a running job is finished first).
    void RunWorker();
    // Workers leave after their current job; nothing more is taken.
    void Stop();
    // True once nothing waits and nothing runs, false when the time ran out first.
    bool WaitDrained(std::chrono::milliseconds limit);
    // The jobs still waiting, taken out of the queue.
    std::deque<Job> TakeWaiting();
    // The jobs of caller still waiting, taken out of the queue (its calls are not to run).
    std::deque<Job> TakeWaitingOf(uint64_t caller);

  private:
    struct Waiting {
        Job job;
        uint64_t user = 0;
    };
    // Under m_lock: one call of user less in the queue.
    void Left(uint64_t user);

    const size_t m_limit;
    const size_t m_userLimit;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<uint64_t, std::deque<Waiting>> m_waiting; // m_lock: by caller, none empty
    std::deque<uint64_t> m_turns;                      // m_lock: the callers waiting, next first
    std::map<uint64_t, size_t> m_userCalls;            // m_lock: waiting or running, by user
    size_t m_count = 0;                                // m_lock: jobs waiting
    int m_running = 0;                                 // m_lock
    bool m_stopped = false;                            // m_lock
};
