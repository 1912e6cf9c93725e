#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "catalogue/run_records.h"
#include "catalogue/transfer_job.h"
#include "foundation/blocking_queue.h"
#include "foundation/sync.h"
#include "operations/operation_events.h"
#include "operations/package_follower.h"
#include "operations/restore_placing.h"
#include "operations/restore_placing_batch.h"
#include "operations/restore_trash.h"

struct RestorePaths;

class CHistoryManager;
class COnlineTransferManager;

// Restore state word (the backup state word's scale).
inline constexpr int32_t RESTORE_STANDING_BY = 0;
inline constexpr int32_t RESTORE_STARTING = 1;
inline constexpr int32_t RESTORE_STARTED = 2;
inline constexpr int32_t RESTORE_RUNNING = 3;
inline constexpr int32_t RESTORE_CLEANING = 4;
inline constexpr int32_t RESTORE_FINISHED = 5;
inline constexpr int32_t RESTORE_CANCELLING = 6;
inline constexpr int32_t RESTORE_CANCELLED = 7;
inline constexpr int32_t RESTORE_PAUSING = 8;
inline constexpr int32_t RESTORE_PAUSED = 9;

// Commands of the command thread.
inline constexpr uint32_t kRestoreCommandCancel = 1;
inline constexpr uint32_t kRestoreCommandPause = 2;
inline constexpr uint32_t kRestoreCommandResume = 3;

// Result codes of a restore's detail rows besides 0 (placed).
inline constexpr uint32_t kRestoreDetailFailed = 1;
inline constexpr uint32_t kRestoreDetailNoConnection = 5;
inline constexpr uint32_t kRestoreDetailPathTooLong = 10;
inline constexpr uint32_t kRestoreDetailCannotCreate = 11;

// The download side of the transfer manager as a restore uses it; tests fake it.
class RestoreTransferSide
{
  public:
    virtual ~RestoreTransferSide() = default;
    // 0 refuses (queues full or no session in the resume state); the id goes into the job.
    virtual int EnQueueMultiDownloadJobs(CDownloadJob& job, int firstJob) = 0;
    virtual int DeQueueMultiDownloadJobs(const std::vector<uint32_t>& jobIds) = 0;
    virtual int BreakMultiDownloadJobs(const std::vector<uint32_t>& jobIds) = 0;
    virtual void GetRunningDownloads(std::vector<CDownloadJob>& jobs) = 0;
};

// The service's transfer manager behind that interface.
class TransferManagerRestoreSide : public RestoreTransferSide
{
  public:
    explicit TransferManagerRestoreSide(COnlineTransferManager& manager) : m_manager(manager) {}
    int EnQueueMultiDownloadJobs(CDownloadJob& job, int firstJob) override;
    int DeQueueMultiDownloadJobs(const std::vector<uint32_t>& jobIds) override;
    int BreakMultiDownloadJobs(const std::vector<uint32_t>& jobIds) override;
    void GetRunningDownloads(std::vector<CDownloadJob>& jobs) override;

  private:
    COnlineTransferManager& m_manager;
};

// A job's report on its way to the info thread. A finished download is unpacked on a placing
// thread and put in place with its batch first, which leaves its result here.
struct RestoreReport : CRestoreDownloadInfo {
    explicit RestoreReport(const CDownloadJob& job) : CRestoreDownloadInfo(job) {}
    static constexpr int kNotPlaced = -1;
    int placing = kNotPlaced;
    std::unique_ptr<UnpackedFile> unpacked; // waiting for its batch
    // What unpacked its package as it downloaded, if anything did.
    std::shared_ptr<PackageFollower> followed;
    // What its placing tells beside its result: why it failed, the owner a file system that takes
    // none gave it (with its folder's file system), a user's file kept beside its target.
    std::string why;
    std::string ownerNote;
    dev_t device = 0;
    PlacingLeftover kept;
    // The unpacked file's size, as its package gave it: the whole size of a file of 4 GiB or
    // more whose list held only the low half. 0 when not known.
    uint64_t placedSize = 0;
    // Not a job's report: the start of this batch has handed out what it will, and this many
    // files of the list were not handed out.
    uint64_t handOutEnd = 0;
    uint32_t notHandedOut = 0;
};

