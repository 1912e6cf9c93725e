#include "service/call_queue.h"

void CallQueue::Open()
{
    std::lock_guard lock(m_lock);
    m_stopped = false;
}

bool CallQueue::Enqueue(Job job, uint64_t caller)
{
    std::lock_guard lock(m_lock);
    if (m_count >= m_limit || m_stopped)
        return false;
    std::deque<Job>& jobs = m_waiting[caller];
    if (jobs.empty())
        m_turns.push_back(caller);
    jobs.push_back(std::move(job));
    ++m_count;
    m_changed.notify_all();
    return true;
}

void CallQueue::RunWorker()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_stopped || m_count != 0; });
            if (m_stopped)
                return;
            const uint64_t caller = m_turns.front();
            m_turns.pop_front();
            const auto jobs = m_waiting.find(caller);
            job = std::move(jobs->second.front());
            jobs->second.pop_front();
            if (jobs->second.empty())
                m_waiting.erase(jobs);
            else
                m_turns.push_back(caller); // its next call waits for the other callers' turns
            --m_count;
            ++m_running;
        }
        job();
        job = nullptr;
        std::lock_guard lock(m_lock);
        --m_running;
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
    for (auto& [caller, jobs] : m_waiting)
        for (Job& job : jobs)
            left.push_back(std::move(job));
    m_waiting.clear();
    m_turns.clear();
    m_count = 0;
    return left;
}
