// The backup run's life: commands, start and resume, the end decision, pause, cancel and
// completion.

#include "operations/backup_operation_manager.h"

#include <algorithm>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "foundation/time_util.h"
#include "operations/file_access.h"
#include "server/protocol_ids.h"
#include "server/server_wait.h"

namespace
{

std::u16string TimeText(uint64_t time)
{
    return Util_FormatTimeText(static_cast<int64_t>(time)).value_or(u"");
}

template <typename F> void Call(const F& f)
{
    if (f)
        f();
}

} // namespace

CBackupOperationManager::~CBackupOperationManager()
{
    ShutDown();
    // A manager that was never started may still have run commands, or kept a cancel report.
    m_semShutDown.Set();
    StateWritten();
    ReleaseQuietWaits();
    StopCancelReports();
    JoinThreads();
}

void CBackupOperationManager::JoinThreads()
{
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        ids.swap(m_spawned);
    }
    for (uint32_t id : ids) {
        // Each sees the stop within one poll; a report in flight ends with its socket.
        if (!ThreadLib::Join(id, static_cast<int>(kShutDownWaitMs)) &&
            !ThreadLib::Kill(id, static_cast<int>(kShutDownWaitMs))) {
            m_events.EventRecord("Release Operation Manager work Thired exception",
                                 OperationEvents::kEventError);
        }
    }
}

void CBackupOperationManager::ReleaseQuietWaits()
{
    // After the shut-down is set: a pause or cancel that resets its event later sees it.
    m_pauseEvent.Set();
    m_cancelEvent.Set();
}

void CBackupOperationManager::ArmQuietWait(CEvent& quiet)
{
    quiet.Reset();
    if (m_semShutDown.IsSet())
        quiet.Set(); // the shut-down's release may have come before the reset
}

uint32_t CBackupOperationManager::Tick()
{
    return m_links.tickCount ? m_links.tickCount() : 0;
}

void CBackupOperationManager::SetState(int32_t state)
{
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_backupStatus = state;
        m_events.StatusChanged(OperationEvents::kBackupStatus, state);
    }
    StateWritten();
}

void CBackupOperationManager::StateWritten()
{
    std::lock_guard<std::mutex> guard(m_stateWrittenLock);
    m_stateWritten.notify_all();
}

bool CBackupOperationManager::WaitRunClosed(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(m_stateWrittenLock);
    const bool settled = m_stateWritten.wait_for(guard, std::chrono::milliseconds(ms), [this] {
        if (m_semShutDown.IsSet())
            return true;
        const int32_t state = m_backupStatus.load();
        if (state >= BACKUP_CLEANING && state <= BACKUP_PAUSING)
            return false;
        // A pause or cancel thread still to run its stop steps would stop the next run's scan.
        std::lock_guard<std::mutex> threads(m_threadLock);
        return m_pauseThread == 0 && m_cancelThread == 0;
    });
    return settled && !m_semShutDown.IsSet();
}

int32_t CBackupOperationManager::GetBackupStatus()
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    return m_backupStatus;
}

bool CBackupOperationManager::SleepUnlessShutDown(uint32_t ms)
{
    return m_semShutDown.SleepFor(ms);
}

bool CBackupOperationManager::SleepUnlessReportStopped(uint32_t ms)
{
    return m_reportStop.WaitFor(ms);
}

uint32_t CBackupOperationManager::NextRetryMs(uint32_t previous, uint32_t most) const
{
    if (previous == 0)
        return m_stages.firstRetryMs;
    return std::min<uint64_t>(uint64_t{previous} * 2, most != 0 ? most : m_stages.maxRetryMs);
}

bool CBackupOperationManager::ThreadStart(unsigned (*function)(void*), const char16_t* name,
                                          uint32_t& handle)
{
    const uint32_t id = ThreadLib::Create(function, this);
    if (id == 0)
        return false;
    ThreadLib::SetName(name, id);
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        handle = id;
        // Threads that ended are forgotten, so a long life of commands keeps the list short.
        std::erase_if(m_spawned, [](uint32_t old) { return !ThreadLib::FindThread(old); });
        m_spawned.push_back(id);
    }
    if (!ThreadLib::Resume(id)) {
        ThreadLib::Kill(id, 0);
        std::lock_guard<std::mutex> guard(m_threadLock);
        handle = 0;
        return false;
    }
    return true;
}

