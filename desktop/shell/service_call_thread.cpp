#include "desktop/shell/service_call_thread.h"

namespace velmo::desktop
{

ServiceCallThread::ServiceCallThread(Connect connect, QObject* parent)
    : QObject(parent), m_connect(std::move(connect))
{
    m_thread = std::thread([this] { Run(); });
}

ServiceCallThread::~ServiceCallThread()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void ServiceCallThread::Post(QObject* owner, Work work)
{
    {
        std::lock_guard lock(m_lock);
        m_jobs.push_back(Job{QPointer<QObject>(owner), std::move(work)});
    }
    m_wake.notify_all();
}

void ServiceCallThread::DropQueued()
{
    std::lock_guard lock(m_lock);
    m_jobs.clear();
}

bool ServiceCallThread::Busy() const
{
    std::lock_guard lock(m_lock);
    return m_running || !m_jobs.empty();
}

void ServiceCallThread::Run()
{
    // Opened at the first call and closed on this thread: a bus connection stays with the
    // thread that made it.
    std::shared_ptr<ServiceApi> api;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
        }
        if (!api && m_connect)
            api = m_connect();
        std::function<void()> then = job.work(api.get());
        job.work = nullptr;
        if (!then) {
            std::lock_guard lock(m_lock);
            m_running = false;
            continue;
        }
        // Delivered through this object, which outlives the thread; the owner is looked at only
        // on the main thread.
        QMetaObject::invokeMethod(
            this,
            [owner = std::move(job.owner), then = std::move(then)] {
                if (owner)
                    then();
            },
            Qt::QueuedConnection);
        std::lock_guard lock(m_lock);
        m_running = false;
    }
    api.reset();
}

} // namespace velmo::desktop
