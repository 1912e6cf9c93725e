/*
 * Keeps a mutex-guarded list of pointers that writers append to and readers drain, sleeping on a
 * condition variable until an item arrives or the closed flag is set. Closing swaps the list out
 * under the lock and frees the items afterwards. Signals go out after the lock is released, so a
 * woken reader need not wait for the signalling thread to let go of it.
 */
#include "foundation/blocking_queue.h"

#include <utility>

PointerQueue::PointerQueue(uint32_t maxCount, Deleter deleter)
    : m_dwMaxCount(maxCount), m_deleter(std::move(deleter))
{
}

PointerQueue::~PointerQueue()
{
    Close();
    // Close returns early on an inactive queue without touching its list, so this second sweep is
    // still needed.
    CPointerList rest;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        rest.Swap(m_list);
    }
    DropAll(rest);
}

bool PointerQueue::Open(uint32_t maxCount)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bActive)
        return false;
    // The list is not emptied here: items appended while inactive stay queued and count towards
    // the new maximum.
    m_bClosed = false;
    m_dwMaxCount = maxCount;
    m_bActive = true;
    return true;
}

void PointerQueue::Close()
{
    CPointerList dropped;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bActive)
            return;
        // Set under the lock that readers hold while testing it, so no reader can see it clear and
        // then sleep through notify_all.
        m_bClosed = true;
        dropped.Swap(m_list);
        m_bActive = false;
    }
    m_wake.notify_all();
    // The deleter runs outside the lock so an item's destructor may touch the queue.
    DropAll(dropped);
}

void PointerQueue::DropAll(CPointerList& items)
{
    // Items are never null, so RemoveHead empties the whole list.
    while (void* item = items.RemoveHead()) {
        if (m_deleter)
            m_deleter(item);
    }
}

bool PointerQueue::AppendLocked(void* item)
{
    return item != nullptr && m_list.AddTail(item);
}

bool PointerQueue::Append(void* item)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!AppendLocked(item))
            return false;
    }
    m_wake.notify_one();
    return true;
}

bool PointerQueue::Enqueue(void* item)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Count and append share one lock hold, so two producers cannot both take the last place.
        if (m_list.Count() >= m_dwMaxCount || !AppendLocked(item))
            return false;
    }
    m_wake.notify_one();
    return true;
}

void* PointerQueue::Dequeue()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Queued items are handed out even after Close (they can only be ones appended since);
    // only an empty closed queue ends the reader.
    m_wake.wait(lock, [this] { return !m_list.IsEmpty() || m_bClosed; });
    return m_list.RemoveHead();
}

bool PointerQueue::DequeueAll(std::vector<void*>& items)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return !m_list.IsEmpty() || m_bClosed; });
    if (m_list.IsEmpty())
        return false;
    // Reserving first means a failed allocation throws while the items are still queued.
    items.reserve(items.size() + m_list.Count());
    while (void* item = m_list.RemoveHead())
        items.push_back(item);
    return true;
}

void* PointerQueue::TryDequeue()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list.RemoveHead();
}

bool PointerQueue::Remove(const void* item)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list.Remove(item);
}

uint32_t PointerQueue::Count() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list.Count();
}

bool PointerQueue::IsActive() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bActive;
}

bool PointerQueue::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bClosed;
}