// ---- life cycle ----

int CBackupOperationManager::StartUp()
{
    std::lock_guard<CECMutex> guard(m_lifecycleLock);
    if (m_started)
        return 0;
    if (!m_resultQueue.Open(kResultQueueMax))
        return 0;
    m_semShutDown.Reset();
    m_shutDown = false;
    m_serviceStopping = false;
    m_semResultThreadDone.Reset();
    if (!ThreadStart(HandleBackupInfoThreadFunc, u"BackupController::BackupController Thread",
                     m_resultThread))
        return 0;
    m_started = true;
    m_cancelReportStop.Reset();
    EndRunCancelledBeforeStop();
    // A cancel report an earlier start could not make.
    {
        std::lock_guard<std::mutex> guard(m_cancelReportLock);
        if (!Persist().ReadCancelReports().empty())
            StartCancelReportsLocked();
    }
    return 1;
}

void CBackupOperationManager::ServiceStopping()
{
    m_serviceStopping = true;
    // An unchanged-list send that failed is not tried again, nor a done report.
    m_reportStop.Set();
    WakeUnchangedListWait();
}

int CBackupOperationManager::ShutDown()
{
    {
        std::lock_guard<CECMutex> guard(m_lifecycleLock);
        if (!m_started)
            return 1;
        m_started = false;
        m_semShutDown.Set();
        StateWritten();
        ReleaseQuietWaits();
        ShutDownReports();
        BreakOffExchanges();
        m_resultQueue.Close();
    }
    // Outside the life-cycle lock: the result thread may be inside StoreBackupJobs.
    m_semResultThreadDone.WaitFor(kShutDownWaitMs);
    WaitCommandsIdle(kShutDownWaitMs);
    JoinThreads();
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        m_resultThread = m_pauseThread = m_cancelThread = m_cmdThread = 0;
    }
    Util_ClearBackupTable();
    return 1;
}

// ---- commands ----

bool CBackupOperationManager::StartBackupCmd(int operation)
{
    QueuedCommand command{operation, false};
    // On disk before the caller hears that the cancel was taken: the command thread may not
    // reach it before a stop of the service. One that cannot be kept is not taken.
    if (operation == kBackupCmdCancel && !StoreCancelAsked())
        return false;
    if (operation == kBackupCmdStart) {
        // A user's start resumes a paused scheduled run as scheduled. Taken now and carried with
        // the command, so a scheduled start in between cannot change what this one means.
        std::lock_guard<CECMutex> guard(m_stateLock);
        command.scheduledStart = m_backupStatus == BACKUP_PAUSED && m_backupSchedule == 1;
    }
    std::lock_guard<std::mutex> guard(m_commandQueueLock);
    m_commands.push_back(command);
    if (m_commandThreadRunning)
        return true;
    m_commandThreadRunning = true;
    uint32_t id = 0;
    if (!ThreadStart(HandleBackupCmdThreadFunc, u"CBackupOperationManager::StartBackupCmd Thread",
                     id)) {
        m_commands.clear();
        m_commandThreadRunning = false;
        m_commandsIdle.notify_all();
    } else {
        m_cmdThread = id;
    }
    return true;
}

void CBackupOperationManager::StartBackupByUser()
{
    StartBackupCmd(kBackupCmdStart);
}

int CBackupOperationManager::StartScheduledBackup(bool newOccurrence)
{
    std::lock_guard<CECMutex> guard(m_commandLock);
    m_scheduledStart = true;
    m_newScheduleOccurrence = newOccurrence;
    return StartBackupOperation();
}

void CBackupOperationManager::MarkPaused(uint32_t backupSchedule)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_backupSchedule = backupSchedule;
    m_backupStatus = BACKUP_PAUSED;
    m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_PAUSED);
    StateWritten();
}

void CBackupOperationManager::PausedRunGivenUp()
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    if (m_backupStatus != BACKUP_PAUSED)
        return;
    m_backupSchedule = 0;
    m_backupStatus = BACKUP_STANDING_BY;
    m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_STANDING_BY);
    StateWritten();
}

int CBackupOperationManager::RestartInterruptedRun(uint32_t backupSchedule)
{
    std::lock_guard<CECMutex> guard(m_commandLock);
    m_scheduledStart = backupSchedule == 1;
    m_newScheduleOccurrence = false;
    return StartBackupOperation();
}

