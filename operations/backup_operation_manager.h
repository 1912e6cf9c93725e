#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/folder_manager.h"
#include "catalogue/transfer_job.h"
#include "foundation/sync.h"
#include "operations/operation_events.h"
#include "operations/run_upload_admin.h"
#include "operations/unchanged_list.h"
#include "server/network_records.h"
#include "server/socket_tcp.h"

class CHistoryManager;
class PersistManager;
class ProtocolEnvironment;

// The network manager as the run's reports use it.
class RunReportNetwork
{
  public:
    virtual ~RunReportNetwork() = default;
    // Sends the unchanged-file list (message 106) with the low 32 bits of the restore-point
    // time; the completion runs once with the outcome. False when the request was refused: no
    // completion follows.
    virtual bool RequestUnchangedList(const std::u16string& listXml, uint32_t restorePointTimeLow,
                                      std::function<int(CONAccessResults*)> completion,
                                      uint32_t timeOutMs) = 0;
};

// The rest of the service the run's reports use. Set before use; each may be left empty.
struct BackupOperationLinks {
    PersistManager* persist = nullptr;  // none: the process-wide instance
    CHistoryManager* history = nullptr; // none: the process-wide instance
    RunReportNetwork* network = nullptr;
    ProtocolEnvironment* protocol = nullptr;
    std::function<std::u16string()> localMachineGUID;
    std::function<std::u16string()> serverName;
    std::function<uint32_t()> tickCount; // milliseconds, wrapping at 32 bits
};

// Result of the done report besides 0 and 1.
inline constexpr int kDoneReportComputerDeleted = 9;

// The controller of a backup run. This part holds the run's values that scanning and
// packaging read and write, and the run's three reports: the folder information (step 1), the
// unchanged-file list (step 2) and the done report.
//
// Lock order: the state lock is taken alone; the persist lock is never held with it.
class CBackupOperationManager
{
  public:
    static constexpr uint32_t kUnchangedListTimeOutMs = 120000;
    static constexpr uint32_t kTransferRequestTimeOutMs = 120000;

    CBackupOperationManager(OperationEvents& events, BackupOperationLinks links);
    CBackupOperationManager(const CBackupOperationManager&) = delete;
    CBackupOperationManager& operator=(const CBackupOperationManager&) = delete;

    // Step 1: the step becomes 1 (kept when higher), the resume state stores step 1 and the
    // restore point, and the run's summary row is inserted into the history.
    void SetBackupFolderInfo();
    // Step 2: sends the list once per run (not at step 2 or for an empty list); the step
    // becomes 2 and is stored whatever the outcome. 1 sent or nothing to send, 0 failed.
    int UploadUnchangedList(const std::vector<CUnchangedFileEntry>& files,
                            uint64_t restorePointTime);
    // Completion of message 106 for the request numbered sequence; a late one is ignored.
    int UploadUnchangedListCallBack(uint64_t sequence, CONAccessResults* results);
    // The done report (206) for m_restorePointTime: 1 accepted, 9 this computer was deleted,
    // 0 transport failure, a stop or another answer. timeText is not used.
    int Util_UploadDoneBlock(uint32_t sessionId, const std::u16string& sessionSecret,
                             uint32_t clientUploadId, const std::u16string& timeText,
                             std::u16string machineGUID);

    // The job record that describes the done report (no blocks, is-test 1, no path).
    CUploadJob Util_BuildDoneReportJob(uint32_t sessionId, const std::u16string& sessionSecret,
                                       uint32_t clientUploadId, std::u16string machineGUID);

    // Ends the unchanged-list wait and the done report (pause, cancel, shut-down).
    void SetStopFlag(bool stop);
    void ShutDownReports();

    // ---- run values ----
    int32_t GetBackupSteps();
    void SetBackupSteps(int32_t steps);
    uint64_t GetRestorePointTime() const { return m_restorePointTime.load(); }
    void SetRestorePointTime(uint64_t time) { m_restorePointTime = time; }
    uint64_t GetStartTime() const { return m_startTime.load(); }
    void SetStartTime(uint64_t time) { m_startTime = time; }
    uint32_t GetBackupSchedule() const { return m_backupSchedule.load(); }
    void SetBackupSchedule(uint32_t schedule) { m_backupSchedule = schedule; }
    bool IsResumeDataInconsistent() const { return m_resumeDataInconsistent.load(); }
    void SetResumeDataInconsistent(bool value) { m_resumeDataInconsistent = value; }
    bool IsFolderFileCorrupt() const { return m_folderFileCorrupt.load(); }
    void SetFolderFileCorrupt(bool value) { m_folderFileCorrupt = value; }
    bool IsNoBackupFolder() const { return m_noBackupFolder.load(); }
    void SetNoBackupFolder(bool value) { m_noBackupFolder = value; }
    bool IsDiskSpaceLow() const { return m_diskSpaceLow.load(); }
    void SetDiskSpaceLow(bool value) { m_diskSpaceLow = value; }
    bool IsComputerDeleted() const { return m_computerDeleted.load(); }
    void SetFolderInfos(const std::vector<CBackupFolderInfo>& folders);
    std::vector<CBackupFolderInfo> GetFolderInfos();

  private:
    PersistManager& Persist();
    CHistoryManager& History();
    void StoreSteps(uint32_t steps);

    OperationEvents& m_events;
    BackupOperationLinks m_links;

    CECMutex m_stateLock;
    int32_t m_backupSteps = 0;                    // state lock
    std::vector<CBackupFolderInfo> m_folderInfos; // state lock
    std::atomic<uint64_t> m_restorePointTime{0};
    std::atomic<uint64_t> m_startTime{0};
    std::atomic<uint32_t> m_backupSchedule{0};
    std::atomic<bool> m_resumeDataInconsistent{false};
    std::atomic<bool> m_folderFileCorrupt{false};
    std::atomic<bool> m_noBackupFolder{false};
    std::atomic<bool> m_diskSpaceLow{false};
    std::atomic<bool> m_computerDeleted{false};
    std::atomic<bool> m_shutDown{false};

    // The unchanged-list exchange.
    // The completion does all its work on this object before it wakes the waiter, so nothing
    // of the manager is touched once UploadUnchangedList has returned.
    std::mutex m_unchangedLock;
    std::condition_variable m_unchangedListEvent;
    uint64_t m_unchangedSequence = 0;   // unchanged lock
    uint32_t m_unchangedListResult = 0; // unchanged lock
    bool m_unchangedListDone = false;   // unchanged lock

    CECMutex m_doneLock;
    CTCPSocket m_doneSocket; // done lock
    RunUploadAdmin m_uploadAdmin;
};
