#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "catalogue/db_tables.h"
#include "foundation/sync.h"

// Completed uploads waiting for the database's writer thread, first in first out. Bounded so a
// burst of uploads cannot grow memory without limit; a producer that finds it full may wait for
// room (WaitForRoom) instead of losing the item. Closing stops new items but keeps the queued
// ones, so the owner can still store them (drain) before it frees what is left.
// Lock: one internal mutex, never held while waiting for the caller.
class CBackUpFileWriterQueue
{
  public:
    static constexpr uint32_t kMaximum = 1000;

    CBackUpFileWriterQueue() = default;
    CBackUpFileWriterQueue(const CBackUpFileWriterQueue&) = delete;
    CBackUpFileWriterQueue& operator=(const CBackUpFileWriterQueue&) = delete;
    ~CBackUpFileWriterQueue();

    // Starts accepting items: open = 1, closed = 0. False (nothing changes) when already open.
    bool Open(uint32_t maximum = kMaximum);
    // 1 queued (the queue owns the item and the reader is woken); 0 for no item, a queue that
    // is not open or that holds the maximum. On 0 the caller keeps the item.
    int EnQueue(std::unique_ptr<CDBBackUpFileInfo>& item);
    // The first item, or null when empty. Also works on a closed queue, for the final drain.
    std::unique_ptr<CDBBackUpFileInfo> DeQueue();
    // Frees every queued item; the number freed.
    size_t RemoveAll();
    // Stops accepting items and wakes every waiter; queued items stay. Nothing when not open.
    void Close();

    // Waits up to ms for room: true when an item could be queued now, false when the time
    // passed or the queue is not open (closing wakes the waiters).
    bool WaitForRoom(uint32_t ms);
    // The reader's wait: true when an item was signalled (or the queue was closed / woken).
    bool WaitForItem(uint32_t ms) { return m_itemSignal.WaitFor(ms); }
    // Wakes the reader and the producers waiting for room (used when the owner stops).
    void Wake();

    uint32_t Count() const;
    bool IsOpen() const;
    bool IsClosed() const;

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_room;
    std::deque<std::unique_ptr<CDBBackUpFileInfo>> m_items;
    uint32_t m_dwMaximum = kMaximum;
    bool m_bOpen = false;
    bool m_bClosed = false;
    uint64_t m_wakeCount = 0; // bumped by Wake so room waiters return
    // One pending signal at most: released once per queued item and once on closing.
    CBinarySemaphore m_itemSignal;
};