bool CBackupOperationManager::WaitCommandsIdle(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(m_commandQueueLock);
    return m_commandsIdle.wait_for(guard, std::chrono::milliseconds(ms),
                                   [this] { return !m_commandThreadRunning; });
}

unsigned CBackupOperationManager::HandleBackupCmdThreadFunc(void* argument)
{
    static_cast<CBackupOperationManager*>(argument)->RunCommands();
    return 1;
}

void CBackupOperationManager::RunCommands()
{
    for (;;) {
        QueuedCommand command;
        {
            std::lock_guard<std::mutex> guard(m_commandQueueLock);
            if (m_commands.empty() || m_semShutDown.IsSet()) {
                m_commands.clear();
                {
                    std::lock_guard<std::mutex> threads(m_threadLock);
                    m_cmdThread = 0;
                }
                m_commandThreadRunning = false;
                m_commandsIdle.notify_all();
                return;
            }
            command = m_commands.front();
            m_commands.pop_front();
        }
        if (command.operation == kBackupCmdStart) {
            // A start that comes while the last run closes is the user's next run, not a
            // duplicate of the closing one: it waits for the close instead of being dropped.
            if (!WaitRunClosed(kRunCloseWaitMs)) {
                if (!m_semShutDown.IsSet())
                    m_events.EventRecord("A backup start was not taken: the previous run did "
                                         "not finish closing.",
                                         OperationEvents::kEventWarning);
                continue;
            }
            std::lock_guard<CECMutex> lock(m_commandLock);
            m_scheduledStart = command.scheduledStart;
            m_newScheduleOccurrence = false;
            StartBackupOperation();
        } else if (command.operation == kBackupCmdCancel) {
            // A pause under way ends in a paused run, which the cancel then ends.
            WaitPauseSettled();
            if (m_semShutDown.IsSet())
                continue; // the stored cancel ends the run at the next start
            // Again: a run that had no resume values when it was asked may have them now.
            StoreCancelAsked();
            CancelBackupOperation();
        } else if (command.operation == kBackupCmdPause) {
            PauseBackupOperation();
        }
    }
}

// ---- start ----

int CBackupOperationManager::StartBackupOperation()
{
    std::lock_guard<CECMutex> command(m_commandLock);
    // A start asked for before the service's stop began (a call still queued on the bus, a
    // schedule, a sign-in) finds it stopping: nothing starts that the stop would only cut off.
    if (m_serviceStopping)
        return 0;
    bool refused = m_stages.restoreState && m_stages.restoreState() != 0;
    if (!refused) {
        // The backup and the restore share one resume record: an unfinished restore keeps it.
        PersistManager& persist = Persist();
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.ReadStatusRegister();
        refused = persist.Values().CurrentStatus == 2;
    }
    int32_t previous;
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        previous = m_backupStatus;
    }
    if (!refused && previous != BACKUP_STANDING_BY && previous != BACKUP_PAUSED)
        refused = true;
    if (!refused && previous == BACKUP_PAUSED && m_scheduledStart &&
        (m_backupSchedule == 0 || m_newScheduleOccurrence))
        refused = true;
    if (refused) {
        if (m_scheduledStart)
            Call(m_stages.scheduleWait);
        return 0;
    }
    if (m_scheduledStart)
        Call(m_stages.clearScheduleWaiting);
    {
        std::lock_guard<CECMutex> mark(m_startMarkLock);
        {
            std::lock_guard<CECMutex> guard(m_stateLock);
            m_backupSchedule = m_scheduledStart ? 1 : 0;
            m_backupStatus = BACKUP_STARTING;
            m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_STARTING);
        }
        Call(m_stages.readThrottleSettings);
        BackupOpStart();
    }
    if (m_resumeDataInconsistent) {
        m_scanNotAskedYet = false;
        BackupOpChoose();
        return 0;
    }
    m_scanAsker = std::this_thread::get_id();
    const bool scanning = m_stages.startScanning && m_stages.startScanning() == 1;
    m_scanAsker = std::thread::id();
    m_scanNotAskedYet = false;
    if (!scanning) {
        // A busy scanner: the state goes back to what it was instead of hanging at 1.
        if (GetBackupStatus() == BACKUP_STARTING)
            SetState(previous);
        return 0;
    }
    Call(m_stages.resumePackaging);
    SetState(BACKUP_STARTED);
    SetState(BACKUP_RUNNING);
    // The new scan may have ended while its end was held back.
    EndCheck();
    return 1;
}

