#pragma once

// Test support: workers that stand in for the upload and download admins, driven by the test,
// and the final report of a job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include "server/transfer_engine.h"
#include "server/transfer_worker.h"

namespace transfer_test
{

// The final report of one job: status, result kind, error code.
struct Final {
    int32_t status = -1;
    int32_t resultKind = -1;
    uint32_t errorCode = 0;
    bool operator==(const Final&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Final& f)
{
    return out << "(" << f.status << ", " << f.resultKind << ", " << f.errorCode << ")";
}

// A new upload of the package at packagePath (size bytes), backed up from filePath on the
// machine guid.
inline CUploadJob PackageJob(const std::u16string& packagePath, const std::u16string& filePath,
                             size_t size, const std::u16string& guid)
{
    CUploadJob job;
    job.m_strPackagePath = packagePath;
    job.m_strFilePath = filePath;
    job.m_strSignature = u"0cc175b9c0f1b6a831c399e269772661";
    job.m_strZipPassword = u"zp";
    job.m_strFolderID = u"1";
    job.m_strBackupSetGUID = guid;
    job.m_strMachineGUID = guid;
    job.m_ullLastModifyTime = 1767225000;
    job.m_ullBackupTime = 1767225600;
    job.SetFileSize(size + 7);
    job.m_dwAssetSize = static_cast<uint32_t>(size);
    job.m_strVersionValue = u"-1";
    job.m_nPersistIndex = -3;
    return job;
}

// Status words of a final report; the others come with a start or a block.
inline bool IsFinal(int32_t status)
{
    return status == DOWNLOAD_STATUS_FAILED || status == DOWNLOAD_STATUS_COMPLETED ||
           status == DOWNLOAD_STATUS_STOPPED;
}

// What the fakes share with the test: a gate that holds every Start, the live workers by job
// id, and whether a started worker ends by itself after a short random time.
class FakeWorkers
{
  public:
    void HoldStarts(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = hold;
        m_changed.notify_all();
    }
    void SelfFinish(bool on) { m_selfFinish = on; }
    bool SelfFinishing() const { return m_selfFinish; }

    // Waits until Start was called for n workers in all.
    bool WaitStarts(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_starts >= n; });
    }
    size_t Starts()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_starts;
    }

    // Called by the fakes.
    void StartGate()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_starts;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
    }
    template <typename Worker> void Register(uint32_t id, Worker* worker)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_live[id] = worker;
    }
    void Forget(uint32_t id, void* worker)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_live.find(id);
        if (it != m_live.end() && it->second == worker)
            m_live.erase(it);
    }
    template <typename Worker> Worker* Find(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_live.find(id);
        return it == m_live.end() ? nullptr : static_cast<Worker*>(it->second);
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    size_t m_starts = 0;
    std::atomic<bool> m_selfFinish{false};
    std::map<uint32_t, void*> m_live;
};

inline void ReportTo(CTransferEngine& engine, UploadWorker& worker, int32_t result)
{
    engine.UploadAdminDone(worker, result, 0, -1);
}
inline void ReportTo(CTransferEngine& engine, DownloadWorker& worker, int32_t result)
{
    engine.DownloadAdminDone(worker, result, 0);
}
inline int32_t StoppedResult(UploadWorker*)
{
    return UPLOADTASK_RESULT_CANCELLED;
}
inline int32_t StoppedResult(DownloadWorker*)
{
    return DOWNLOADTASK_RESULT_PAUSE;
}

// One fake worker. It reports once: when the test finishes it, when it is stopped, or (self
// finishing) after a short random time on its own thread.
template <typename Interface, typename Slot> class FakeWorker final : public Interface
{
  public:
    static constexpr int32_t kSuccess = 1;

    explicit FakeWorker(FakeWorkers& workers) : m_workers(workers) {}
    ~FakeWorker() override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            m_wake.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_slot != nullptr)
            m_workers.Forget(m_slot->id, this);
    }

    bool Start(Slot& slot, CTransferEngine& engine) override
    {
        m_workers.StartGate();
        std::lock_guard<std::mutex> lock(m_lock);
        m_slot = &slot;
        m_engine = &engine;
        if (m_stop)
            return false;
        m_started = true;
        m_workers.Register(slot.id, this);
        if (m_workers.SelfFinishing()) {
            const auto ms = std::random_device()() % 4;
            m_thread = std::thread([this, ms] {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
                lock.unlock();
                Finish(kSuccess);
            });
        }
        return true;
    }

    int Stop(uint32_t) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stop = true;
        m_wake.notify_all();
        if (m_slot == nullptr)
            return 0;
        lock.unlock();
        Finish(StoppedResult(static_cast<Interface*>(this)));
        return 1;
    }

    bool GetStopFlag()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stop;
    }

    // Reports once with result; later calls do nothing.
    void Finish(int32_t result)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_started || m_reported)
                return;
            m_reported = true;
        }
        ReportTo(*m_engine, *this, result);
    }

  private:
    FakeWorkers& m_workers;
    Slot* m_slot = nullptr;
    CTransferEngine* m_engine = nullptr;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_started = false;
    bool m_reported = false;
    std::thread m_thread;
};

using FakeUploadWorker = FakeWorker<UploadWorker, UploadJobSlot>;
using FakeDownloadWorker = FakeWorker<DownloadWorker, DownloadJobSlot>;

} // namespace transfer_test
