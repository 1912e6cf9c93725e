#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/db_tables.h"
#include "catalogue/run_records.h"
#include "catalogue/transfer_job.h"
#include "foundation/blocking_queue.h"
#include "foundation/sync.h"

class COnlineTransferManager;
class CDataBase;
class COnlineLoginManager;

// Outcome codes of a file record handed to the backup operation.
inline constexpr uint32_t kBackupOutcomeUploadFailedConnect = 0xFFF7; // error code 2
inline constexpr uint32_t kBackupOutcomeNoStorage = 0xFFF6;           // error code 7
inline constexpr uint32_t kBackupOutcomeUploadFailed = 0xFFF4;        // any other error
inline constexpr uint32_t kBackupOutcomeComputerDeleted = 0xFFF9;     // stopped, kind 3
inline constexpr uint32_t kBackupOutcomeExpired = 0xFFFF2;            // stopped, kind 5
inline constexpr uint32_t kBackupOutcomeTimestampExpired = 0xFFFF3;   // stopped, kind 6
inline constexpr uint32_t kBackupOutcomeStopped = 0xFFF3;             // stopped, any other kind
inline constexpr uint32_t kBackupOutcomeInvalid = 0xFFFFFFFFu;        // -1: any other status

// What the backup upload manager calls outside itself. The backup operation gives the first
// five; BackupUploadServerLinks fills the rest from the service's managers. Tests fake all.
struct BackupUploadLinks {
    // ---- The backup operation (and its packaging) ----
    // A package refused before upload (CBackupOperationManager::ReportPackageInfo).
    std::function<int(const CBackupFileInfoItem& item)> reportPackageInfo;
    // A finished upload (CBackupOperationManager::ReportBackupInfo).
    std::function<int(const CBackupFileInfoItem& item)> reportBackupInfo;
    // The run's stop mark is set: packages are refused.
    std::function<bool()> isRunStopping;
    // Under the packaging's stop lock: stop word 2 and, under its queue lock, the
    // pause-pending flag 1 and the upload-room event reset.
    std::function<void()> holdPackaging;
    // Under the same locks: stop word 3 and, when the pause-pending flag is 1, the
    // upload-room event set.
    std::function<void()> releasePackaging;

    // ---- The transfer manager ----
    std::function<int(std::vector<CUploadJob>& jobs, int firstJob)> enqueueUploadJobs;
    std::function<int(const std::vector<uint32_t>& jobKeys)> dequeueUploadJobs;
    std::function<void(std::vector<CUploadJob>& jobs)> copyRegisteredJobs;
    // Lets the upload queue recompute its total speed after a completed upload.
    std::function<void()> recomputeTotalSpeed;

    // ---- Database, sign-in, network ----
    std::function<int(const CDBBackUpFileInfo& row)> enqueueBackUpFile;
    // COnlineLoginManager::Util_WriteProfileInt.
    std::function<int(const std::u16string& profile, std::string_view element,
                      std::u16string_view valueName)>
        writeProfileInt;
    // Whether the network detector reports a connection; empty: always.
    std::function<bool()> networkConnected;
    std::function<std::u16string()> localMachineGuid;

    // The client data folder ("sample.txt" lies in it).
    std::string dataFolder;
    // One unit of the wait while the network is down (rand() % 15 units).
    uint32_t networkWaitUnitMs = 1000;
};

// Fills the transfer, database, sign-in and network links from the service's managers and
// the data folder; the backup operation's five stay as given.
void BackupUploadServerLinks(BackupUploadLinks& links, COnlineTransferManager& transfer,
                             CDataBase& database, COnlineLoginManager& login,
                             std::function<bool()> networkConnected);

