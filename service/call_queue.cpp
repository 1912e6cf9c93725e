/*
 * Jobs wait in one queue per caller, while a separate list of turns decides which caller a worker
 * serves next. One mutex guards the shared state, and one condition variable wakes both idle
 * workers and threads waiting for the queue to drain. Jobs still waiting at Stop stay queued until
 * they are taken out, or run by workers started after Open.
 */
#include "service/call_queue.h"

#include <algorithm>

void CallQueue::Open()
{
    std::lock_guard lock(m_lock);
    m_stopped = false;
}

CallQueue::Taken CallQueue::Enqueue(Job job, uint64_t caller, uint64_t user)
{
    std::lock_guard lock(m_lock);
    if (m_stopped)
        return Taken::Stopped;
    if (m_count >= m_limit)
        return Taken::QueueFull;
    size_t& calls = m_userCalls[user];
    if (calls >= m_userLimit)
        return Taken::UserFull;
    ++calls;
    std::deque<Waiting>& jobs = m_waiting[caller];
    // A caller enters the turns only with its first waiting job, so it is listed once however many
    // it queues.
    if (jobs.empty())
        m_turns.push_back(caller);
    jobs.push_back({std::move(job), user});
    ++m_count;
    m_changed.notify_all();
    return Taken::Queued;
}

void CallQueue::Left(uint64_t user)
{
    const auto calls = m_userCalls.find(user);
    if (calls != m_userCalls.end() && --calls->second == 0)
        m_userCalls.erase(calls);
}

void CallQueue::RunWorker()
{
    for (;;) {
        Waiting next;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_stopped || m_count != 0; });
            if (m_stopped)
                return;
            // With a and b queued by caller 1, then X by caller 2, the order taken is a, X, b.
            const uint64_t caller = m_turns.front();
            m_turns.pop_front();
            const auto jobs = m_waiting.find(caller);
            next = std::move(jobs->second.front());
            jobs->second.pop_front();
            if (jobs->second.empty())
                m_waiting.erase(jobs);
            else
                m_turns.push_back(caller); // its next call waits for the other callers' turns
            --m_count;
            ++m_running;
        }
        next.job();
        // Destroys the job and its captures outside the lock and before m_running drops, so
        // WaitDrained does not report the queue drained while they still exist.
        next.job = nullptr;
        std::lock_guard lock(m_lock);
        --m_running;
        Left(next.user);
        m_changed.notify_all();
    }
}

void CallQueue::Stop()
{
    std::lock_guard lock(m_lock);
    m_stopped = true;
    m_changed.notify_all();
}

bool CallQueue::WaitDrained(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [this] { return m_count == 0 && m_running == 0; });
}

std::deque<CallQueue::Job> CallQueue::TakeWaiting()
{
    std::lock_guard lock(m_lock);
    std::deque<Job> left;
    // Jobs come out grouped by ascending caller number, not in the order of turns.
    for (auto& [caller, jobs] : m_waiting)
        for (Waiting& waiting : jobs) {
            Left(waiting.user);
            left.push_back(std::move(waiting.job));
        }
    m_waiting.clear();
    m_turns.clear();
    m_count = 0;
    m_changed.notify_all();
    return left;
}

std::deque<CallQueue::Job> CallQueue::TakeWaitingOf(uint64_t caller)
{
    std::lock_guard lock(m_lock);
    std::deque<Job> left;
    const auto jobs = m_waiting.find(caller);
    if (jobs == m_waiting.end())
        return left;
    for (Waiting& waiting : jobs->second) {
        Left(waiting.user);
        left.push_back(std::move(waiting.job));
    }
    m_count -= left.size();
    m_waiting.erase(jobs);
    // A turn left without waiting jobs would send a worker to an entry no longer in m_waiting.
    m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), caller), m_turns.end());
    m_changed.notify_all();
    return left;
}
