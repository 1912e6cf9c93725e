#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/db_tables.h"
#include "catalogue/folder_manager.h"
#include "catalogue/run_records.h"
#include "foundation/sync.h"
#include "operations/backup_run.h"
#include "operations/folder_listing.h"
#include "operations/md5_worker.h"
#include "operations/operation_events.h"
#include "operations/unchanged_list.h"
#include "server/network_records.h"

// The network side of a scan: the two server requests it makes and the break-off of both.
class ScanNetwork
{
  public:
    using Completion = std::function<int(CONAccessResults*)>;

    virtual ~ScanNetwork() = default;
    // Queues the restore-point time and the folder list (message 107). False when the request
    // was refused: no completion follows.
    virtual bool UploadBackupFolder(uint64_t restorePointTime,
                                    const std::vector<CBackupFolderInfo>& folders,
                                    Completion completion) = 0;
    // Queues a signature query for one path of this machine (message 114). False when refused.
    virtual bool QueryFileSignature(const std::u16string& machineGUID,
                                    const std::u16string& fullPath, Completion completion) = 0;
    // Closes the connections these requests use, so a request in progress fails at once.
    virtual void CloseScanSockets() = 0;
};

// The rest of the service that the scan reads. Set before StartUp; each may be left empty.
struct ScanLinks {
    // The selected folders with their subfolder maps rebuilt (CFolderManager).
    std::function<size_t(std::vector<CBackupFolderInfo>&)> backupFolderList;
    // The network detector's connected flag.
    std::function<bool()> isConnected;
    std::function<std::u16string()> sessionZipPassword;
    std::function<std::u16string()> localMachineGUID;
    // The option SkipLockedFile (default true).
    std::function<bool()> skipLockedFile;
    // The catalogue's all-backup table (CDataBase).
    std::function<int()> loadCatalogue;
    std::function<void()> closeCatalogue;
    std::function<int(const std::u16string& fullPath, std::u16string& zipPassword,
                      std::u16string& signature, std::u16string& versionValue)>
        lookUpCatalogue;
    std::function<int(const CDBBackUpFileInfo& info)> enqueueCatalogue;
    // PersistManager::FindBackupPersistItem.
    std::function<int(CBackupFileInfoItem& item)> findResumeItem;
    // Takes a file to pack (CBackupPackageManager::SetBackupFilePointToPackagingList).
    std::function<void(std::unique_ptr<CBackupFileInfoItem> item)> toPackaging;
    // The pause before a folder list that failed goes again (tests shorten it).
    uint32_t folderRetryMs = 1000;
};

// Scan states.
inline constexpr uint32_t kScanIdle = 0;
inline constexpr uint32_t kScanStartRequested = 1;
inline constexpr uint32_t kScanRunning = 2;
inline constexpr uint32_t kScanDone = 3;

// What one scan found, by outcome.
struct ScanCounts {
    uint32_t scanned = 0;   // decided (every outcome below but the filtered)
    uint32_t queued = 0;    // handed to the run for backup
    uint32_t noDigest = 0;  // a known file whose digest failed: queued, its packing reports it
    uint32_t repeated = 0;  // finished earlier in this resumed run
    uint32_t unchanged = 0; // equal to the stored signature
    uint32_t filtered = 0;  // left out by the user's choice: type, selection, locked test
    uint32_t refused = 0;   // left out for another reason, each reported to the run
};

// The first stage of a backup run: sends the restore point and the folder list, walks the
// selected folders, filters the files and decides which files to back up. Each file is looked
// up by path in the resume state, then the catalogue, then the server; only a file one of them
// holds a signature for is digested by the MD5 workers and compared. A file none of them knows
// goes to the packing undigested: the packing digests what it packs, and that digest is what
// its upload sends. At the end it has the unchanged-file list sent and reports the end of
// scanning.
//
// Threads: "ScannningManager::Scanning Thread" and the MD5 workers. The server's signature
// answers for a bounded look-ahead of listed files are awaited together (at most
// kSignatureAsks asked at a time), and so are their digests; files are decided and handed on
// in listing order.
//
// Lock order: the state lock, then the wait lock; neither is held across a call out of this
// class (network, catalogue, run, packaging).
class CScanningManager
{
  public:
    static constexpr uint32_t kShutDownWaitMs = 1000;
    static constexpr uint32_t kFolderReplyWaitMs = 30000;
    // Refusals of the folder list (the server answered without taking it, each sent again
    // after the links' folderRetryMs) that end the run; a server not reached is waited for.
    static constexpr int kFolderListRefusals = 10;
    // How long a start waits for a stopped walk to leave the folders before it counts as busy.
    static constexpr uint32_t kStoppedWalkWaitMs = 10000;
    // Signature queries in flight at once: below the network manager's ten workers, so other
    // messages still find one.
    static constexpr size_t kSignatureAsks = 8;

    CScanningManager(BackupRun& run, ScanNetwork& network, OperationEvents& events,
                     ScanLinks links);
    ~CScanningManager();
    CScanningManager(const CScanningManager&) = delete;
    CScanningManager& operator=(const CScanningManager&) = delete;

    // Starts the scan thread and the MD5 workers (md5Workers 0: one per core). Non-zero on
    // success.
    int StartUp(unsigned md5Workers = 0);
    // 1 when a scan was started, 0 when not idle or there is nothing to scan.
    int StartScanningBackupFiles();
    // Ends the running scan: digests, the folder-list wait and a signature query stop at once.
    int Stop();
    int ShutDown();
    // 1 (and the scan state 3) when the scan is to end.
    int IsQuit();

    uint32_t GetScanState();
    ScanCounts GetScanCounts();

