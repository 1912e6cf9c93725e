#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Gathers unpacked files into batches that are made durable and put in place together, so many
// small files share their folders' syncs. The placing threads add the files they unpacked; one
// taker takes a batch once it holds maxFiles files or maxBytes bytes, once its oldest file has
// waited maxWait, or at once when no other file is being unpacked or waits to be: a lone file is
// never held back for company that is not coming. While one batch is synced the next gathers.
template <typename T> class PlacingBatchGather
{
  public:
    struct Limits {
        size_t maxFiles = 64;
        uint64_t maxBytes = 32u << 20;
        std::chrono::milliseconds maxWait{10};
        // Files being unpacked and gathered at once; each holds open files until it is placed.
        size_t mostHeld = 64;
    };

    explicit PlacingBatchGather(Limits limits) : m_limits(limits) {}

    // Lets files in again after a Close.
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = false;
    }
    // No file is added or taken from now on; the taker wakes. What is left is taken with
    // TakeLeft.
    void Close()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        m_wake.notify_all();
    }

    // A placing thread begins to unpack a file, once fewer than mostHeld files are being
    // unpacked or gathered: while a sync runs, downloaded files wait as packages, not as open
    // files. False once closed (the file is not unpacked).
    bool WorkBegins()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_closed || HasRoom(); });
        if (m_closed)
            return false;
        ++m_working;
        return true;
    }
    // As WorkBegins, but false at once when the file would have to wait.
    bool TryWorkBegins()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed || !HasRoom())
            return false;
        ++m_working;
        return true;
    }
    void WorkEnds()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_working;
        m_wake.notify_all();
    }

    // Adds an unpacked file of bytes bytes and ends its work. False when closed: the file stays
    // with the caller.
    bool Add(std::unique_ptr<T>& item, uint64_t bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_working;
        m_wake.notify_all();
        if (m_closed)
            return false;
        m_pending.push_back({std::move(item), bytes, std::chrono::steady_clock::now()});
        m_pendingBytes += bytes;
        return true;
    }

    // Waits for the next batch, in the order the files were added. moreWaiting tells whether
    // files wait to be unpacked (asked under the gather's lock). Without wait, takes what is
    // there at once, maybe nothing. False once closed.
    bool Take(std::vector<std::unique_ptr<T>>& batch, const std::function<bool()>& moreWaiting,
              bool wait = true)
    {
        batch.clear();
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (m_closed)
                return false;
            if (!wait)
                break;
            if (m_pending.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto due = m_pending.front().added + m_limits.maxWait;
            if (m_pending.size() >= m_limits.maxFiles || m_pendingBytes >= m_limits.maxBytes ||
                (m_working == 0 && !moreWaiting()) || std::chrono::steady_clock::now() >= due)
                break;
            m_wake.wait_until(lock, due);
        }
        uint64_t bytes = 0;
        while (!m_pending.empty() && batch.size() < m_limits.maxFiles &&
               (batch.empty() || bytes + m_pending.front().bytes <= m_limits.maxBytes)) {
            bytes += m_pending.front().bytes;
            batch.push_back(std::move(m_pending.front().item));
            m_pending.pop_front();
        }
        m_pendingBytes -= bytes;
        if (!batch.empty())
            m_wake.notify_all(); // room for the placing threads
        return true;
    }

    // The files still gathered, for the caller to discard.
    std::vector<std::unique_ptr<T>> TakeLeft()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::unique_ptr<T>> left;
        for (Pending& pending : m_pending)
            left.push_back(std::move(pending.item));
        m_pending.clear();
        m_pendingBytes = 0;
        return left;
    }

  private:
    // Fewer than mostHeld files are being unpacked or gathered; the caller holds the lock.
    bool HasRoom() const
    {
        return m_pending.size() + static_cast<size_t>(m_working) < m_limits.mostHeld;
    }

    struct Pending {
        std::unique_ptr<T> item;
        uint64_t bytes = 0;
        std::chrono::steady_clock::time_point added;
    };

    const Limits m_limits;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Pending> m_pending; // m_lock
    uint64_t m_pendingBytes = 0;   // m_lock
    int m_working = 0;             // m_lock
    bool m_closed = false;         // m_lock
};
