#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/block_array.h"
#include "foundation/sync.h"
#include "server/http_transport.h"
#include "server/socket_tcp.h"
#include "server/transfer_settings.h"
#include "server/transfer_worker.h"

class CUploadTask;
class TaskRunners;
class TransferConnections;

// Runs one upload job for the transfer engine: starts one CUploadTask whose thread checks the
// account's quota, asks the job's owner through its callback, opens the package as a block file,
// creates the upload on the server or resumes a stored one, and sends the blocks. A task that ends with a server
// disconnect (-3) or a file-size error (10) makes the admin release the server's partial file
// and send the whole package again under a new upload id. Then it reports the job once.
//
// The backup operation also keeps a job-less admin for its stop flag alone (SetStopFlag),
// which its own transfer-endpoint exchanges check.
//
// Threads: Start runs on the engine's dispatcher and only starts the task; the checks, the
// creation, the blocks and a restart run on the task's thread (a start that fails there is
// reported by the admin with the engine's start-failure rules); Stop on a removal thread or at shut-down. The admin's lock guards its flags,
// state and task list; it is never held across network I/O, a wait, a join or the report.
class CUploadAdmin : public UploadWorker, public UploadExchangeAdmin
{
  public:
    // A job-less admin: only its stop flag is used.
    CUploadAdmin();
    explicit CUploadAdmin(const TransferSettings& settings);
    // Stops and joins every task thread.
    ~CUploadAdmin() override;
    CUploadAdmin(const CUploadAdmin&) = delete;
    CUploadAdmin& operator=(const CUploadAdmin&) = delete;

    // UploadWorker
    bool Start(UploadJobSlot& slot, CTransferEngine& engine) override;
    int Stop(uint32_t waitMs) override;

    // UploadExchangeAdmin
    bool GetStopFlag() override { return m_bStop.load(); }
    bool HasCurrentJob() override;
    std::u16string JobCookie() override;
    void SetJobCookie(const std::u16string& cookie) override;

    // The job-less admin's stop flag (set by pause and cancel, cleared at a run's start).
    void SetStopFlag(bool stop);

    // Called by a new task's thread before its blocks: the checks and the creation or resume.
    // The first block to send, or -1 when the start failed and the job was reported.
    int32_t PrepareOnTaskThread();
    // The engine's kept-alive connections; null without an engine.
    TransferConnections* Connections();
    // The engine's upload task threads; null without an engine.
    TaskRunners* Runners();

    // Called by the task thread as it ends; may run a restart on that thread.
    void UploadTaskDone(CUploadTask& task, int32_t result);
    // Called by the task thread for a file-size error: release, start again from block 0.
    void RestartAfterFileSizeError(CUploadTask& task);
    // Called by the task thread when the package's packing failed while its blocks went:
    // what the server holds of it is released and the job fails.
    void PackageFailed(CUploadTask& task);

    CUploadJob* GetCurrentJob();
    UploadJobSlot* GetSlot() { return m_slot; }
    CBlockArrayFile& GetBlockFile() { return m_blockFile; }
    const TransferSettings& Settings() const { return *m_settings; }
    // Waits of the admin and its task: true when the admin was stopped meanwhile.
    bool WaitStopped(uint32_t ms);
    // The same before a try of a server that was not reached: ends once it answers again.
    bool PauseForServer(uint32_t ms);
    // Time bases of the job's elapsed seconds and milliseconds.
    int64_t StartSeconds();
    int64_t StartTickMs();

    // The account's quota allows a package of this many bytes.
    static bool QuotaAllows(const std::u16string& total, const std::u16string& used,
                            uint64_t packageSize);

  private:
    enum class State { Idle, Starting, Running, Ended };
    enum class Creation { Created, Refused, Failed, Stopped };

    bool Util_Start();
    bool Util_Prepare();
    bool Util_LaunchTask(int32_t firstBlock);
    void Util_SetRunning(uint32_t clientUploadId);
    Creation Util_CreateLoop(uint32_t& clientUploadId);
    bool Util_ReleaseLoop(uint32_t pauseMs);
    bool Util_WaitForNetwork(bool& wasDown);
    bool Util_OpenBlockFile();
    void Util_Resume();
    bool Util_StartTask();
    void Util_RestartAfterDisconnect();
    // Counts a restart of the whole upload; false once there were more than
    // maxAnsweredFailures (each was the server's answer), or when a stop
    // ended the growing pause before it.
    bool Util_MayRestart();
    void Report(int32_t result, uint32_t errorCode, int32_t uploadIndex);
    void ReportStartFailure();
    void SetJobErrorCode(uint32_t code);
    uint32_t JobErrorCode();
    bool Stopped() { return m_bStop.load(); }

    const TransferSettings* m_settings = nullptr;
    std::mutex m_lock;
    std::condition_variable m_stateChanged;
    State m_state = State::Idle;
    std::atomic<bool> m_bStop{false};
    bool m_bLastBlockDone = false;
    int32_t m_nResult = 1;
    CEvent m_stopEvent{CEvent::ResetMode::Manual, false};
    std::unique_ptr<CUploadTask> m_task;               // the running task
    std::vector<std::unique_ptr<CUploadTask>> m_ended; // tasks whose threads end or ended
    int64_t m_tStart = 0;
    int64_t m_startTickMs = 0;
    uint32_t m_restarts = 0; // the task threads', one after another

    UploadJobSlot* m_slot = nullptr;
    CTransferEngine* m_pEngine = nullptr;
    CBlockArrayFile m_blockFile;
    CTCPSocket m_socketCreate;
    CTCPSocket m_socketRelease;

    friend class CUploadTask;
};