void CBackupOperationManager::ResetRun(bool keepRunInputs)
{
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_backupSteps = 0;
        m_folderInfos.clear();
    }
    m_noBackupFolder = false;
    if (!keepRunInputs) {
        m_backupSchedule = 0;
        m_resumeDataInconsistent = false;
        m_folderFileCorrupt = false;
    }
    m_accountExpired = false;
    m_timestampExpired = false;
    m_computerDeleted = false;
    m_diskSpaceLow = false;
    m_restorePointTime = 0;
    m_startTime = 0;
    m_startTick = 0;
    if (keepRunInputs) {
        // Only a new run clears the figures: an ended run's stay as they ended, so a client
        // that reads the progress until the end's signal reaches it never sees them fall.
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_statistics.Reset();
    }
    // Last: a start waiting for this run to close begins only once nothing of it is left.
    m_backupStatus = BACKUP_STANDING_BY;
    StateWritten();
}

void CBackupOperationManager::ResetFolderStatus()
{
    ResetRun(false);
}

void CBackupOperationManager::ResetFolderStatusForNewRun()
{
    ResetRun(true);
}

int CBackupOperationManager::BackupOpStart()
{
    {
        std::lock_guard<CECMutex> guard(m_lifecycleLock);
        m_cancelRequested = false;
        m_pauseRequested = false;
        m_runEnded = false;
        m_scanNotAskedYet = true;
        const int32_t state = m_backupStatus;
        ResetFolderStatusForNewRun();
        m_backupStatus = state; // the reset leaves the announced state alone
    }
    Util_ClearBackupTable();
    PersistManager& persist = Persist();
    int result = 1;
    bool prepared = false;
    uint32_t sessionId = 0;
    std::u16string sessionSecret;
    if (m_stages.loginSession)
        m_stages.loginSession(sessionId, sessionSecret);
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.ReadStatusRegister();
        if (persist.Values().CurrentStatus == 1) {
            CBackupPersistHeader header;
            if (persist.GetBackupPersistFile(header) == 1 && header.BackupSteps != 0 &&
                !m_folderFileCorrupt) {
                {
                    std::lock_guard<CECMutex> state(m_stateLock);
                    m_backupSteps = static_cast<int32_t>(header.BackupSteps);
                }
                header.Pause = 0;
                // A cancel asked while this start waited in the queue stays asked.
                header.Cancel = persist.Values().Cancel;
                // The resumed run sends under the session signed in now.
                header.SessionID = sessionId;
                header.SessionSecret = sessionSecret;
                m_restorePointTime =
                    static_cast<uint64_t>(Util_TextToTime64(header.TimeStamp).value_or(0));
                {
                    std::lock_guard<CECMutex> stats(m_statisticsLock);
                    m_statistics.m_ullTotalSize = header.BackupSuccessSize;
                    m_statistics.m_ullDoneSize = header.BackupSuccessSize;
                    m_statistics.m_dwTotalCount = header.BackupSuccessCount;
                    m_statistics.m_dwCompletedCount = header.BackupSuccessCount;
                    m_statistics.m_ullDoneZipSize = header.BackupSuccessZipSize;
                    m_statistics.m_dwScanningCount = header.BackupScanningCount;
                    m_statistics.m_ullScanningSize = header.BackupScanningSize;
                }
                persist.SetBackupRegister(header);
                persist.WriteBackupRegister();
                prepared = true;
            } else {
                persist.ReadBackupRegister();
                const std::u16string stamp = persist.Values().TimeStamp;
                if (stamp.empty()) {
                    persist.ClearAllPersistData();
                } else {
                    {
                        std::lock_guard<CECMutex> state(m_stateLock);
                        m_backupSteps = static_cast<int32_t>(persist.Values().BackupSteps);
                    }
                    m_restorePointTime =
                        static_cast<uint64_t>(Util_TextToTime64(stamp).value_or(0));
                    persist.Values().SessionID = sessionId;
                    persist.Values().SessionSecret = sessionSecret;
                    prepared = true;
                    result = 0;
                }
            }
        }
        if (!prepared && persist.Values().CurrentStatus == 0) {
            // A re-created resume file would keep the old item map: clear it first.
            persist.ClearAllPersistData();
            CBackupPersistHeader header;
            header.CurrentStatus = 1;
            header.MachineGUID = m_links.localMachineGUID ? m_links.localMachineGUID() : u"";
            header.SessionID = sessionId;
            header.SessionSecret = sessionSecret;
            header.BackupSchedule = m_backupSchedule;
            if (persist.CreateBackupPersistFile() != 1 ||
                persist.WriteBackupPersistHeader(header) != 1) {
                persist.ClearAllPersistData();
                const int32_t state = m_backupStatus;
                ResetFolderStatus();
                m_backupStatus = state;
            } else {
                persist.SetBackupRegister(header);
            }
        }
        // Step 4 also for a run resumed from the registry alone: a stale stop flag would fail
        // the done report for ever.
        persist.Values().CurrentStatus = 1;
        persist.WriteBackupRegister();
    }
    m_startTick = Tick();
    SetStopFlag(false);
    // The run is about to reach the server, which may be back: a kept cancel report is tried
    // now instead of after its pause. The run does not wait for it.
    m_cancelReportWake.Set();
    Call(m_stages.startSpeedDetector);
    return result;
}

