#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/blocking_queue.h"
#include "server/task_runners.h"
#include "server/throttle_settings.h"
#include "server/transfer_connections.h"
#include "server/transfer_job_slot.h"
#include "server/transfer_results.h"
#include "server/transfer_settings.h"
#include "server/transfer_worker.h"

// What the engine needs of the transfer manager that owns it.
class TransferEngineOwner
{
  public:
    virtual ~TransferEngineOwner() = default;
    // The dispatcher takes a job out of the dispatching queue: the slot, now Dispatched, or
    // null when the job was already reported.
    virtual std::shared_ptr<UploadJobSlot> TakeDispatchedUpload(uint32_t id) = 0;
    virtual std::shared_ptr<DownloadJobSlot> TakeDispatchedDownload(uint32_t id) = 0;
    // The job's result kind, status and error code are set: report it to its owner.
    virtual void UploadJobDone(const std::shared_ptr<UploadJobSlot>& slot) = 0;
    virtual void DownloadJobDone(const std::shared_ptr<DownloadJobSlot>& slot) = 0;
};

// Between the transfer manager's queues and the per-job workers: one thread,
// "DispatcherThreadFunc", takes jobs from the dispatching queue (up to 1000 waiting) and
// starts a worker for each; the engine keeps a table from job id to worker, turns every
// worker's final result into the job's result kind, status and error code, hands the job back
// to the manager, stops single jobs on short-lived "RemoveJobThreadFunc" threads and stops
// everything at shut-down.
//
// Locks: the engine's lock guards the tables, the started flag and the thread bookkeeping. It
// is taken alone: never held across a worker's Start or Stop, a join, or a call into the
// manager, and never taken under the manager's direction locks. The dispatching queue has its
// own lock, a leaf.
class CTransferEngine
{
  public:
    static constexpr uint32_t kDispatchingQueueMax = 1000;

    explicit CTransferEngine(const TransferSettings& settings);
    // Shuts down, then waits without limit for every thread and worker the engine started,
    // so nothing of it is used after it goes.
    ~CTransferEngine();
    CTransferEngine(const CTransferEngine&) = delete;
    CTransferEngine& operator=(const CTransferEngine&) = delete;

    // false when already started or the dispatcher could not be made.
    bool StartUp(TransferEngineOwner* owner);
    // Closes the dispatching queue, stops every worker (which also wakes a waiting Start),
    // then joins the dispatcher and the removal threads, each bounded. Workers that end later
    // still report; the manager drops what it already reported.
    void ShutDown();
    bool IsStarted();

    // Hand-over from the manager (under its direction lock). The ticket names the job in the
    // dispatching queue; null when the engine is not started or the queue is full.
    const void* Dispatch(uint32_t kind, uint32_t id);
    // Takes a job back out of the dispatching queue (under the manager's direction lock, while
    // the job is Queued); true when it was still there: no worker ever sees it.
    bool RemoveQueued(const void* ticket);
    // True on a download task's thread whose task is handing out the next job: that job's
    // worker is best started here (DispatchHere), so the thread goes straight on to it.
    bool DispatchesHere(uint32_t kind) const;
    // The dispatcher's work for one Queued job without a ticket, on the calling thread (which
    // holds no lock of the manager).
    void DispatchHere(uint32_t kind, uint32_t id);
    // Stops the job's worker on a "RemoveJobThreadFunc" thread; the worker then reports. A
    // job whose worker is not made yet sees its slot's cancel flag instead.
    void RemoveJob(uint32_t kind, uint32_t id);

    // Final reports of the workers; each worker's first report counts, later ones are dropped.
    void UploadAdminDone(UploadWorker& worker, int32_t result, uint32_t errorCode,
                         int32_t uploadIndex);
    void DownloadAdminDone(DownloadWorker& worker, int32_t result, uint32_t value);
    // A download that could not start, reported by its start-failure rules: the job's
    // open-failure and path-too-long flags, then the worker's stop flag. For Start's false and
    // for a worker whose start goes on on its own thread.
    void DownloadStartFailed(DownloadWorker& worker);

    const TransferSettings& Settings() const { return m_settings; }
    // The uploads' kept-alive connections to the transfer endpoint.
    TransferConnections& Connections() { return m_connections; }
    // The lanes the download tasks run beside their own, all files together: what of the
    // downloads that run at once a large file may take when fewer files download.
    std::atomic<uint32_t>& ExtraDownloadLanes() { return m_extraDownloadLanes; }
    // The threads the upload and the download tasks run on, kept for the next task.
    TaskRunners& UploadRunners() { return m_uploadRunners; }
    TaskRunners& DownloadRunners() { return m_downloadRunners; }
    // Workers registered now (tests).
    size_t WorkerCount();

  private:
    struct Ticket;
    // Whoever holds a worker holds its job too, and lets the worker go first. The job counts as
    // running, for its share of the bandwidth, while its record is registered.
    template <typename Worker, typename Slot> struct Record {
        std::shared_ptr<Slot> slot;
        std::shared_ptr<Worker> worker;
        std::shared_ptr<RunningTransfer> running;
    };
    using UploadRecord = Record<UploadWorker, UploadJobSlot>;
    using DownloadRecord = Record<DownloadWorker, DownloadJobSlot>;

    static unsigned DispatcherThreadFunc(void* engine);
    static unsigned RemoveJobThreadFunc(void* request);
    void RunDispatcher();
    void DispatchUpload(uint32_t id);
    void DispatchDownload(uint32_t id);
    void Util_RemoveJob(uint32_t kind, uint32_t id);
    void FinishUpload(const std::shared_ptr<UploadJobSlot>& slot, const JobOutcome& outcome,
                      int32_t uploadIndex, bool setIndex);
    void FinishDownload(const std::shared_ptr<DownloadJobSlot>& slot, const JobOutcome& outcome);
    // Destroys the workers that have reported, outside the lock: all, or all but those a task
    // runner reported (it frees them itself after its task).
    void PurgeRetired(bool all = true);
    // Those that reported on this thread: on a task runner after its task, when nothing of
    // them runs any more.
    void PurgeRetiredHere();
    void ThreadEnded();

    const TransferSettings& m_settings;
    std::mutex m_lock;
    std::condition_variable m_threadsIdle;
    std::unordered_map<uint32_t, UploadRecord> m_mapUploadAdmins;
    std::unordered_map<uint32_t, DownloadRecord> m_mapDownloadAdmins;
    // Workers that reported, with their jobs: the job outlives its worker.
    struct Retired {
        std::shared_ptr<void> slot;
        std::shared_ptr<void> worker; // destroyed first
        std::thread::id reporter;
        bool byRunner = false; // reported on a task runner's thread
    };
    std::vector<Retired> m_retired;
    bool m_bStarted = false;
    std::atomic<bool> m_bAccepting{false}; // read by Dispatch without the lock
    uint32_t m_dispatcherThread = 0;
    bool m_dispatcherRunning = false;
    int m_removalThreads = 0;
    TransferEngineOwner* m_pOTM = nullptr;
    CDispatchingQueue<Ticket> m_dispatchingQueue;
    TransferConnections m_connections;
    std::atomic<uint32_t> m_extraDownloadLanes{0};
    // Last: their threads are joined before anything else of the engine goes.
    TaskRunners m_uploadRunners;
    TaskRunners m_downloadRunners;
};