// The signed-in session a new batch runs under.
struct RestoreSession {
    uint32_t sessionId = 0;
    std::u16string sessionSecret;
    std::u16string userId;
};

// The rest of the service the restore reaches. Set before StartUp; empty members do nothing.
struct RestoreManagerLinks {
    RestoreTransferSide* transfer = nullptr;
    PersistManager* persist = nullptr;  // none: the process-wide instance
    CHistoryManager* history = nullptr; // none: the process-wide instance
    std::string registryPath;           // empty: the service's registry store
    std::string programFolder;          // holds Options.ini
    // The backup state word, read under the backup manager's state lock.
    std::function<int32_t()> backupStateWord;
    // The restore took the resume state over from a paused or interrupted backup.
    std::function<void()> backupGivenUp;
    // The signed-in session; false when there is none.
    std::function<bool(RestoreSession&)> session;
    std::function<void()> clearLocalCatalogue; // the server deleted this computer
    // The folders that a computer's backed-up selection names: this computer's own record, or
    // another's folder list as the server gave it. A restore to former places writes only
    // beneath them; without the link it writes nothing there.
    std::function<std::vector<std::u16string>(const std::u16string& machineGuid)> backedUpFolders;
    std::function<void()> startWaitScheduleTask;
    std::function<void()> startSpeedDetector; // restore mode
    std::function<void()> stopSpeedDetector;
    std::function<void()> readThrottleSettings;
    std::function<uint32_t()> tickCount;        // milliseconds, wrapping at 32 bits
    std::function<std::u16string()> utcNowText; // "%Y-%m-%d %H:%M:%S" of the UTC clock
    // The folders selected for backup, as the user named them: a file going back to its place
    // is reached from the one that holds it.
    std::function<std::vector<std::u16string>()> selectedFolders;
    // The home folder of a user id, for the trash a replaced file goes to; empty: the password
    // database.
    TrashHomeLookup trashHomeOf;
    // How often the progress of running downloads reaches the info thread, and how long the
    // sum of their shares is taken as it was (0: every time). Progress is only shown.
    uint32_t progressReportMs = 250;
    // How placed files are made durable (tests); empty: the system's syncs.
    PlacingSyncs placingSyncs;
};

// The controller of restores: takes a batch of files from the restore list, hands one download
// job per file to the transfer side, places every downloaded file (see restore_placing.h),
// keeps the progress, the history and the resume state, and serves pause, resume and cancel.
//
// Threads: the placing threads "CRestoreManager::Placing Thread" unpack downloaded files side by
// side while downloads go on, and "CRestoreManager::Placing Batch Thread" makes the unpacked
// files durable and puts them in place a batch at a time; the info thread
// "CRestoreManager::CRestoreManager Thread" handles the per-file results one at a time; the
// command thread "CRestoreManager::StartRestoreCmd Thread" runs the commands and the control
// interface's accepted starts in order; the sign-in starts on its own.
//
// Lock order: m_startLock, then m_commandLock, then at most one of m_stateLock,
// m_statisticsLock, m_jobTableLock, m_waitFlagLock, m_pauseMarkerLock (m_stateLock encloses
// m_statisticsLock only for the state word's write). The backup manager's state lock is taken
// alone. The resume state's lock is never taken under m_statisticsLock or m_jobTableLock.
class CRestoreManager
{
  public:
    CRestoreManager(OperationEvents& events, RestoreManagerLinks links);
    ~CRestoreManager();
    CRestoreManager(const CRestoreManager&) = delete;
    CRestoreManager& operator=(const CRestoreManager&) = delete;

    // Opens the info queue and starts the info thread. 0 when already started.
    int StartUp();
    // Closes the queue, stops the threads and frees the running jobs. 0.
    int ShutDown();