    // Completion routines; each ignores a reply to a request that is no longer awaited.
    int SendTimeStampAndFolderCallBack(uint64_t sequence, CONAccessResults* results);
    int QueryFileSignatureCallBack(uint64_t sequence, const std::u16string& askedPath,
                                   CONAccessResults* results);
    int MD5CallBack(uint64_t sequence, const std::u16string& digest);

    // Steps of a scan, public for tests; they run on the scan thread.
    int SendTimeStampAndFolder(const std::vector<CBackupFolderInfo>& folders);
    void ProcessEveryoneFiles(const std::u16string& filterText, const CBackupFolderInfo& folder,
                              FolderListing& listing);
    UnchangedFileList TakeUnchangedFiles();
    // The MD5 workers (tests replace their reads).
    CMD5& Md5Worker() { return m_md5; }

    static unsigned ScanThreadFunc(void* argument);

  private:
    // A listed file on its way to a decision: the resume state and the catalogue by path, for
    // a file neither knows the server's answer, then the digest when there is a signature to
    // compare it with.
    struct PendingFile {
        enum class Stage { Ask, Asked, Digest, Decided };
        CBackupFileInfoItem item;
        std::u16string stored; // the signature the digest is compared with
        uint64_t digestSequence = 0;
        uint64_t askSequence = 0;
        Stage stage = Stage::Ask;
        int resume = 0;
        bool changed = false;      // new, or differs from the stored signature
        bool digestFailed = false; // a digest was taken and the file could not be read
    };
    // A signature answer: none yet, or what the server knew of the path.
    struct SignatureReply {
        bool replied = false;
        std::optional<CFileItem> found;
    };

    void Run();
    void ScanFolders(const std::vector<CBackupFolderInfo>& folders);
    void ListAndProcess(const std::u16string& path, const std::u16string& filter,
                        const CBackupFolderInfo& folder);
    // Reports an entry the walk leaves out for a reason not the user's, unless the scan is
    // being stopped.
    void Refuse(RefusedEntry entry);
    // The file or folder at path as a refused entry, named in its parent; what failed with
    // error (an errno).
    void RefusePath(const std::u16string& path, uint64_t size, const std::string& what, int error);
    // The resume state and the catalogue, by path: sets the file's first stage. False when a
    // digest was wanted and the MD5 workers are shut down.
    bool LookUp(PendingFile& file);
    // Moves one file on as far as its answers allow; true when it moved. ended: the MD5
    // workers are shut down, no digest will come.
    bool Advance(PendingFile& file, size_t& asksInFlight, bool& ended);
    // Asks for the digest to compare with stored; false when the workers are shut down.
    bool WantDigest(PendingFile& file, std::u16string stored);
    // Compares the digest with the stored signature.
    void TakeDigest(PendingFile& file, std::u16string digest);
    // Sends the file's signature query; false when it was refused (no answer will come).
    bool AskSignature(PendingFile& file);
    // Hands a decided file on: queued, unchanged or repeated, and counted.
    void Decide(PendingFile& file);
    // Forgets the digests and answers still awaited: late ones are dropped.
    void Abandon(const std::deque<PendingFile>& pending);
    int EnqueuwBackUpJobs(const CBackupFileInfoItem& item);
    // size: the listed size, which lets the digest workers take small files in runs.
    uint64_t RequestDigest(const std::u16string& path, const std::u16string& topFolder,
                           uint64_t size);
    bool StopOrQuit(); // sets the scan state 3 when true
    void ResetScan();
    // Waits up to ms, woken early by shut-down (and by a stop when wakeOnStop); true when the
    // shut-down came.
    bool SleepFor(uint32_t ms, bool wakeOnStop);
    uint32_t OfflinePauseMs();
    // The offline pause, ended early by shut-down or by a start that a stop overtook; true
    // when the shut-down came.
    bool SleepOffline();
    // Takes a pending start whose stop came first (scan state 3); true when there was one.
    bool TakeStoppedStart();

    BackupRun& m_run;
    ScanNetwork& m_network;
    OperationEvents& m_events;
    ScanLinks m_links;
    CMD5 m_md5;
    size_t m_lookAhead = 2;

    CECMutex m_stateLock;
    uint32_t m_scanState = kScanIdle;             // state lock
    std::atomic<uint32_t> m_quit{0};              // written under the state lock
    std::atomic<uint32_t> m_stop{0};              // written under the state lock
    // The folder-list step ended the run itself (a refused resume, or the server's refusal
    // of the folder list): it is not sent again. Scan thread only.
    bool m_runEndedBySend = false;
    // The folder-list step ends the run: the scan is done and the run told; 0.
    int EndRunBySend();
    std::vector<CBackupFolderInfo> m_folderInfos; // state lock

    // Everything the scan thread waits for, and the start request.
    std::mutex m_waitLock;
    std::condition_variable m_waitWake;
    bool m_startPending = false;
    // The scan thread is walking the folders or ending that walk: a stopped walk still checks the
    // stop flag on its way out, so a start must not clear it before then.
    bool m_inFolders = false;
    bool m_threadEnded = true;
    uint64_t m_folderSequence = 0;
    bool m_folderReplied = false;
    bool m_folderUploadError = false;
    bool m_folderUnreached = false; // the error was the server's not being reached
    uint64_t m_signatureSequence = 0;
    std::unordered_map<uint64_t, SignatureReply> m_signatures; // awaited answers
    std::unordered_map<uint64_t, std::optional<std::u16string>> m_digests;
    uint64_t m_arrivals = 0; // raised by every digest and answer that is awaited

    CECMutex m_countsLock;
    ScanCounts m_counts;
    UnchangedFileList m_unchanged; // scan thread only
    std::u16string m_listingMachineGUID;          // scan thread only: this machine's, per listing

    uint32_t m_threadId = 0;
    std::mt19937 m_random;
};