// The backup side's door to the transfer engine. The packaging thread hands each packed zip
// file over as an upload job (EnQueueBackupJob); the manager registers a copy, passes the job to
// the transfer manager and later receives it back, finished, through BackupJobCallBack. Its
// thread, "BackupManager::BackupManager Thread", turns each finished job into a file record for
// the backup operation, stores completed files in the local database, writes the account's
// space values and holds the packaging back while 1000 jobs are in flight.
//
// Locks: the manager lock (start and stop only, outside the job table lock), the job table lock
// and the result queue's own lock; the last two are taken alone; no lock of this class is held
// while it calls a link.
class CBackupUploadManager
{
  public:
    static constexpr uint32_t kMaxJobsInFlight = 1000;
    static constexpr uint32_t kReleaseAtJobs = 950;
    static constexpr uint32_t kResultQueueMax = 2000;
    static constexpr uint32_t kSampleFileSize = 204800;
    static constexpr uint32_t kStopWaitMs = 200;

    explicit CBackupUploadManager(BackupUploadLinks links);
    // Shuts down.
    ~CBackupUploadManager();
    CBackupUploadManager(const CBackupUploadManager&) = delete;
    CBackupUploadManager& operator=(const CBackupUploadManager&) = delete;

    // Makes "sample.txt" and starts the thread once. True when the thread was started.
    bool StartUp();
    // Closes the result queue, stops the thread and empties the job table. 0.
    int ShutDown();

    // Removes every upload job in flight from the transfer manager, so each reports stopped.
    // The removal's result; 0 when there was nothing to remove.
    int PauseBackupJob();

    // The packaging thread's hand-over. While the run stops, the package is reported (flag 2,
    // 0xFFF3) and deleted and the report's result returned. Otherwise 1 when handed over, 0
    // when the packaging must wait (1000 jobs in flight) or the transfer manager refused.
    int EnQueueBackupJob(const CUploadJob& job, int firstJob);
    int EnQueueMultiBackupJobs(std::vector<CUploadJob>& jobs, int firstJob);

    // The job callback of every upload job; queues the finished ones (status 0, 1, 5).
    int BackupJobCallBack(CUploadJob& job);
    static int BackupJobStatusCallBack(CBackupUploadManager* manager, CUploadJob& job);

    // The outcome flag and code of a finished job (the table the backup operation matches).
    static void OutcomeOf(int32_t status, uint32_t errorCode, int32_t resultKind,
                          uint32_t& failedFlag, uint32_t& code);
    // "sample.txt": kept when it has size bytes, else written with size bytes of fill. The
    // size, or 0 when it cannot be written.
    static uint32_t Util_MakeSampleFile(const std::string& path, char fill, uint32_t size);
    // Removes a regular file; never follows a link. 1 removed or empty path, else 0.
    static int Util_DeleteFile(const std::u16string& path);

    // Jobs registered now (tests).
    size_t JobCount();
    bool IsStarted();

  private:
    static unsigned HandleBackupInfoThreadFunc(void* manager);
    int RunHandleBackupInfo();
    bool WaitHandOver(uint32_t key);
    // Waits while the network is down, in pauses a stop ends; false on the stop.
    bool WaitForNetwork(unsigned& seed);
    void Util_ReleaseCheck();
    void Util_ReleasePackaging();
    int Util_UnregisterBackupJob(uint32_t key);
    int Util_UpdateBackupDB(const CBackupUploadInfo& info);
    int Util_ReportBackupInfo(const CBackupUploadInfo& info);
    int Util_ReadAccountValues();
    void Util_WriteSpaceValues();
    bool StopRequested();

    const BackupUploadLinks m_links;
    CBlockingQueue<CBackupUploadInfo> m_resultQueue;
    std::mutex m_managerLock;
    std::mutex m_jobTableLock;
    std::unordered_map<uint32_t, CUploadJob> m_jobTable;
    bool m_bPackagingHeld = false; // under the job table lock
    // Hand-overs to the transfer manager in progress (under the job table lock): a result
    // whose job is not in the table yet waits for them, so it never comes before its job.
    std::condition_variable m_handOverDone;
    int m_handOvers = 0;
    bool m_bStarted = false;
    uint32_t m_dwThread = 0;
    CEvent m_stop{CEvent::ResetMode::Manual, false};
    CEvent m_threadExit{CEvent::ResetMode::Manual, false};
    std::u16string m_strLastProfile; // the thread's alone
};
