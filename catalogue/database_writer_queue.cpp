/*
 * Bounded hand-over of finished uploads from producers to one reader, all state guarded by one
 * mutex. EnQueue takes ownership and signals the reader; DeQueue gives ownership back and wakes
 * producers blocked in WaitForRoom. Notifications are sent after the mutex is released, so a woken
 * thread does not run straight into it. Signals can merge, so a woken reader should call DeQueue
 * until it returns null.
 */
#include "catalogue/database_writer_queue.h"

#include <chrono>

CBackUpFileWriterQueue::~CBackUpFileWriterQueue()
{
    Close();
    RemoveAll();
}

bool CBackUpFileWriterQueue::Open(uint32_t maximum)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bOpen)
        return false;
    // Items left from before a Close are kept and count towards the new maximum.
    m_dwMaximum = maximum;
    m_bClosed = false;
    m_bOpen = true;
    return true;
}

int CBackUpFileWriterQueue::EnQueue(std::unique_ptr<CDBBackUpFileInfo>& item)
{
    if (!item)
        return 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_bOpen || m_items.size() >= m_dwMaximum)
            return 0;
        m_items.push_back(std::move(item));
    }
    m_itemSignal.Signal();
    return 1;
}

std::unique_ptr<CDBBackUpFileInfo> CBackUpFileWriterQueue::DeQueue()
{
    std::unique_ptr<CDBBackUpFileInfo> item;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_items.empty())
            return nullptr;
        item = std::move(m_items.front());
        m_items.pop_front();
    }
    m_room.notify_all();
    return item;
}

size_t CBackUpFileWriterQueue::RemoveAll()
{
    // Swapped out under the lock, so the records are freed after it is released.
    std::deque<std::unique_ptr<CDBBackUpFileInfo>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dropped.swap(m_items);
    }
    m_room.notify_all();
    return dropped.size();
}

void CBackUpFileWriterQueue::Close()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_bOpen)
            return;
        m_bOpen = false;
        m_bClosed = true;
    }
    m_room.notify_all();
    m_itemSignal.Signal();
}

bool CBackUpFileWriterQueue::WaitForRoom(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Compared in the predicate, so a Wake ends this wait even when the queue is still full; the
    // result is then false.
    const uint64_t wakeCount = m_wakeCount;
    m_room.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        return !m_bOpen || m_items.size() < m_dwMaximum || m_wakeCount != wakeCount;
    });
    return m_bOpen && m_items.size() < m_dwMaximum;
}

void CBackUpFileWriterQueue::Wake()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_wakeCount;
    }
    m_room.notify_all();
    m_itemSignal.Signal();
}

uint32_t CBackUpFileWriterQueue::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<uint32_t>(m_items.size());
}

bool CBackUpFileWriterQueue::IsOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bOpen;
}

bool CBackUpFileWriterQueue::IsClosed() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bClosed;
}