    // Starts a batch from the restore list the service keeps (PersistManager::RestoreListPath);
    // 1 started, 0 refused or failed. caller: the user a new batch runs for (a link on the way
    // to its root is followed only when root or he owns it; without one, root's links alone);
    // a resumed batch runs for the user it was started for, whoever resumes it.
    uint32_t StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                           const std::u16string& machineName,
                                           std::optional<uint32_t> caller = std::nullopt);
    // The control interface's start: checkedListPath (a checked list in the data folder) is
    // moved over the restore list only when the batch is accepted, so a refused start leaves
    // the list an interrupted restore resumes from. 1 accepted, 0 refused; the file at
    // checkedListPath is gone when it was taken. The batch itself starts on the command thread
    // (handing out its jobs waits for room in the transfer queue), so this returns at once.
    // callerUid: the user who asked for it, as the batch runs for him (above).
    uint32_t StartRestoreFromList(const std::string& checkedListPath,
                                  const std::u16string& machineGuid,
                                  const std::u16string& machineName, uint32_t callerUid);

    // The control interface's command entry: 1 cancel, 2 pause, 3 resume, run in order on the
    // command thread. False when the command is unknown or no thread could start.
    bool PostCommand(uint32_t command);
    int PauseRestoreOperation();
    int CancelRestoreOperation();
    void ResumeRestore();

    // Progress for the control interface and the speed detector.
    int GetRestoreStatistics(std::u16string& currentFilePath, int32_t& status, uint64_t& totalSize,
                             uint64_t& doneSize, uint64_t& currentFileSize, uint64_t& doneZipSize,
                             uint64_t& currentDoneSize, uint32_t& totalCount,
                             uint32_t& completeCount, uint32_t& stoppedCount,
                             uint32_t& failedCount);
    RESTOREOPSTATISTICS GetStatisticsSnapshot();
    // The state word, read under the statistics lock.
    int32_t GetRestoreStatus();
    // The sign-in's restart after a service restart: 3 without a notification.
    void MarkRestartedBySignIn();
    // The service is stopping: transfers it ends leave their files to the resume, no batch
    // ends, finished or paused, and none starts or resumes, until the next start.
    void ServiceStopping();
    uint32_t GetPauseFlag();

    // The path question: the control interface reads and clears the raised flag and answers.
    // Answer 2 also cancels the restore.
    bool TakePathTooLong();
    void AnswerPathQuestion(uint32_t answer);
    uint32_t IsNoPermissionToWrite() const { return m_noPermissionToWrite.load(); }
    // A file of the batch failed for lack of disk space (or quota).
    uint32_t IsNoEnoughSpace() const { return m_noEnoughSpace.load(); }

    // The download side's links to this batch.
    int StoreRestoreJobs(int32_t blockIndex, const CDownloadJob& job);
    bool RestoreInOneFolder() const { return m_restoreInOneFolder.load() != 0; }
    void RaisePathTooLong();
    bool PathPromptArmed() const { return m_pathPromptArmed.load() != 0; }
    void SetNoPermissionToWrite() { m_noPermissionToWrite = 1; }
    void SetNoEnoughSpace() { m_noEnoughSpace = 1; }
    // The path question waited its bound with no answer: taken as "Skip".
    void PathQuestionUnanswered();
    // The resume state's hook: the current file's done size.
    uint64_t CurrentFileDoneSize();

    // The completion callback of every restore job.
    int RestoreJobCallBack(CDownloadJob& job);
    // The download side's: a large package is about to be downloaded into its file; its entry
    // is unpacked as it comes (see PackageFollower), while fewer than kMostFollowers are.
    void FollowPackage(const CDownloadJob& job, OwnedFd package,
                       std::shared_ptr<WrittenPackage> written);
    static constexpr size_t kMostFollowers = 4;

    // Read and cleared by the control interface; kept at 0 here.
    std::atomic<uint32_t> m_restoreResultCode{0};
    // 1 once a cancel was accepted for the batch; for the progress snapshot.
    std::atomic<uint32_t> m_cancelAccepted{0};

    // Tests.
    uint32_t GetRestoreJobCount();
    bool IsRestoreJobTableEmpty();
    // A start hands a job out only while this many or fewer of its batch are still to be
    // downloaded, and a start waiting for room is woken when a downloaded or finished job leaves
    // this many or fewer. Files downloaded but not yet placed and reported do not count: they
    // wait for placing and its syncs while the next files download.
    static constexpr uint32_t kWakeJobCount = 100;
    // The most jobs of a batch held at once, downloaded or not: bounds the memory of files that
    // wait to be placed.
    static constexpr uint32_t kMostJobsHeld = 1000;

  private:
    struct CommandThread;

    static unsigned HandleRestoreInfoThreadFunc(void* manager);
    static unsigned HandleRestoremCmdThreadFunc(void* manager);
    static unsigned PlacingThreadFunc(void* manager);
    static unsigned PlacingBatchThreadFunc(void* manager);
    void RunInfoThread();
    void RunPlacingThread();
    void RunPlacingBatchThread();
    static void JoinPlacingThreads(const std::vector<uint32_t>& threads);
    void RunCommands();

    uint32_t Util_Start(std::u16string machineGuid, std::u16string machineName,
                        std::optional<uint32_t> caller);
    // The start's resume state: taken over from the stopped batch when resuming (its machine,
    // user and start time), else made for the new one.
    void Util_TakeResumeState(bool resuming, const RestoreSession& session, bool signedIn,
                              uint32_t overwrite, std::optional<uint32_t> caller,
                              std::u16string& machineGuid, std::u16string& machineName);
    // Fails and counts the files that could only be placed outside their target; on a resume
    // clears what the stopped run left beside the others.
    void Util_RefuseUnsafeEntries(RestoreEntryList& entries, const std::u16string& destination,
                                  bool oneFolder, const std::vector<std::u16string>& selected,
                                  const std::vector<std::u16string>& backedUp, bool resuming);
    // Hands the batch's jobs out in a window (see kWakeJobCount) and queues its hand-out end for
    // the info thread; 1 when the batch runs or ended at once, 0 when it failed to start.
    uint32_t Util_HandOutBatch(RestoreEntryList& entries,
                               const std::vector<std::u16string>& selected, uint32_t overwrite);
    // False when a link that neither root nor the batch's user owns leads to root: its files
    // are refused, and the event log and the desktop program are told.
    bool Util_RootReachable(const std::u16string& root);
    bool IsStartRefused();
    bool SignedInSession(RestoreSession& session);
    bool CanStartWithoutSession();
    uint32_t FailStart(bool clearResume);
    // Hands the job out once the batch has room; false when it was not (a final refusal, a
    // command, a cancel or a stop), and nothing more goes out.
    bool Util_HandOutJob(CDownloadJob& job, int firstJob);
    bool WaitForRoom(bool refused);
    bool HandOutInterrupted() const;
    void StopHandingOut();
    bool HandOutPending();
    void Util_EndHandOut(const RestoreReport& report);
    // The batch's target folders made so far (root, folder): each is made once.
    using MadeFolders = std::set<std::pair<std::u16string, std::u16string>>;
    CDownloadJob Util_PrepareJob(PersistManager::RestoreListEntry&& entry,
                                 const std::vector<std::u16string>& selected, uint32_t overwrite,
                                 MadeFolders& madeFolders);
    void Util_PrepareBatchJobsRestore();
    int BatchJobsStart();
    int BatchJobsDone(uint32_t paused);

    // True at most once per progressReportMs: a running download's progress goes on to the
    // info thread.
    bool ProgressReportDue();
    // The running downloads' shares of their files' sizes, summed at most every
    // progressReportMs.
    struct RunningShare {
        uint32_t jobId = 0;
        uint64_t share = 0;
        uint32_t done = 0;
    };
    void Util_SumRunningShares();

    void SetState(int32_t state); // notified, under m_stateLock
    void HandleResult(std::unique_ptr<RestoreReport> info);
    int Util_DealWithTempFile(RestoreReport& info);
    // The follower of the job's package, taken out of the running ones; null when none.
    std::shared_ptr<PackageFollower> TakeFollower(uint32_t jobId);
    void DropFollowers();
    // A placed file's whole size, when its package told more than the list: the file and the
    // batch count it from now on.
    void Util_TakePlacedSize(RestoreReport& info);
    // The first half of placing: the package unpacked beside its target.
    int Util_UnpackTempFile(RestoreReport& info, UnpackedFile& unpacked);
    // The placing request of a downloaded file; false when its paths are not valid.
    bool Util_PlacingRequestOf(RestoreReport& info, PlacingRequest& request);
    // What a stopped run left beside the entry's target goes before the resume fetches it.
    void Util_ClearLeftoverOf(const PersistManager::RestoreListEntry& entry,
                              const RestorePaths& paths);
    // What the ledger's records name, and the records (see Util_ClearRecordedLeftovers).
    void Util_ClearLeftoversOfStoppedRuns();
    // A user's file kept beside its target: an event record and a "Failure" row say where.
    void Util_ReportKeptFile(const PlacingLeftover& kept);
    // The event records a placed or failed file gets.
    void Util_TellPlacing(const RestoreReport& info, int placed);
    // The last: a placed file moved to its flat name in a one-folder restore.
    int Util_FinishPlacing(CRestoreDownloadInfo& info, int result);
    int Util_UpdateUI(const CRestoreDownloadInfo& info);
    // Writes a detail row under the batch's summary, a placed file's at most once.
    void Util_WriteDetailRow(const CHistoryFileData& row);
    void Util_RemoveTempFile(const CRestoreDownloadInfo& info);
    // Records the file as finished (index kPersistIndexFinished) or failed for good
    // (kPersistIndexFailed).
    int Util_StoreRestoreResult(const CRestoreDownloadInfo& info,
                                int32_t index = kPersistIndexFinished);
    void Util_WakeRule();
    void Util_SpecialCase(uint32_t errorCode);
    void InsertSummaryRow(const std::u16string& key, const std::u16string& text, uint32_t startTick,
                          uint32_t result);
    void Util_OverWriteSummaryHistroy(uint32_t outcome);

    int Util_AddRestoreJob(CDownloadJob&& job);
    // The job's download is complete: it leaves the window of downloads.
    void MarkDownloaded(uint32_t jobId);
    // Whether the batch has room for one more job (see kWakeJobCount).
    bool HasRoom();
    int Util_RemoveRestoreJob(const CRestoreDownloadInfo& info);
    void Util_ClearRestoreJobTable();
    // The jobs of the table still at the transfer side (not yet downloaded).
    std::vector<uint32_t> RunningJobIds();
    void SetJobsWaitFlag(uint32_t value);
    void SetPauseFlag(uint32_t value);

    PersistManager& Persist();
    CHistoryManager& History();
    std::string PlacingLedgerPath();
    void WriteRegistry(const char* key, const char* name, uint32_t value);
    uint32_t ReadRegistry(const char* key, const char* name);
    std::u16string ReadRegistryText(const char* key, const char* name);
    uint32_t Ticks();
    std::u16string NowText();
    // Now as a summary key no row of the history holds yet.
    std::u16string UnusedSummaryKey();
    // The key of the run's finished or failed row, when its end is written already.
    std::optional<std::u16string> EndRowOfRun(const std::u16string& runKey);

    OperationEvents& m_events;
    RestoreManagerLinks m_links;

    int32_t m_restoreStatus = RESTORE_STANDING_BY; // writes: m_stateLock or m_statisticsLock
    RESTOREOPSTATISTICS m_statistics;              // m_statisticsLock
    // Batch counters: the info thread and the start, which never run at once.
    uint64_t m_batchTotalSize = 0;
    uint64_t m_batchDoneSize = 0;
    uint32_t m_batchTotalCount = 0;
    uint32_t m_batchCompleteCount = 0;
    uint32_t m_batchStoppedCount = 0;
    uint32_t m_batchFailedCount = 0;
    uint64_t m_batchDoneZipSize = 0;
    uint32_t m_batchUnsafeCount = 0; // files refused at the start, not fetched
    // The running downloads' shares as last summed (the info thread, or the start).
    std::vector<RunningShare> m_runningShares;
    uint64_t m_runningPartial = 0;
    uint64_t m_runningDone = 0;
    uint64_t m_runningSummedAt = 0; // steady milliseconds, 0 never
    std::atomic<uint64_t> m_lastProgressReport{0};
    std::atomic<uint32_t> m_paused{0};
    std::atomic<uint32_t> m_cancelled{0};
    std::atomic<uint32_t> m_jobStoppedByPause{0}; // a job of the batch stopped for a pause

    CECMutex m_stateLock;
    CBlockingQueue<RestoreReport> m_infoQueue{2000};
    // Finished downloads waiting to be placed; at most one per job of the batch.
    CBlockingQueue<RestoreReport> m_placingQueue{2000};
    std::vector<uint32_t> m_placingThreads; // m_lifecycleLock
    std::atomic<bool> m_placingOpen{false};
    // The followers of packages still downloading, by job.
    std::mutex m_followersLock;
    std::map<uint32_t, std::shared_ptr<PackageFollower>> m_followers;
    // Unpacked files waiting to be put in place with their batch.
    PlacingBatchGather<RestoreReport> m_placingBatches{{}};
    // The placing's own new files (set at StartUp, before any thread uses it).
    std::unique_ptr<PlacingLedger> m_ledger;
    // File systems whose owner note the event log has had in this batch (the info thread).
    std::set<dev_t> m_ownerNoted;
    uint32_t m_placingBatchThread = 0; // m_lifecycleLock
    std::mutex m_lifecycleLock;
    CECMutex m_commandLock;
    std::atomic<uint32_t> m_started{0};
    uint32_t m_infoThread = 0;

    CECMutex m_jobTableLock;
    std::map<uint32_t, std::unique_ptr<CDownloadJob>> m_jobTable; // m_jobTableLock
    std::set<uint32_t> m_downloadedJobs; // m_jobTableLock: of m_jobTable, downloaded ones
    // The batch whose start still hands out jobs, until the info thread takes its hand-out end
    // report; 0 none. While set, an empty job table does not end the batch.
    uint64_t m_handOutBatch = 0; // m_jobTableLock
    uint64_t m_lastBatch = 0;    // m_startLock
    // Set by a cancel or a special case while a start may still hand out: it stops, and takes
    // back a job it handed out meanwhile.
    std::atomic<bool> m_handOutStopped{false};
    CEvent m_infoGate{CEvent::ResetMode::Manual, true};
    CECMutex m_startLock;
    CECMutex m_statisticsLock;
    std::u16string m_startTimeText; // m_startLock or m_commandLock
    std::u16string m_summaryKey;
    // The batch's end row was written before a stop: the end does not write it again.
    bool m_endRowWritten = false; // m_startLock or m_commandLock
    std::atomic<bool> m_serviceStopping{false};
    CECMutex m_historyRowsLock;
    HistoryRunRows m_historyRows{0}; // m_historyRowsLock
    std::u16string m_oneFolderRoot;
    // Folders the batch made (root, first made folder): those its files never filled go at its
    // end, so a refused file leaves no empty folder behind. Written as jobs go out, read at the
    // batch end, which the info queue orders after them.
    std::vector<std::pair<std::u16string, std::u16string>> m_madeFolders;
    std::u16string m_destination;
    // The user the batch runs for (set by its start, kept in the resume state).
    std::atomic<uint32_t> m_callerUid{0};
    CECMutex m_pauseMarkerLock;
    uint32_t m_pauseMarker = 0; // m_pauseMarkerLock
    std::u16string m_machineName;
    std::u16string m_machineGuid;
    CEvent m_enqueueRoomEvent{CEvent::ResetMode::Manual, true};
    CECMutex m_waitFlagLock;
    uint32_t m_waitingForRoom = 0; // m_waitFlagLock
    std::atomic<bool> m_stopWaiting{false};
    std::atomic<int> m_interruptRequests{0}; // pause and cancel commands not yet run
    CBinarySemaphore m_infoThreadDone;
    std::atomic<uint32_t> m_restoreStartTick{0};

    std::atomic<uint32_t> m_pathPromptArmed{0};
    std::atomic<uint32_t> m_pathPromptAsked{0};
    std::atomic<uint32_t> m_restoreInOneFolder{0};
    // The batch resumes one that stopped: a file may be in place already.
    std::atomic<bool> m_resumedRun{false};
    std::atomic<uint32_t> m_computerDeleted{0};
    std::atomic<uint32_t> m_noPermissionToWrite{0};
    std::atomic<uint32_t> m_noEnoughSpace{0};
    std::atomic<uint32_t> m_accountExpired{0};
    std::atomic<uint32_t> m_pathTooLong{0};
    std::atomic<uint32_t> m_pathAnswer{0};

    // Commands waiting for the command thread, in order.
    struct PendingCommand {
        uint32_t command = 0;
        std::u16string machineGuid, machineName; // an accepted start's
        std::optional<uint32_t> caller;
    };
    bool QueueCommand(PendingCommand command);
    // An accepted start not yet run by the command thread: further starts are refused.
    std::atomic<bool> m_startQueued{false}; // set and taken under m_startLock
    std::mutex m_commandQueueLock;
    std::vector<PendingCommand> m_pendingCommands; // m_commandQueueLock
    uint32_t m_cmdThread = 0;                      // m_commandQueueLock
    bool m_cmdThreadRunning = false;               // m_commandQueueLock
};
