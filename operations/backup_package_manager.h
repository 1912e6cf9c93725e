#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"
#include "catalogue/transfer_job.h"
#include "foundation/sync.h"
#include "operations/backup_run.h"
#include "operations/disk_probe.h"
#include "operations/operation_events.h"
#include "operations/zip_package.h"

// Error codes of a file packaging reports.
inline constexpr uint32_t BACKUPFILE_STOPPED_BACKUP_FALIED = 0xfff3;
inline constexpr uint32_t BACKUPFILE_NOENOUGH_DISKSPACE = 0xfff5;
inline constexpr uint32_t BACKUPFILE_NOENOUGH_STORAGESPACE = 0xfff6;
inline constexpr uint32_t BACKUPFILE_OPENED_FAILED = 0xfff8;
inline constexpr uint32_t BACKUPFILE_TOO_LONG_FAILED = 0xffff1;
inline constexpr uint32_t BACKUPFILE_PACKAGE_FAILED = 0xfff1;
// Its package would be 4 GiB or more: no transfer can store it, nor fetch it back.
inline constexpr uint32_t BACKUPFILE_PACKAGE_TOO_LARGE = 0xffff4;

// Stop words of packaging.
inline constexpr uint32_t kPackagingRun = 0;
inline constexpr uint32_t kPackagingStopped = 1;
inline constexpr uint32_t kPackagingUploadQueueFull = 2;
inline constexpr uint32_t kPackagingUploadQueueRoom = 3;

// The rest of the service that packaging uses. Set before InitializePackageManager.
struct PackageLinks {
    std::string dataFolder; // where packages are written
    std::function<bool()> isConnected;
    // The scan state (CScanningManager::GetScanState): 0 idle, 3 done, else scanning.
    std::function<uint32_t()> scanState;
    // The account's total and used space as decimal texts (COnlineLoginManager::GetSpaceInfo).
    std::function<int(std::u16string& total, std::u16string& used)> spaceInfo;
    std::function<std::u16string()> sessionZipPassword;
    // CBackupUploadManager::EnQueueBackupJob: 0 while its queue is full.
    std::function<int(CUploadJob& job, uint32_t mode)> enqueueBackupJob;
    // The option BckupOpenFile (default false).
    std::function<bool()> backupOpenFile;
};

// The second stage of a backup run: packs every file on the packaging list alone into a
// password-protected zip package in the data folder and hands it to the backup upload manager;
// reports the files it cannot pack. Files that fail once are tried again when the list has run
// dry and the scan has ended.
//
// Threads: one "BackupPackagingThread::Packaging Thread" per core (lowered priority), packing
// in parallel from the one list.
//
// Lock order: the stop lock before the queue lock; the list lock, waiting lock and disk-wait
// lock are taken alone. No lock is held across packing, a report or the upload hand-over.
class CBackupPackageManager
{
  public:
    static constexpr uint32_t kShutDownWaitMs = 200;
    static constexpr uint32_t kUploadRoomWaitMs = 60000;
    static constexpr uint32_t kEnqueueMode = 1;

    CBackupPackageManager(BackupRun& run, OperationEvents& events, DiskProbe& disk,
                          PackageLinks links);
    ~CBackupPackageManager();
    CBackupPackageManager(const CBackupPackageManager&) = delete;
    CBackupPackageManager& operator=(const CBackupPackageManager&) = delete;

    // Empties the list, computes the disk threshold and starts the workers (0: one per core).
    // False when no worker could be started.
    bool InitializePackageManager(unsigned workers = 0);
    // Stops the workers; the packages in the data folder stay for a resumed run.
    int ShutDown();

    // The threshold in MiB for a disk of totalBytes (none: unreadable).
    static uint32_t ComputeDiskThreshold(std::optional<uint64_t> totalBytes);
    uint32_t GetDiskThreshold() const { return m_diskThreshold; }

    // Takes ownership and appends; waits (woken by room, a stop or shut-down) while the scan
    // is a full list ahead of the workers. Null is ignored.
    void SetBackupFilePointToPackagingList(std::unique_ptr<CBackupFileInfoItem> item);
    std::unique_ptr<CBackupFileInfoItem> GetBackupFileFromPackagingList();
    void InsertOnePackageErrorFile(const CBackupFileInfoItem& item);

    // Run control (the operation manager).
    void SetStopWord(uint32_t word);
    uint32_t GetStopWord();
    void SetResumeEvent();
    MyZipProgress& Progress() { return m_progress; }
    uint32_t GetPackagedCount() const { return m_packagedCount.load(); }
    void ResetPackagedCount() { m_packagedCount = 0; }
    bool IsWaitingForDiskSpace();
    // Wakes the disk-space wait (a file result, pause, cancel).
    void WakeDiskSpaceWait();

