#include "server/task_runners.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/thread_lib.h"
#include "platform/event_log.h"

namespace
{
// The runners whose thread this is, and whether its task is ending.
thread_local TaskRunners* t_runners = nullptr;
thread_local bool t_ending = false;
// The ending task handed over a task that this thread takes next.
thread_local bool t_claimed = false;
} // namespace

TaskRunners::TaskRunners(std::u16string name, size_t maxIdle, uint32_t idleMs,
                         std::function<void()> afterTask)
    : m_name(std::move(name)), m_maxIdle(std::max<size_t>(maxIdle, 1)), m_idleMs(idleMs),
      m_afterTask(std::move(afterTask))
{
}

bool TaskRunners::OnEndingThread() const
{
    return t_runners == this && t_ending;
}

bool TaskRunners::OnRunnerThread()
{
    return t_runners != nullptr;
}

TaskRunners::~TaskRunners()
{
    while (!Close(60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Transfer tasks: still waiting for their threads to end");
    }
}

void TaskRunners::Open()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
}

bool TaskRunners::Run(std::function<void()> task)
{
    std::vector<uint32_t> ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_open || !task)
            return false;
        m_work.push_back(std::move(task));
        if (OnEndingThread() && !t_claimed) {
            // This thread is about to be free and takes the task itself: no wake-up, no
            // other thread's caches, and the kept connection stays on its core.
            t_claimed = true;
            return true;
        }
        if (m_idle + m_ending >= m_work.size()) {
            // One thread is enough for one task; waking every idle one per file would cost a
            // context switch of each.
            if (m_idle > 0)
                m_workReady.notify_one();
            return true;
        }
        ++m_threads;
        ended.swap(m_ids);
    }
    // Threads that ended on their own leave the list here.
    std::vector<uint32_t> live;
    for (uint32_t id : ended)
        if (!ThreadLib::Join(id, 0))
            live.push_back(id);

    const uint32_t id = ThreadLib::Create(ThreadFunc, this, [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        m_workReady.notify_all();
    });
    if (id != 0) {
        ThreadLib::SetName(m_name, id);
        live.push_back(id);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_ids.insert(m_ids.end(), live.begin(), live.end());
    if (id != 0 && ThreadLib::Resume(id))
        return true;
    // No new thread: the task waits for a running one, or is not run when there is none.
    --m_threads;
    m_changed.notify_all();
    m_workReady.notify_one();
    if (m_threads > 0)
        return true;
    m_work.clear();
    return false;
}

bool TaskRunners::Close(uint32_t waitMs)
{
    std::vector<uint32_t> ids;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_open = false;
        m_workReady.notify_all();
        ended = m_changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                                   [this] { return m_threads == 0; });
        if (ended)
            ids.swap(m_ids);
    }
    // Each thread's last step after it counted itself out.
    for (uint32_t id : ids)
        while (!ThreadLib::Join(id, 1000)) {
        }
    return ended;
}

void TaskRunners::CurrentTaskEnding()
{
    if (t_runners == nullptr || t_ending)
        return;
    std::lock_guard<std::mutex> lock(t_runners->m_lock);
    ++t_runners->m_ending;
    t_ending = true;
}

size_t TaskRunners::ThreadCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threads;
}

size_t TaskRunners::IdleCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idle;
}

unsigned TaskRunners::ThreadFunc(void* runners)
{
    static_cast<TaskRunners*>(runners)->Loop();
    return 1;
}

void TaskRunners::Loop()
{
    t_runners = this;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        ++m_idle;
        const bool woken = m_workReady.wait_for(lock, std::chrono::milliseconds(m_idleMs), [this] {
            return !m_work.empty() || !m_open || ThreadLib::StopRequested();
        });
        --m_idle;
        if (m_work.empty()) {
            if (!woken || !m_open || ThreadLib::StopRequested())
                break;
            continue;
        }
        std::function<void()> task = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what it holds goes before the next one
        if (m_afterTask)
            m_afterTask();
        lock.lock();
        if (t_ending) {
            t_ending = false;
            t_claimed = false;
            --m_ending;
        }
        if (m_work.empty() && m_idle >= m_maxIdle)
            break;
    }
    --m_threads;
    t_runners = nullptr;
    m_changed.notify_all();
}
