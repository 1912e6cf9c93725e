#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/folder_manager.h"
#include "catalogue/history_manager.h"
#include "catalogue/key_lists.h"
#include "catalogue/run_records.h"
#include "catalogue/transfer_job.h"
#include "foundation/blocking_queue.h"
#include "foundation/sync.h"
#include "operations/backup_run.h"
#include "operations/operation_events.h"
#include "operations/unchanged_list.h"
#include "server/network_records.h"
#include "server/socket_tcp.h"
#include "server/upload_admin.h"

class CHistoryManager;
class PersistManager;
class ProtocolEnvironment;

// The network manager as the run's reports use it.
class RunReportNetwork
{
  public:
    virtual ~RunReportNetwork() = default;
    // Sends the unchanged-file list document (UTF-8, message 106) with the low 32 bits of the
    // restore-point time; the document is written as its blocks are sent and the request
    // shares it. The completion runs once with the outcome. False when the request was
    // refused: no completion follows.
    virtual bool RequestUnchangedList(UnchangedListStream list, uint32_t restorePointTimeLow,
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

// Results of the done report besides 0 (the server not reached) and 1 (taken).
inline constexpr int kDoneReportComputerDeleted = 9;
// The server answered without taking it (a refusal, a refusing HTTP status, a reply that
// cannot be deciphered or read), or it could not be made.
inline constexpr int kDoneReportRefused = -2;
// Result of a cancel report besides 1 (taken) and 0 (the server's answer did not take it): the
// server was not reached.
inline constexpr int kCancelReportUnreached = -4;

// The backup state word.
inline constexpr int32_t BACKUP_STANDING_BY = 0;
inline constexpr int32_t BACKUP_STARTING = 1;
inline constexpr int32_t BACKUP_STARTED = 2;
inline constexpr int32_t BACKUP_RUNNING = 3;
inline constexpr int32_t BACKUP_CLEANING = 4;
inline constexpr int32_t BACKUP_FINISHED = 5;
inline constexpr int32_t BACKUP_CANCELLING = 6;
inline constexpr int32_t BACKUP_CANCELLED = 7;
inline constexpr int32_t BACKUP_PAUSING = 8;
inline constexpr int32_t BACKUP_PAUSED = 9;

// Commands of StartBackupCmd.
inline constexpr int kBackupCmdStart = 1;
inline constexpr int kBackupCmdCancel = 2;
inline constexpr int kBackupCmdPause = 3;

// Per-file outcomes the result thread tells apart (failure flag 1); any other code is a plain
// failure. The packaging side defines the codes it reports itself.
inline constexpr uint32_t BACKUPFILE_DELETECOMPUTER = 0xfff9;
inline constexpr uint32_t BACKUPFILE_EXPIRED = 0xffff2;
inline constexpr uint32_t BACKUPFILE_TIMESTAMP_EXPIRED = 0xffff3;

// The stages and neighbours a run drives. Each may be left empty: it then does nothing (or
// answers idle, 0, none).
struct BackupRunStages {
    // Scanning (CScanningManager).
    std::function<int()> startScanning; // 1 started
    std::function<void()> stopScanning;
    std::function<uint32_t()> scanState; // 0 idle, 3 done
    // Packaging (CBackupPackageManager): stop word 0, abort off, resume event, count 0.
    std::function<void()> resumePackaging;
    // Stop word 1, abort on, count 0, disk wait woken.
    std::function<void()> stopPackaging;
    // A file result came: a disk-space wait looks again.
    std::function<void()> wakePackaging;
    std::function<void()> deletePackages; // every package left in the data folder
    // Uploads (CBackupUploadManager, the transfer manager's upload queue).
    std::function<int()> pauseUploadJobs;
    std::function<void(std::vector<CBackupUploadInfo>& progress)> uploadProgress;
    std::function<uint32_t()> uploadSpeed;
    // The local catalogue (CDataBase).
    std::function<void()> closeCatalogue;
    std::function<void()> clearCatalogue;
    // Breaks off the network manager's unchanged-list exchange.
    std::function<void()> closeNetworkSocket;
    // The restore's state word, read under the restore's lock.
    std::function<int32_t()> restoreState;
    // The schedule: a refused scheduled start waits (waiting flag 1, state 3); a run's end
    // holds it (state 3); the end of a run brings a waiting start forward; a start clears it.
    std::function<void()> scheduleWait;
    std::function<void()> scheduleHold;
    std::function<void()> startWaitScheduleTask;
    std::function<void()> clearScheduleWaiting;
    // The speed detector.
    std::function<void()> startSpeedDetector; // backup mode
    std::function<void()> stopSpeedDetector;
    std::function<uint64_t()> currentSpeed;
    std::function<uint64_t()> remainingTime;
    // Throttle settings read again from Options.ini.
    std::function<void()> readThrottleSettings;
    // The signed-in session.
    std::function<void(uint32_t& sessionId, std::u16string& sessionSecret)> loginSession;
    // The run's reports to the transfer endpoint: done (206) and cancel (208). Empty: the
    // real exchange. Result as Util_UploadDoneBlock; for a cancel 1 taken, 0 not taken or
    // kCancelReportUnreached.
    std::function<int(uint16_t protocolId)> runReport;
    // Bounds of the report retries (tests shorten them).
    uint32_t firstRetryMs = 500;
    uint32_t maxRetryMs = 30000;
    // The unchanged-file list is sent again after a pause from firstRetryMs up to this.
    uint32_t unchangedListMaxRetryMs = 60000;
    // Answers that did not take a kept cancel report before it is given up; a server that
    // cannot be reached is waited for without limit.
    int cancelAttempts = 10;
    // Refusals of the done report that end the run (each tried again after firstRetryMs); a
    // server not reached is waited for.
    int refusalAttempts = 10;
    uint32_t restartWaitMs = 1000;
    uint32_t expiredWaitMs = 500;
};

// The controller of a backup run: the backup state word, the commands (start, pause, cancel)
// on one command thread, the run's start and resume, the table of files in flight, the result
// thread that records each file's outcome, the run's end (pause, cancel, completion), its
// progress and history, and the run's three reports: the folder information (step 1), the
// unchanged-file list (step 2) and the done report.
//
// Threads: "CBackupOperationManager::StartBackupCmd Thread" (commands, in order),
// "BackupController::BackupController Thread" (file results), the short-lived pause and
// cancel threads that wait for the run to go quiet, and "CBackupOperationManager::Cancel
// Report Thread", which sends the cancel reports kept for the server while any is kept.
//
// A cancel ends the run here at once: its report to the server is kept in the registry (in
// the write that clears the resume values) and sent by the report thread until the server
// takes it, across stops of the service; a fresh run never takes a kept report's restore
// point. The user's cancel is in the resume values from the moment it is asked: a stop of the
// service before the run's end leaves the cancel to the next start, which ends the run.
//
// Lock order: the command lock, the restore's lock (released), the start mark lock, the state
// lock; the start mark lock before the persist lock; the persist lock before the statistics
// lock; the table lock before the scanner's lock; the cancel report lock before the persist
// lock. No manager lock is held while a report waits to be retried.
class CBackupOperationManager : public BackupRun
{
  public:
    static constexpr uint32_t kUnchangedListTimeOutMs = 120000;
    static constexpr uint32_t kTransferRequestTimeOutMs = 120000;
    static constexpr uint32_t kResultQueueMax = 2000;
    static constexpr uint32_t kShutDownWaitMs = 1000;
    // How long a user's start waits for the run before it to finish closing.
    static constexpr uint32_t kRunCloseWaitMs = 10 * 60 * 1000;

    CBackupOperationManager(OperationEvents& events, BackupOperationLinks links,
                            BackupRunStages stages = {});
    ~CBackupOperationManager() override;
    CBackupOperationManager(const CBackupOperationManager&) = delete;
    CBackupOperationManager& operator=(const CBackupOperationManager&) = delete;

    // Set before StartUp.
    void SetStages(BackupRunStages stages) { m_stages = std::move(stages); }

    // ---- life cycle and commands ----
    // Opens the result queue and starts the result thread; 0 when started already.
    int StartUp();
    // Stops every thread of the manager and empties the backup table; 1.
    int ShutDown();
    // The service is stopping: no run is taken as finished from now on, and none starts. The
    // stop ends the files in flight, which are not backed up; the run resumes at the next
    // start. Called before the stop reaches the transfers and the control interface.
    void ServiceStopping();
    // The service signed in: a kept cancel report that waits for a session or for the server
    // is tried at once, not after its pause.
    void SendKeptCancelReportsNow();
    // 1 start, 2 cancel, 3 pause; runs on the command thread, in order. A start is the user's:
    // it resumes a paused scheduled run as scheduled.
    // A user's cancel is on disk in the resume values before this returns (StoreCancelAsked);
    // false when it could not be stored: the cancel is not taken then. A cancel met by a pause
    // under way ends the run once the pause has settled.
    bool StartBackupCmd(int operation);
    void StartBackupByUser();
    // 1 when scanning was started.
    int StartBackupOperation();
    // A scheduled start: new occurrence, or a resume of a paused scheduled run.
    int StartScheduledBackup(bool newOccurrence);
    int BackupOpStart();
    // The sign-in found a paused run: state 9 with the run's scheduled-run value.
    void MarkPaused(uint32_t backupSchedule);
    // The sign-in found an interrupted run: it starts again with its scheduled-run value.
    int RestartInterruptedRun(uint32_t backupSchedule);
    // A restore took the resume state over: a paused run cannot go on, so it stands by and
    // the next start is a new run.
    void PausedRunGivenUp();
    void BackupOpChoose();
    // The run's state back to standing by; the progress figures stay until a new run.
    void ResetFolderStatus();
    // The same for a new run, which keeps its start inputs and clears the figures.
    void ResetFolderStatusForNewRun();

    // ---- file results ----
    int AddOneBackupFile(const CBackupFileInfoItem& item) override;
    int ReportPackageInfo(const CBackupFileInfoItem& item) override;
    // Counted in the run's total and failed, with its history row and event-log line.
    void ReportRefusedEntry(const RefusedEntry& entry) override;
    void ReportServerRefusal(const std::string& reason) override;
    int ReportBackupInfo(const CBackupFileInfoItem& item);
    int RemoveOneBackupFile(std::u16string fullPath);
    int StoreBackupJobs(const CUploadJob& job, int index, int blockSize,
                        const std::u16string& versionValue);
    int StoreBackupResult(const CBackupFileInfoItem& item, int index);
    void ScanningDoneNotify() override;
    // Puts the scan's latest count into the resume values when AddOneBackupFile could not.
    void StoreScanningCount();
    void RecordBackupResult(const CBackupFileInfoItem& item, int mode);
    int IsAllFilesHandled();
    size_t BackupTableSize();

    // ---- pause, cancel, completion ----
    int PauseBackupOperation();
    int CancelBackupOperation();
    int BackupOpPause();
    int BackupOpCancel();
    int BackupOpDone();
    // The cancel report (208) for the run of timeText: 1 taken, 0 the server's answer did not
    // take it (or timeText reads as no time: nothing is sent), kCancelReportUnreached the server
    // not reached or the manager's shut-down. Only the shut-down ends it, not a run's stop.
    int Util_UploadCancel(uint32_t sessionId, const std::u16string& sessionSecret,
                          uint32_t clientUploadId, const std::u16string& timeText,
                          std::u16string machineGUID);

    // ---- state, progress, history ----
    int32_t GetBackupStatus();
    void WatchCurrentStatistics(BACKUPOPSTATISTICS& out);
    BACKUPOPSTATISTICS WatchCurrentStatistics();
    int GetBackupProgress(CProgressBarData& progress);
    uint64_t CurrentZipSize();
    void WriteToHistoryFile(const CBackupFileInfoItem& item);
    void WriteSummaryHistroy(const std::u16string& timeKey, uint32_t startTick, int endKind,
                             int backupFlag);
    static uint32_t HistoryResultCode(uint32_t failed, uint32_t errorCode);
    void Util_ClearBackupTable();
    // Whether the pause holds new connections back: not once the paused run is being
    // cancelled, whose cancel report must reach the server.
    bool IsPauseInForce() const { return m_pauseRequested.load() && !m_cancelRequested.load(); }
    bool IsCancelRequested() const { return m_cancelRequested.load(); }
    // Pause or cancel requested: the upload side refuses new packages.
    bool IsRunStopping() const { return m_pauseRequested.load() || m_cancelRequested.load(); }
    bool IsAccountExpired() const { return m_accountExpired.load(); }
    // Waits (bounded) until no command is queued or running; tests and shut-down.
    bool WaitCommandsIdle(uint32_t ms);

    // Step 1: the step becomes 1 (kept when higher), the resume state stores step 1 and the
    // restore point, and the run's summary row is inserted into the history.
    void SetBackupFolderInfo() override;
    // Step 2: sends the list once per run (not at step 2 or for an empty list), again after
    // each send that did not reach the server until the server takes it, and once afresh after
    // a first refusal; then the step becomes 2 and is stored. A stop of the run or the service
    // before that leaves the step, and the resumed run sends the list. 1 taken or nothing to
    // send; 0 stopped (step kept), refused twice or a list that cannot be written (step 2).
    int UploadUnchangedList(UnchangedFileList files,
                            uint64_t restorePointTime) override;
    // Completion of message 106 for the request numbered sequence; a late one is ignored.
    int UploadUnchangedListCallBack(uint64_t sequence, CONAccessResults* results);
    // The done report (206) for m_restorePointTime: 1 accepted, 9 this computer was deleted,
    // 0 the server not reached or a stop, kDoneReportRefused another answer. timeText is not
    // used.
    int Util_UploadDoneBlock(uint32_t sessionId, const std::u16string& sessionSecret,
                             uint32_t clientUploadId, const std::u16string& timeText,
                             std::u16string machineGUID);

    // The job record that describes the done report (no blocks, is-test 1, no path).
    CUploadJob Util_BuildDoneReportJob(uint32_t sessionId, const std::u16string& sessionSecret,
                                       uint32_t clientUploadId, std::u16string machineGUID);

    // Ends the unchanged-list wait and the done report with its retry pause (pause, cancel,
    // shut-down).
    void SetStopFlag(bool stop);
    void WakeUnchangedListWait();
    // The pause and cancel threads wait for the run's quiet point on their event; the
    // shut-down sets both, and arming one again after the shut-down leaves it set.
    void ReleaseQuietWaits();
    void ArmQuietWait(CEvent& quiet);
    void ShutDownReports();

    // ---- run values ----
    int32_t GetBackupSteps() override;
    void SetBackupSteps(int32_t steps);
    uint64_t GetRestorePointTime() override { return m_restorePointTime.load(); }
    void SetRestorePointTime(uint64_t time) override { m_restorePointTime = time; }
    uint64_t ChooseRestorePointTime(uint64_t now) override;
    uint64_t GetStartTime() const { return m_startTime.load(); }
    void SetStartTime(uint64_t time) override { m_startTime = time; }
    uint32_t GetBackupSchedule() const { return m_backupSchedule.load(); }
    void SetBackupSchedule(uint32_t schedule) { m_backupSchedule = schedule; }
    bool IsResumeDataInconsistent() override { return m_resumeDataInconsistent.load(); }
    void SetResumeDataInconsistent(bool value) { m_resumeDataInconsistent = value; }
    bool IsFolderFileCorrupt() override { return m_folderFileCorrupt.load(); }
    void SetFolderFileCorrupt(bool value) { m_folderFileCorrupt = value; }
    bool IsNoBackupFolder() const { return m_noBackupFolder.load(); }
    void SetNoBackupFolder(bool value) override { m_noBackupFolder = value; }
    bool IsDiskSpaceLow() const { return m_diskSpaceLow.load(); }
    void SetDiskSpaceLow(bool value) override { m_diskSpaceLow = value; }
    bool IsComputerDeleted() const { return m_computerDeleted.load(); }
    void SetFolderInfos(const std::vector<CBackupFolderInfo>& folders) override;
    std::vector<CBackupFolderInfo> GetFolderInfos();

  protected:
    // Writes the state word and announces it, under the state lock.
    void SetState(int32_t state);
    // Wakes a start that waits for the previous run to close; after every state write.
    void StateWritten();
    // Waits while a run closes (cleaning, finished, cancelling, cancelled, pausing): a start
    // that comes then is taken once the state settles and the stop threads have ended. False at
    // shut-down or after ms.
    bool WaitRunClosed(uint32_t ms);

  private:
    PersistManager& Persist();
    CHistoryManager& History();
    void StoreSteps(uint32_t steps);
    // Sends the list until the server takes it, refuses a fresh send too, or the run or the
    // service stops.
    enum class ListSend { Taken, Stopped, Refused };
    ListSend SendUnchangedListUntilTaken(const UnchangedListStream& document,
                                         uint64_t restorePointTime);
    // Inserts the run's summary row into the history.
    void InsertSummaryRow();
    bool UnchangedListStopped();
    uint32_t Tick();
    void ResetRun(bool keepRunInputs);
    void EndCheck();
    void HandleResult(const CBackupFileInfoItem& item);
    // Appends a detail row to the run's summary and writes the summary back, under the history
    // lock; the row's record id, or -1 when the history could not hold it. runsFile: the row is
    // of a file the run took up, counted in the summary's files and bytes (a refused entry's row
    // is not).
    int32_t AppendHistoryRow(CHistoryManager& history, CSummaryFileData& summary,
                             const CHistoryFileData& detail, bool runsFile = true);
    void StopFeedingStages();
    void BreakOffExchanges();
    // The done (206) or cancel (208) exchange for the run of restorePointTime, ended early by
    // stop or the admin's stop flag: the decoder's result, kReportNotReached when the server
    // was not reached or a stop broke the exchange off, -1 when the request could not be made
    // or the reply cannot be deciphered or read.
    static constexpr int kReportNotReached = -3;
    int Util_TransferReport(uint16_t protocolId, CTCPSocket& socket, CEvent* stop,
                            UploadExchangeAdmin* admin, uint64_t restorePointTime,
                            uint32_t sessionId, const std::u16string& sessionSecret,
                            uint32_t clientUploadId, std::u16string machineGUID);
    // The done report of the run, under the session the run recorded.
    int SendDoneReport();

    // ---- a cancel across a stop of the service ----
    // The user's cancel of a run that can be cancelled (1, 2, 3, 9), is pausing (8) or is being
    // cancelled: the resume values say so (Cancel 1) in the registry, so that a stop of the
    // service, however it comes, no longer resumes the run. Nothing when no run has resume
    // values. False when the registry could not be written (the values stay as they were).
    bool StoreCancelAsked();
    // Until a pause under way has settled (or the shut-down came).
    void WaitPauseSettled();
    // The paused run's resume values (CurrentStatus 1, Pause 1), its steps and schedule; a
    // cancel asked for it stays asked.
    void StorePausedStatus();
    // At start-up: a run whose cancel was asked before the service stopped is ended as that
    // cancel would have ended it: catalogue cleared, its history segment cancelled, its report
    // kept (7, then 0). It is never resumed.
    void EndRunCancelledBeforeStop();

    // ---- the kept cancel reports ----
    struct KeptCancelReport {
        std::u16string time; // the run's restore point, as text
        std::u16string machineGUID;
    };
    // Clears the resume data and keeps the run's cancel report, in one registry write, and
    // has the report thread send it.
    void ClearRunKeepingCancelReport();
    // Starts the report thread unless it runs (then wakes it); under the cancel report lock.
    void StartCancelReportsLocked();
    static unsigned CancelReportThreadFunc(void* argument);
    void SendKeptCancelReports();
    // 1 taken, 0 not taken, kCancelReportUnreached, or kCancelReportNoSession.
    int SendCancelReport(const KeptCancelReport& report);
    void ForgetCancelReport(const KeptCancelReport& report);
    bool IsKeptCancelTime(uint64_t time);
    void StopCancelReports();
    // Waits up to ms for shut-down; true when it came.
    bool SleepUnlessShutDown(uint32_t ms);
    // The pause after previous (0: none yet): the first, then doubled up to most (the report
    // retries' bound when 0).
    uint32_t NextRetryMs(uint32_t previous, uint32_t most = 0) const;
    bool ThreadStart(unsigned (*function)(void*), const char16_t* name, uint32_t& handle);
    // Waits for every thread the manager started; none touches the manager afterwards.
    void JoinThreads();
    void RunCommands();
    int RunHandleBackupInfo();
    int CancelPausedRun();
    static unsigned HandleBackupCmdThreadFunc(void* argument);
    static unsigned HandleBackupInfoThreadFunc(void* argument);
    static unsigned HandlePauseOperationThreadFunc(void* argument);
    static unsigned HandleCancelOperationThreadFunc(void* argument);
    // Waits up to ms for a stop of the run's reports (pause, cancel, the service's stop).
    bool SleepUnlessReportStopped(uint32_t ms);

    OperationEvents& m_events;
    BackupOperationLinks m_links;
    BackupRunStages m_stages;

    // Run state.
    std::atomic<int32_t> m_backupStatus{BACKUP_STANDING_BY}; // written under the state lock
    BACKUPOPSTATISTICS m_statistics;                         // statistics lock
    std::atomic<uint32_t> m_startTick{0};
    std::atomic<bool> m_accountExpired{false};
    std::atomic<bool> m_timestampExpired{false};
    std::atomic<bool> m_scheduledStart{false};
    std::atomic<bool> m_newScheduleOccurrence{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_pauseRequested{false};
    std::atomic<bool> m_cancelOfPausedRun{false}; // the cancel thread ends a paused run
    // The end decision was taken for this run; the scan's end and the last file result may
    // both reach it.
    std::atomic<bool> m_runEnded{false};
    // From a start's preparation until it has asked for its scan: the scan state is still the
    // last scan's then, and its late end must not end the new run. Only the asking thread's own
    // check passes meanwhile (a scan with no folder ends inside the asking call).
    std::atomic<bool> m_scanNotAskedYet{false};
    std::atomic<std::thread::id> m_scanAsker{};
    std::atomic<bool> m_serviceStopping{false};

    CBlockingQueue<CBackupFileInfoItem> m_resultQueue{kResultQueueMax};
    std::map<std::u16string, std::unique_ptr<CBackupFileInfoItem>> m_backupTable; // table lock

    CECMutex m_lifecycleLock;
    CECMutex m_tableLock;
    CECMutex m_statisticsLock;
    // When AddOneBackupFile last wrote the scan's count to the registry; under the persist lock.
    std::chrono::steady_clock::time_point m_lastScanningStore{};
    // The scan's latest count is not in the resume values yet (the persist lock was busy).
    std::atomic<bool> m_scanningCountPending{false};
    CECMutex m_historyLock;
    HistoryRunRows m_historyRows{1}; // history lock
    CECMutex m_commandLock;
    // Held by a start from its announcement of state 1 until its resume values say that the
    // run runs, so that a cancel asked meanwhile is stored after them, not before.
    CECMutex m_startMarkLock;
    CECMutex m_pauseEndLock;
    CECMutex m_cancelEndLock;
    CECMutex m_chooseLock;
    CStopEvent m_semShutDown; // latched: every bounded wait sees it
    CEvent m_semResultThreadDone{CEvent::ResetMode::Manual, false};
    CEvent m_pauseEvent{CEvent::ResetMode::Manual, true};
    CEvent m_cancelEvent{CEvent::ResetMode::Manual, true};
    CTCPSocket m_cancelSocket;

    // Commands wait in order for the one command thread.
    std::mutex m_commandQueueLock;
    std::condition_variable m_commandsIdle;
    struct QueuedCommand {
        int operation = 0;
        bool scheduledStart = false; // a start's input, taken when it was given
    };
    std::deque<QueuedCommand> m_commands;
    bool m_commandThreadRunning = false;
    std::mutex m_stateWrittenLock;
    std::condition_variable m_stateWritten;

    std::mutex m_threadLock; // the thread handles and every thread started
    std::vector<uint32_t> m_spawned;
    uint32_t m_cmdThread = 0;
    uint32_t m_resultThread = 0;
    uint32_t m_pauseThread = 0;
    uint32_t m_cancelThread = 0;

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
    bool m_unchangedListUnreached = false; // unchanged lock: the failure did not reach it

    CECMutex m_doneLock;
    CTCPSocket m_doneSocket;    // done lock
    CUploadAdmin m_uploadAdmin; // job-less: its stop flag alone
    // Set with the admin's stop flag and by the service's stop: ends the done report's
    // connect, reply and retry pause.
    CEvent m_reportStop{CEvent::ResetMode::Manual, false};

    // The kept cancel reports: their list in the registry and the report thread's running.
    std::mutex m_cancelReportLock;
    bool m_cancelReportSending = false; // cancel report lock
    // The session the last cancelled run recorded, for a report made while none is signed in.
    uint32_t m_keptSessionId = 0;       // cancel report lock
    std::u16string m_keptSessionSecret; // cancel report lock
    CEvent m_cancelReportWake{CEvent::ResetMode::Auto, false};
    CEvent m_cancelReportStop{CEvent::ResetMode::Manual, false}; // the manager's shut-down
};