    // The backup upload manager: its queue is full (stop word 2, pause pending) / has room
    // again (stop word 3, upload-room event when a job was refused).
    void HoldPackaging();
    void ReleasePackaging();

    // Tests shorten the disk wait, and lengthen the rest of a stopped worker.
    void SetDiskWaitMs(uint32_t ms) { m_diskWaitMs = ms; }
    // Tests stand a small limit in for the packages' 4 GiB. Set before the run.
    void SetPackageLimit(uint64_t bytes) { m_packageLimit = bytes; }
    // Files to be stored from this size on go to their upload while their package is written.
    static constexpr uint64_t kHandOverEarlyFrom = 32ull << 20;
    void SetHandOverEarlyFrom(uint64_t bytes) { m_handOverEarlyFrom = bytes; }
    void SetStoppedRestMs(uint32_t ms) { m_stoppedRestMs = ms; }

    static unsigned BackupPackagingThreadProc(void* argument);

  private:
    struct TakenItem {
        std::unique_ptr<CBackupFileInfoItem> item;
        bool firstAttempt = false;
    };

    void Run();
    // The next item, or none (waiting bounded while the scan runs).
    TakenItem Take();
    bool RequeueRetries();
    void PackOne(CBackupFileInfoItem& item);
    // The upload job of a new package of the item: of one made anew for an upload the server
    // holds part of, that part is named, to go first.
    CUploadJob JobOf(const CBackupFileInfoItem& item, const ZipPackageResult& packed,
                     uint64_t modifyTime) const;
    // Hands the job to the upload side, waiting while it has no room; false when the service
    // stops meanwhile.
    bool HandOn(CUploadJob& job);
    void Drain();
    void Report(const CBackupFileInfoItem& item, uint32_t failed, uint32_t code);
    uint64_t FreeMiB();
    void WaitForDiskSpace();
    int WaitForResume();
    bool Quit() const { return m_quit.load(); }
    // Waits up to ms; true when shut-down came.
    bool SleepFor(uint32_t ms);
    // A stopped worker's rest: ends early on shut-down, a file to drain or a new stop word
    // (stopChanges no longer seen); true when shut-down came.
    bool RestWhileStopped(uint64_t seen);
    bool Stopped() { return GetStopWord() == kPackagingStopped; }
    // After an item left the list (list lock held): wakes the scan waiting for room.
    void NoteRoom();

    BackupRun& m_run;
    OperationEvents& m_events;
    DiskProbe& m_disk;
    PackageLinks m_links;
    uint32_t m_diskThreshold = 0;
    uint32_t m_diskWaitMs = 30000;
    uint32_t m_stoppedRestMs = 500;
    std::atomic<uint64_t> m_packageLimit{kZipPackageLimit};
    std::atomic<uint64_t> m_handOverEarlyFrom{kHandOverEarlyFrom};
    MyZipProgress m_progress;

    // List, retries, resume event and quit share one lock so every wait sees them together.
    std::mutex m_listLock;
    std::condition_variable m_listWake;
    // Workers waiting for an item (or the next run): one wakes per item listed.
    std::condition_variable m_itemWake;
    std::deque<std::unique_ptr<CBackupFileInfoItem>> m_list;
    std::vector<CBackupFileInfoItem> m_packageErrorFileEntityArray;
    size_t m_listBound = 64;
    unsigned m_firstAttemptsInHand = 0;
    bool m_resumeEvent = false;
    uint64_t m_stopChanges = 0; // list lock: raised by every SetStopWord
    std::atomic<bool> m_quit{false};

    CECMutex m_stopLock;
    uint32_t m_stopWord = kPackagingRun; // stop lock
    CECMutex m_queueLock;
    uint32_t m_pausePending = 0; // queue lock
    bool m_uploadRoom = false;   // queue lock
    std::condition_variable_any m_uploadRoomWake;

    std::mutex m_waitingLock;
    std::condition_variable m_diskWake;
    uint32_t m_waitingFlag = 0;
    bool m_diskWakePending = false;
    std::mutex m_diskWaitSerial; // one worker waits for disk space at a time

    std::atomic<uint32_t> m_packagedCount{0};

    std::mutex m_threadsLock;
    std::condition_variable m_threadsEnded;
    unsigned m_running = 0;
    std::vector<uint32_t> m_threads;
};