void CBackupOperationManager::BackupOpChoose()
{
    std::lock_guard<CECMutex> choose(m_chooseLock);
    if (m_runEnded.exchange(true))
        return;
    Call(m_stages.stopSpeedDetector);
    if (m_accountExpired) {
        SetState(BACKUP_PAUSED);
        return;
    }
    if (m_timestampExpired || m_computerDeleted || m_resumeDataInconsistent ||
        m_folderFileCorrupt) {
        SetState(BACKUP_CANCELLING);
        m_cancelRequested = true;
        BackupOpCancel();
        SetState(BACKUP_STANDING_BY);
        if (SleepUnlessShutDown(m_stages.restartWaitMs))
            return;
        if (!m_folderFileCorrupt && (m_timestampExpired || m_resumeDataInconsistent)) {
            std::lock_guard<CECMutex> command(m_commandLock);
            m_scheduledStart = m_backupSchedule == 1;
            m_newScheduleOccurrence = m_backupSchedule == 1;
            ResetFolderStatus();
            StartBackupOperation();
        }
        return;
    }
    if (m_pauseRequested) {
        BackupOpPause();
    } else if (m_cancelRequested) {
        BackupOpCancel();
    } else if (m_serviceStopping || m_semShutDown.IsSet()) {
        // The stop ended the last files, it did not back them up: the run is left to resume.
        return;
    } else {
        BackupOpDone();
        std::lock_guard<CECMutex> guard(m_stateLock);
        if (m_backupStatus == BACKUP_FINISHED || m_backupStatus == BACKUP_CANCELLED) {
            m_backupStatus = BACKUP_STANDING_BY;
            m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_STANDING_BY);
        }
    }
    StateWritten();
}

// ---- pause ----

void CBackupOperationManager::BreakOffExchanges()
{
    // The cancel reports belong to runs already ended: only the shut-down ends theirs.
    m_doneSocket.Close();
    Call(m_stages.closeNetworkSocket);
}

void CBackupOperationManager::StopFeedingStages()
{
    Call(m_stages.stopScanning);
    Call(m_stages.pauseUploadJobs);
    Call(m_stages.stopPackaging);
}

int CBackupOperationManager::PauseBackupOperation()
{
    std::lock_guard<CECMutex> command(m_commandLock);
    if (m_pauseRequested)
        return 0;
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        const int32_t state = m_backupStatus;
        if (state != BACKUP_STARTING && state != BACKUP_STARTED && state != BACKUP_RUNNING)
            return 0;
        m_backupStatus = BACKUP_PAUSING;
        m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_PAUSING);
    }
    WatchCurrentStatistics();
    StoreScanningCount();
    StorePausedStatus();
    SetStopFlag(true);
    m_pauseRequested = true;
    BreakOffExchanges();
    // Armed before the stop steps: an end that comes meanwhile is not missed.
    ArmQuietWait(m_pauseEvent);
    return ThreadStart(HandlePauseOperationThreadFunc,
                       u"CBackupOperationManager::Pause CBackupOperation thread", m_pauseThread)
               ? 1
               : 0;
}

