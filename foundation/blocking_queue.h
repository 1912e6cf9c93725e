#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/pointer_list.h"

// The shared core of the two queues: a list of non-null pointers, a maximum used by Enqueue,
// open and closed flags, and a wake-up for the reader. Items that the queue drops (Close, the
// destructor) go through the owner's deleter. Everything is guarded by one lock; the reader
// waits outside it.
class PointerQueue
{
  public:
    using Deleter = std::function<void(void*)>;

    // Built inactive and not closed. A null deleter drops items without freeing them.
    PointerQueue(uint32_t maxCount, Deleter deleter);
    PointerQueue(const PointerQueue&) = delete;
    PointerQueue& operator=(const PointerQueue&) = delete;
    // Closes, then hands any item still queued (appended after Close) to the deleter. The owner
    // stops its reader before the queue goes.
    ~PointerQueue();

    // When inactive: clears the closed flag, sets the maximum, becomes active; true. False when
    // already open (nothing changes).
    bool Open(uint32_t maxCount);
    // When active: sets the closed flag, hands every queued item to the deleter, becomes
    // inactive and wakes every reader waiting in Dequeue. Otherwise nothing.
    void Close();

    // Appends without a bound. False for a null item or when no node can be allocated; then
    // nothing is queued, no reader is woken and the caller still owns the item.
    bool Append(void* item);
    // Like Append, but false also when the queue already holds the maximum.
    bool Enqueue(void* item);
    // The oldest item; blocks while the queue is empty and not closed; null once closed and
    // empty.
    void* Dequeue();
    // Every queued item, oldest first, appended to items in one lock round; blocks while the
    // queue is empty and not closed. False, with nothing taken, once closed and empty.
    bool DequeueAll(std::vector<void*>& items);
    // The oldest item, or null at once when the queue is empty.
    void* TryDequeue();
    // Unlinks the first queued node holding the item, without freeing it. False when absent.
    bool Remove(const void* item);

    uint32_t Count() const;
    bool IsActive() const;
    bool IsClosed() const;

  private:
    bool AppendLocked(void* item);
    void DropAll(CPointerList& items);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    CPointerList m_list;
    uint32_t m_dwMaxCount;
    bool m_bActive = false;
    bool m_bClosed = false;
    Deleter m_deleter;
};

// Result queue of owned items: producers hand items over with Append, one reader takes them
// with Dequeue. Items still queued when the queue closes or goes are deleted.
template <typename T> class CBlockingQueue
{
  public:
    explicit CBlockingQueue(uint32_t maxCount = 2000)
        : m_queue(maxCount, [](void* item) { delete static_cast<T*>(item); })
    {
    }

    bool Open(uint32_t maxCount) { return m_queue.Open(maxCount); }
    void Close() { m_queue.Close(); }

    // Takes the item over and wakes the reader. On false (null item, no memory) the item is
    // left where it was: the caller still owns it.
    bool Append(std::unique_ptr<T>&& item)
    {
        if (!item || !m_queue.Append(item.get()))
            return false;
        item.release();
        return true;
    }
    // The oldest item; blocks while empty and open; null once closed.
    std::unique_ptr<T> Dequeue() { return std::unique_ptr<T>(static_cast<T*>(m_queue.Dequeue())); }
    // Everything queued, oldest first, appended to items: the reader wakes once for a run of
    // results rather than once per result. Blocks while empty and open; false once closed.
    bool DequeueAll(std::vector<std::unique_ptr<T>>& items)
    {
        std::vector<void*> taken;
        if (!m_queue.DequeueAll(taken))
            return false;
        for (void* item : taken)
            items.emplace_back(static_cast<T*>(item));
        return true;
    }
    // The oldest item, or null at once when none is queued.
    std::unique_ptr<T> TryDequeue()
    {
        return std::unique_ptr<T>(static_cast<T*>(m_queue.TryDequeue()));
    }
    // Takes a queued item back out; null when it is not queued.
    std::unique_ptr<T> Remove(const T* item)
    {
        if (!item || !m_queue.Remove(item))
            return nullptr;
        return std::unique_ptr<T>(const_cast<T*>(item));
    }

    uint32_t Count() const { return m_queue.Count(); }
    bool IsActive() const { return m_queue.IsActive(); }

  private:
    PointerQueue m_queue;
};

// Bounded queue of items that the owner keeps elsewhere (the transfer engine's jobs live in the
// transfer manager's tables). Items dropped by Close go through the deleter given here, which
// may be null when the queue does not own its items.
template <typename T> class CDispatchingQueue
{
  public:
    explicit CDispatchingQueue(std::function<void(T*)> deleter, uint32_t maxCount = 1000)
        : m_queue(maxCount, deleter ? PointerQueue::Deleter(
                                          [deleter](void* item) { deleter(static_cast<T*>(item)); })
                                    : PointerQueue::Deleter())
    {
    }

    bool Open(uint32_t maxCount) { return m_queue.Open(maxCount); }
    void Close() { m_queue.Close(); }

    // False when the queue holds the maximum, for a null item or when no node can be allocated;
    // nothing is queued then.
    bool Enqueue(T* item) { return m_queue.Enqueue(item); }
    T* Dequeue() { return static_cast<T*>(m_queue.Dequeue()); }
    // Unlinks a job that is still waiting; false when the dispatcher already took it.
    bool Remove(const T* item) { return m_queue.Remove(item); }

    uint32_t Count() const { return m_queue.Count(); }
    bool IsActive() const { return m_queue.IsActive(); }

  private:
    PointerQueue m_queue;
};
