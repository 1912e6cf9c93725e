/*
 * Passes pieces to a second thread through a single slot: m_data is non-null from the Add that
 * fills it until Loop has finished the work on it.
 */
#include "operations/aside_worker.h"

AsideWorker::AsideWorker(Work work) : m_work(std::move(work)), m_thread([this] { Loop(); }) {}

AsideWorker::~AsideWorker()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void AsideWorker::Add(const unsigned char* data, size_t length)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_data == nullptr; });
    m_data = data;
    m_length = length;
    guard.unlock();
    m_wake.notify_all();
}

void AsideWorker::Wait()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_data == nullptr; });
}

void AsideWorker::Loop()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_quit || m_data != nullptr; });
        // Tests the slot, not m_quit, so a piece handed over before the end is still worked on.
        if (m_data == nullptr)
            return;
        const unsigned char* data = m_data;
        const size_t length = m_length;
        // The lock is free during the work, but m_data stays set, so Add and Wait keep waiting.
        guard.unlock();
        m_work(data, length);
        guard.lock();
        m_data = nullptr;
        m_wake.notify_all();
    }
}
