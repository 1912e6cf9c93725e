#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "catalogue/transfer_job.h"
#include "server/transfer_engine.h"
#include "server/transfer_queues.h"
#include "server/transfer_settings.h"

// The service's front for every transfer with the server's transfer endpoint. The backup side
// hands it upload jobs and the restore side download jobs; it copies each job, fills in the
// session values, keeps at most the settings' numbers of uploads and downloads running and up
// to 20000 of each pending, passes running jobs to its engine, reports each job once through the
// job's callback when it ends, and starts pending jobs as running ones finish. It also removes
// (cancels) and breaks (pauses) jobs.
//
// Every accepted job gets exactly one final report (status 0, 1 or 5), however it ends:
// by its worker, by a removal at any moment, by a refused hand-over or by ShutDown. A job that
// is not accepted is neither registered nor reported.
//
// Locks: one lock per direction guards the job table, the two queues, the stages and the
// kick-start holds; jobs are known by ids. No manager lock is held while a callback runs or
// while the engine is asked to stop a worker. Order: direction lock, then a job's jobLock.
class COnlineTransferManager : public TransferEngineOwner
{
  public:
    static constexpr uint32_t kMaxRunning = 3;
    static constexpr uint32_t kMaxPending = 20000;

    // The service's manager: DefaultTransferSettings().
    COnlineTransferManager();
    explicit COnlineTransferManager(TransferSettings settings);
    // Waits for every thread and worker of the engine before the tables go.
    ~COnlineTransferManager() override;
    COnlineTransferManager(const COnlineTransferManager&) = delete;
    COnlineTransferManager& operator=(const COnlineTransferManager&) = delete;

    // Opens the queues, starts the engine and reads the throttle settings. 1.
    int StartUp();
    // Refuses new jobs, shuts the engine down, then reports every job still held as stopped
    // (result kind 2, status 5, error code 1). No report follows its return. 1.
    int ShutDown();

    // ---- Uploads ----

    // Accepts the jobs in order under the resume state's session; the first that cannot be
    // accepted (no session, queues full, not started) ends the call with 0, and it and the
    // rest are not registered. Each accepted job's id goes into m_dwJobKey and its status (2
    // pending, 3 starting) into m_nStatus of the caller's record. firstJob changes nothing.
    int EnQueueMultiUploadJobs(std::vector<CUploadJob>& jobs, int firstJob);
    // Cancels a job wherever it is: a pending or queued one is reported at once (result kind
    // 2, status 5, error code 1), a running one when its worker has stopped. False when the
    // id is not registered.
    bool DeQueueUploadJob(uint32_t jobKey);
    // Cancels each; no pending job starts until all are done, then the kick start runs. 1.
    int DeQueueMultiUploadJobs(const std::vector<uint32_t>& jobKeys);
    // Copies of every registered upload job. 1.
    int Util_CopyRegisteredJobs(std::vector<CUploadJob>& jobs);
    // Of the running uploads, for the progress snapshot.
    uint32_t GetTotalSpeed();
    void GetAllProgress(std::vector<CBackupUploadInfo>& progress);

    // ---- Downloads ----

    // One job per call. A new-run job (m_dwUpdateFlag 1) runs under the signed-in session and
    // is started even when the most downloads run; any other under the resume state's session,
    // started or pending. 0 (nothing registered) without a session or room. The id goes into
    // m_dwJobID.
    int EnQueueMultiDownloadJobs(CDownloadJob& job, int firstJob);
    // Cancel: a pending job is reported at once (result kind 2, status 5, error code 7), a
    // queued one (2, 5, 1), a running one when its worker stopped.
    bool DeQueueDownloadJob(uint32_t jobId);
    int DeQueueMultiDownloadJobs(const std::vector<uint32_t>& jobIds);
    // Pause: marks the job broken by a pause first; a pending job is reported at once (result
    // kind 4, status 5, error code 1), a queued one (2, 5, 1), a running one by its worker.
    bool BreakDownloadJob(uint32_t jobId);
    int BreakMultiDownloadJobs(const std::vector<uint32_t>& jobIds);
    // Copies of the running download jobs (CDownloadQueue::GetAll), for the restore progress.
    void GetRunningDownloads(std::vector<CDownloadJob>& jobs);

    // The signed-in session for new-run downloads; false when there is none.
    bool Util_GetSessionInfo(std::u16string& userId, uint32_t& sessionId,
                             std::u16string& sessionSecret);

    CTransferEngine& Engine() { return m_transferEngine; }
    const TransferSettings& Settings() const { return m_settings; }
    // Registered jobs now (tests).
    size_t UploadJobCount();
    size_t DownloadJobCount();

    // TransferEngineOwner
    std::shared_ptr<UploadJobSlot> TakeDispatchedUpload(uint32_t id) override;
    std::shared_ptr<DownloadJobSlot> TakeDispatchedDownload(uint32_t id) override;
    void UploadJobDone(const std::shared_ptr<UploadJobSlot>& slot) override;
    void DownloadJobDone(const std::shared_ptr<DownloadJobSlot>& slot) override;

  private:
    template <typename Slot, typename Queue> struct Direction {
        using SlotType = Slot;
        std::mutex lock;
        std::unordered_map<uint32_t, std::shared_ptr<Slot>> jobs;
        std::unordered_map<uint32_t, const void*> tickets; // queued jobs' dispatching tickets
        Queue pending;
        Queue running;
        int kickHolds = 0; // while above 0 a finished job starts no pending job
        bool open = false;
    };
    using UploadDirection = Direction<UploadJobSlot, CUploadQueue>;
    using DownloadDirection = Direction<DownloadJobSlot, CDownloadQueue>;

    // What a removal leaves to do once the direction lock is released.
    enum class RemovalStep { None, Report, StopWorker };

    uint32_t NextJobId();
    template <typename D> void KickStart(D& direction, uint32_t kind);
    void Util_KickStartPendingUploadJob();
    void Util_KickStartPendingDownloadJob();
    bool RemoveDownload(uint32_t jobId, bool pause);

    const TransferSettings m_settings;
    std::mutex m_idLock;
    uint32_t m_nextJobId = 0;
    UploadDirection m_uploads;
    DownloadDirection m_downloads;
    // Last: it goes first, after the destructor waited for its threads.
    CTransferEngine m_transferEngine;
};