unsigned CBackupOperationManager::HandlePauseOperationThreadFunc(void* argument)
{
    auto* self = static_cast<CBackupOperationManager*>(argument);
    self->StopFeedingStages();
    // Set by the run's quiet point or by the shut-down.
    self->m_pauseEvent.Wait();
    {
        std::lock_guard<std::mutex> guard(self->m_threadLock);
        self->m_pauseThread = 0;
    }
    self->StateWritten();
    return 1;
}

void CBackupOperationManager::StorePausedStatus()
{
    const auto steps = static_cast<uint32_t>(std::max(0, GetBackupSteps()));
    PersistManager& persist = Persist();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    // A cancel asked meanwhile is carried out once the pause settles; until then a stop of the
    // service must find it, not a run to resume.
    const uint32_t cancel = persist.Values().CurrentStatus == 1 ? persist.Values().Cancel : 0;
    persist.Values().CurrentStatus = 1;
    persist.Values().Pause = 1;
    persist.Values().Cancel = cancel;
    persist.Values().BackupSchedule = m_backupSchedule;
    persist.Values().BackupSteps = steps;
    persist.WriteBackupRegister();
}

int CBackupOperationManager::BackupOpPause()
{
    std::lock_guard<CECMutex> end(m_pauseEndLock);
    if (!m_pauseRequested || GetBackupStatus() != BACKUP_PAUSING)
        return 0;
    WatchCurrentStatistics();
    StoreScanningCount();
    StorePausedStatus();
    WriteSummaryHistroy(TimeText(m_startTime), m_startTick, 2, 1);
    SetState(BACKUP_PAUSED);
    return 1;
}

// ---- cancel ----

int CBackupOperationManager::CancelBackupOperation()
{
    std::lock_guard<CECMutex> command(m_commandLock);
    if (m_cancelRequested)
        return 0;
    int32_t previous;
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        previous = m_backupStatus;
        if (previous != BACKUP_STARTING && previous != BACKUP_STARTED &&
            previous != BACKUP_RUNNING && previous != BACKUP_PAUSED)
            return 0;
        m_backupStatus = BACKUP_CANCELLING;
        m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_CANCELLING);
    }
    SetStopFlag(true);
    if (GetBackupSteps() == 0 || m_restorePointTime == 0 || previous == BACKUP_PAUSED) {
        m_startTime = CurrentRunTime();
        CHistoryManager& history = History();
        CSummaryFileData row;
        row.m_dwSummaryID = history.GetSummaryRecordCount();
        row.m_dwElapsed = Tick();
        row.m_dwKind = kRunKindBackupByUser;
        row.m_dwFirstDetail = history.GetBackupRecordCount();
        row.m_strTimeKey = TimeText(m_startTime);
        row.m_strRunKey = TimeText(m_restorePointTime);
        history.WriteSummaryData(row, CHistoryManager::kWriteInsert);
    }
    m_cancelRequested = true;
    BreakOffExchanges();
    ArmQuietWait(m_cancelEvent);
    m_cancelOfPausedRun = previous == BACKUP_PAUSED;
    const bool started =
        ThreadStart(HandleCancelOperationThreadFunc,
                    u"CBackupOperationManager::Cancel CBackupOperation thread", m_cancelThread);
    if (!started && m_cancelOfPausedRun.exchange(false))
        CancelPausedRun(); // no thread to do it: done here
    return started ? 1 : 0;
}

int CBackupOperationManager::CancelPausedRun()
{
    CBackupPersistHeader header;
    PersistManager& persist = Persist();
    int read;
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        read = persist.GetBackupPersistFile(header);
    }
    if (read == 1) {
        int32_t steps = static_cast<int32_t>(header.BackupSteps);
        if (!header.TimeStamp.empty() && steps >= 1)
            m_restorePointTime =
                static_cast<uint64_t>(Util_TextToTime64(header.TimeStamp).value_or(0));
        else
            steps = 0; // no cancel report
        std::lock_guard<CECMutex> state(m_stateLock);
        m_backupSteps = steps;
    }
    const int result = BackupOpCancel();
    m_cancelEvent.Set();
    return result;
}

