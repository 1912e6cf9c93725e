#include "service/call_queue.h"

void CallQueue::Open()
{
    std::lock_guard lock(m_lock);
    m_stopped = false;
}

bool CallQueue::Enqueue(Job job)
{
    std::lock_guard lock(m_lock);
    if (m_waiting.size() >= m_limit || m_stopped)
        return false;
    m_waiting.push_back(std::move(job));
    m_changed.notify_all();
    return true;
}

void CallQueue::RunWorker()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_stopped || !m_waiting.empty(); });
            if (m_stopped)
                return;
            job = std::move(m_waiting.front());
            m_waiting.pop_front();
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
    return m_changed.wait_for(lock, limit, [this] { return m_waiting.empty() && m_running == 0; });
}

std::deque<CallQueue::Job> CallQueue::TakeWaiting()
{
    std::lock_guard lock(m_lock);
    std::deque<Job> left;
    left.swap(m_waiting);
    return left;
}
