#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "catalogue/transfer_job.h"
#include "server/transfer_job_slot.h"

// The transfer manager's lists of jobs of one direction (its pending and running jobs). They
// have no lock of their own: every member is called under the owner's direction lock. Job
// fields are read under each job's jobLock.
template <typename Slot> class TransferJobList
{
  public:
    void Open(uint32_t maxCount)
    {
        m_maxCount = maxCount;
        m_open = true;
    }
    void Close()
    {
        m_items.clear();
        m_open = false;
    }
    bool IsOpen() const { return m_open; }
    void SetMaxCount(uint32_t maxCount) { m_maxCount = maxCount; }
    uint32_t MaxCount() const { return m_maxCount; }
    uint32_t Count() const { return static_cast<uint32_t>(m_items.size()); }
    bool IsFull() const { return m_items.size() >= m_maxCount; }

    // False for a null slot or a full list.
    bool EnQueue(std::shared_ptr<Slot> slot)
    {
        if (!slot || IsFull())
            return false;
        m_items.push_back(std::move(slot));
        return true;
    }
    // Appends past the maximum (a job that must run at once).
    void Append(std::shared_ptr<Slot> slot) { m_items.push_back(std::move(slot)); }
    // Unlinks the first job with this id; null when absent.
    std::shared_ptr<Slot> RemoveJob(uint32_t id)
    {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if ((*it)->Id() == id) {
                std::shared_ptr<Slot> slot = std::move(*it);
                m_items.erase(it);
                return slot;
            }
        }
        return nullptr;
    }
    std::shared_ptr<Slot> PopFront()
    {
        if (m_items.empty())
            return nullptr;
        std::shared_ptr<Slot> slot = std::move(m_items.front());
        m_items.pop_front();
        return slot;
    }
    const std::deque<std::shared_ptr<Slot>>& Items() const { return m_items; }

  protected:
    std::deque<std::shared_ptr<Slot>> m_items;
    uint32_t m_maxCount = 0;
    bool m_open = false;
};

class CUploadQueue : public TransferJobList<UploadJobSlot>
{
  public:
    // Sum of done bytes per second over the jobs with a package and done bytes; a job with 0
    // elapsed milliseconds gets 1 written back. The last sum when the list is empty.
    uint32_t GetTotalSpeed();
    // One element per job, in list order: status, package length, done bytes, elapsed
    // seconds, file size, the file's and the package's path, job key.
    void GetAllProgress(std::vector<CBackupUploadInfo>& progress);

  private:
    uint32_t m_dwTotalSpeed = 0;
};

class CDownloadQueue : public TransferJobList<DownloadJobSlot>
{
  public:
    // Copies of the jobs in list order.
    void GetAll(std::vector<CDownloadJob>& jobs);
};