bool CBackupOperationManager::StoreCancelAsked()
{
    // A start between its announcement and its resume values: the cancel is stored after them.
    std::lock_guard<CECMutex> mark(m_startMarkLock);
    const int32_t state = GetBackupStatus();
    if (state != BACKUP_STARTING && state != BACKUP_STARTED && state != BACKUP_RUNNING &&
        state != BACKUP_PAUSING && state != BACKUP_PAUSED && state != BACKUP_CANCELLING)
        return true;
    PersistManager& persist = Persist();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    // Under the persist lock: a run that ended meanwhile has cleared its values.
    if (persist.Values().CurrentStatus != 1 || persist.Values().Cancel == 1)
        return true;
    persist.Values().Cancel = 1;
    if (persist.WriteBackupRegister())
        return true;
    persist.Values().Cancel = 0;
    m_events.EventRecord("The backup was not cancelled: the cancel could not be recorded.",
                         OperationEvents::kEventError);
    return false;
}

void CBackupOperationManager::WaitPauseSettled()
{
    std::unique_lock<std::mutex> guard(m_stateWrittenLock);
    m_stateWritten.wait(
        guard, [this] { return m_semShutDown.IsSet() || m_backupStatus.load() != BACKUP_PAUSING; });
}

void CBackupOperationManager::EndRunCancelledBeforeStop()
{
    PersistManager& persist = Persist();
    uint32_t steps = 0;
    uint32_t schedule = 0;
    std::u16string stamp;
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.ReadStatusRegister();
        if (persist.Values().CurrentStatus != 1 || persist.Values().Cancel == 0)
            return;
        persist.ReadBackupRegister();
        steps = persist.Values().BackupSteps;
        schedule = persist.Values().BackupSchedule;
        stamp = persist.Values().TimeStamp;
        // That session was an earlier start's: the report waits for this start's sign-in, as
        // every report kept across a stop does.
        persist.Values().SessionID = 0;
        persist.Values().SessionSecret.clear();
    }
    // A restore-point time that does not read names no run on the server: no report.
    const std::optional<int64_t> point = Util_TextToTime64(stamp);
    m_restorePointTime = point ? static_cast<uint64_t>(*point) : 0;
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_backupSteps = point ? static_cast<int32_t>(steps) : 0;
    }
    m_backupSchedule = schedule;
    // The selection lost with the stop belonged to this run, which is not resumed.
    m_folderFileCorrupt = false;
    // The run's last history segment takes the cancel with the time it had; a run that never
    // got one gets one now.
    m_startTime = 0;
    m_startTick = Tick();
    std::vector<CSummaryFileData> segments;
    if (point && History().ReadSummaryData(segments) > 0) {
        const std::u16string runKey = TimeText(m_restorePointTime);
        for (const CSummaryFileData& segment : segments)
            if (segment.m_strRunKey == runKey)
                if (const auto start = Util_TextToTime64(segment.m_strTimeKey)) {
                    m_startTime = static_cast<uint64_t>(*start);
                    m_startTick = Tick() - segment.m_dwElapsed;
                }
    }
    if (m_startTime == 0)
        m_startTime = CurrentRunTime();
    m_cancelRequested = true;
    SetState(BACKUP_CANCELLING);
    BackupOpCancel();
    SetState(BACKUP_STANDING_BY);
}

unsigned CBackupOperationManager::HandleCancelOperationThreadFunc(void* argument)
{
    auto* self = static_cast<CBackupOperationManager*>(argument);
    self->StopFeedingStages();
    // A paused run has no file result to end it: the cancel runs here, outside the command
    // lock, so a long cancel report holds no command back.
    if (self->m_cancelOfPausedRun.exchange(false))
        self->CancelPausedRun();
    // Set by the run's quiet point, the paused run's cancel or the shut-down.
    self->m_cancelEvent.Wait();
    if (!self->m_semShutDown.IsSet()) {
        // A fresh run the end decision started meanwhile keeps its state.
        std::lock_guard<CECMutex> guard(self->m_stateLock);
        const int32_t state = self->m_backupStatus;
        if (state == BACKUP_STANDING_BY || state == BACKUP_CANCELLING ||
            state == BACKUP_CANCELLED) {
            self->m_backupStatus = BACKUP_STANDING_BY;
            self->m_events.StatusChanged(OperationEvents::kBackupStatus, BACKUP_STANDING_BY);
        }
    }
    {
        std::lock_guard<std::mutex> guard(self->m_threadLock);
        self->m_cancelThread = 0;
    }
    self->StateWritten();
    return 1;
}

int CBackupOperationManager::BackupOpCancel()
{
    std::lock_guard<CECMutex> end(m_cancelEndLock);
    if (!m_cancelRequested || GetBackupStatus() != BACKUP_CANCELLING)
        return 0;
    Call(m_stages.closeCatalogue);
    Call(m_stages.clearCatalogue);
    Util_ClearBackupTable();
    Call(m_stages.deletePackages);
    WriteSummaryHistroy(TimeText(m_startTime), m_startTick, 1, 1);
    // The cancel ends here whatever the server does: its report (when the server heard of the
    // run) is kept and made by the report thread.
    if (!m_computerDeleted && GetBackupSteps() >= 1)
        ClearRunKeepingCancelReport();
    else
        Persist().ClearAllPersistData();
    Call(m_stages.scheduleHold);
    if (!m_accountExpired)
        Call(m_stages.startWaitScheduleTask);
    if (!m_timestampExpired && !m_computerDeleted && !m_resumeDataInconsistent &&
        !m_folderFileCorrupt) {
        SetState(BACKUP_CANCELLED);
        ResetFolderStatus();
    } else {
        SetState(BACKUP_STANDING_BY);
    }
    return 1;
}

// ---- completion ----

int CBackupOperationManager::BackupOpDone()
{
    std::lock_guard<CECMutex> done(m_doneLock);
    if (GetBackupSteps() >= 2 && m_restorePointTime > 0 && !m_noBackupFolder) {
        uint32_t wait = 0;
        int refusals = 0;
        for (;;) {
            const int result = SendDoneReport();
            if (result == 1)
                break;
            if (result == kDoneReportComputerDeleted) {
                m_computerDeleted = true;
                m_events.SpecialCase(OperationEvents::kComputerDeleted);
                break;
            }
            // A server not reached is waited for; one that keeps refusing ends the run. A pause,
            // a cancel or the service's stop ends the pause at once.
            uint32_t pause = m_stages.firstRetryMs;
            if (result != kDoneReportRefused) {
                wait = NextRetryMs(wait);
                pause = wait;
            } else if (++refusals >= m_stages.refusalAttempts) {
                ReportServerRefusal("the server refused the report that the backup is done");
                break;
            }
            ServerWait::Shared().PauseBeforeRetry(
                pause, [this](uint32_t ms) { return SleepUnlessReportStopped(ms); });
            if (m_semShutDown.IsSet() || m_serviceStopping)
                return 1;
            if (m_pauseRequested || m_cancelRequested)
                break;
        }
    }
    {
        std::unique_lock<CECMutex> command(m_commandLock);
        if (m_pauseRequested) {
            command.unlock();
            BackupOpPause();
            return 1;
        }
        if (m_cancelRequested) {
            command.unlock();
            BackupOpCancel();
            return 1;
        }
        SetState(BACKUP_CLEANING);
    }
    Call(m_stages.closeCatalogue);
    Util_ClearBackupTable();
    Call(m_stages.deletePackages);
    Persist().ClearAllPersistData();
    Call(m_stages.scheduleHold);
    WriteSummaryHistroy(TimeText(m_startTime), m_startTick, 3, 1);
    SetState(!m_folderFileCorrupt && !m_noBackupFolder ? BACKUP_FINISHED : BACKUP_STANDING_BY);
    if (!m_computerDeleted)
        Call(m_stages.startWaitScheduleTask);
    ResetFolderStatus();
    return 1;
}

int CBackupOperationManager::SendDoneReport()
{
    if (m_stages.runReport)
        return m_stages.runReport(PROTOCOL_ID_BACKINGUPDONE);
    uint32_t sessionId;
    std::u16string secret, guid;
    {
        PersistManager& persist = Persist();
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        sessionId = persist.Values().SessionID;
        secret = persist.Values().SessionSecret;
        guid = persist.Values().MachineGUID;
    }
    return Util_UploadDoneBlock(sessionId, secret, 0, TimeText(m_restorePointTime), guid);
}
