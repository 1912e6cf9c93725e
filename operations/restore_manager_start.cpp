// The restore manager's commands (pause, cancel, resume, run in order on the command thread)
// and the start of a batch.

#include "operations/restore_manager.h"

#include <algorithm>
#include <map>

#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "operations/restore_manager_parts.h"
#include "operations/restore_scope.h"
#include "platform/atomic_file.h"
#include "platform/ini_file.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"
#include "server/restore_paths.h"

using velmo::platform::ToUtf8;
using restore_manager_parts::kThreadJoinBoundMs;

// ---- commands ----

bool CRestoreManager::PostCommand(uint32_t command)
{
    if (command != kRestoreCommandCancel && command != kRestoreCommandPause &&
        command != kRestoreCommandResume)
        return false;
    if (command != kRestoreCommandResume) {
        // A start that waits for room in the transfer queue gives way to the command.
        ++m_interruptRequests;
        m_enqueueRoomEvent.Set();
    }
    if (QueueCommand({command, {}, {}, {}}))
        return true;
    if (command != kRestoreCommandResume)
        --m_interruptRequests;
    return false;
}

bool CRestoreManager::QueueCommand(PendingCommand command)
{
    std::lock_guard<std::mutex> guard(m_commandQueueLock);
    m_pendingCommands.push_back(std::move(command));
    if (m_cmdThreadRunning)
        return true;
    if (m_cmdThread != 0)
        ThreadLib::Join(m_cmdThread, kThreadJoinBoundMs); // the last one is leaving
    const uint32_t id = ThreadLib::Create(HandleRestoremCmdThreadFunc, this);
    if (id == 0) {
        m_pendingCommands.pop_back();
        return false;
    }
    ThreadLib::SetName(u"CRestoreManager::StartRestoreCmd Thread", id);
    m_cmdThread = id;
    m_cmdThreadRunning = true;
    ThreadLib::Resume(id);
    return true;
}

unsigned CRestoreManager::HandleRestoremCmdThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunCommands();
    return 1;
}

void CRestoreManager::RunCommands()
{
    for (;;) {
        PendingCommand pending;
        {
            std::lock_guard<std::mutex> guard(m_commandQueueLock);
            if (m_pendingCommands.empty()) {
                m_cmdThreadRunning = false;
                return;
            }
            pending = std::move(m_pendingCommands.front());
            m_pendingCommands.erase(m_pendingCommands.begin());
        }
        const uint32_t command = pending.command;
        if (command == 0) {
            std::lock_guard<CECMutex> start(m_startLock);
            m_startQueued = false;
            Util_Start(pending.machineGuid, pending.machineName, pending.caller);
        } else if (command == kRestoreCommandCancel) {
            std::lock_guard<CECMutex> start(m_startLock);
            --m_interruptRequests;
            CancelRestoreOperation();
        } else if (command == kRestoreCommandPause) {
            std::lock_guard<CECMutex> start(m_startLock);
            --m_interruptRequests;
            PauseRestoreOperation();
        } else if (command == kRestoreCommandResume) {
            ResumeRestore();
        }
    }
}

void CRestoreManager::ResumeRestore()
{
    StartRestoreJobsForLotOfFiles(m_machineGuid, m_machineName);
}

int CRestoreManager::PauseRestoreOperation()
{
    std::lock_guard<CECMutex> command(m_commandLock);
    m_pathPromptArmed = 0;
    const int32_t state = GetRestoreStatus();
    if (m_paused.load() == 1 || state == RESTORE_STANDING_BY || state >= RESTORE_CLEANING)
        return 1;
    SetState(RESTORE_PAUSING);
    m_cancelAccepted = 0;
    SetPauseFlag(1);
    {
        PersistManager& persist = Persist();
        std::lock_guard<CECMutex> lock(persist.GetPersistLock());
        persist.Values().CurrentStatus = 2;
        persist.Values().Pause = 1;
        persist.Values().Cancel = 0;
        persist.WriteRestoreRegister();
    }
    m_paused = 1;
    const std::vector<uint32_t> ids = RunningJobIds();
    int result = 1;
    if (!ids.empty() && m_links.transfer != nullptr)
        result = m_links.transfer->BreakMultiDownloadJobs(ids);
    else if (IsRestoreJobTableEmpty() && !HandOutPending())
        BatchJobsDone(1); // no job will report: the pause is complete now
    return result;
}

int CRestoreManager::CancelRestoreOperation()
{
    std::lock_guard<CECMutex> command(m_commandLock);
    m_pathPromptArmed = 0;
    const int32_t previous = GetRestoreStatus();
    if (m_cancelled.load() == 1 || previous == RESTORE_STANDING_BY ||
        (previous >= RESTORE_CLEANING && previous <= RESTORE_PAUSING))
        return 1;
    SetState(RESTORE_CANCELLING);
    m_cancelAccepted = 1;
    SetPauseFlag(0);

    if (m_startTimeText.empty())
        m_startTimeText = ReadRegistryText(kStatusKey, "LastTimeStamp");
    if (m_startTimeText.empty() || previous == RESTORE_PAUSED) {
        // A paused run's row is closed already: the cancel gets a row of its own.
        m_summaryKey = UnusedSummaryKey();
        if (m_restoreStartTick.load() == 0)
            m_restoreStartTick = Ticks();
        InsertSummaryRow(m_summaryKey, m_startTimeText, m_restoreStartTick.load(), 2);
    }
    // A start still handing out stops before the running jobs are taken.
    StopHandingOut();
    const std::vector<uint32_t> ids = RunningJobIds();
    int result = 0;
    m_cancelled = 1;
    if (!ids.empty() && m_links.transfer != nullptr)
        result = m_links.transfer->DeQueueMultiDownloadJobs(ids);
    // With a hand-out end still to come, that end ends the batch.
    if (IsRestoreJobTableEmpty() && !HandOutPending())
        BatchJobsDone(0);
    WriteRegistry(kRestoreKey, "Restore", 0);
    WriteRegistry(kStatusKey, "Restore", 0);
    Persist().ClearAllPersistData();
    return result;
}

// ---- the start ----

uint32_t CRestoreManager::StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                                        const std::u16string& machineName,
                                                        std::optional<uint32_t> caller)
{
    std::lock_guard<CECMutex> start(m_startLock);
    return Util_Start(machineGuid, machineName, caller);
}

uint32_t CRestoreManager::StartRestoreFromList(const std::string& checkedListPath,
                                               const std::u16string& machineGuid,
                                               const std::u16string& machineName,
                                               uint32_t callerUid)
{
    // A start or command running now holds the lock for as long as it takes: refused, never
    // waited for.
    std::unique_lock<CECMutex> start(m_startLock, std::try_to_lock);
    if (!start.owns_lock())
        return 0;
    RestoreSession session;
    if (IsStartRefused() || (!SignedInSession(session) && !CanStartWithoutSession()))
        return 0;
    // The rename reaches the disk before the batch depends on it.
    if (!velmo::platform::RenameDurably(checkedListPath, Persist().RestoreListPath(), nullptr))
        return 0;
    if (!QueueCommand({0, machineGuid, machineName, callerUid}))
        return 0;
    m_startQueued = true;
    return 1;
}

bool CRestoreManager::SignedInSession(RestoreSession& session)
{
    return m_links.session && m_links.session(session) && session.sessionId != 0 &&
           !session.userId.empty();
}

bool CRestoreManager::CanStartWithoutSession()
{
    // Only the resume of a restore runs on the resume state's session.
    return ReadRegistry(kStatusKey, "CurrentStatus") == 2;
}

bool CRestoreManager::IsStartRefused()
{
    // Asked for before the service's stop began (a call still queued on the bus, a sign-in's
    // restart): nothing starts that the stop would only cut off; a batch stays to resume.
    if (m_startQueued || m_serviceStopping.load())
        return true;
    // The backup may stand by or be paused; a running backup owns the resume state.
    const int32_t backup = m_links.backupStateWord ? m_links.backupStateWord() : 0;
    const int32_t restore = GetRestoreStatus();
    if (backup != 0 && backup != RESTORE_PAUSED)
        return true;
    if (backup != 0 && restore != RESTORE_STANDING_BY && restore != RESTORE_PAUSED)
        return true;
    // A batch in flight is never restarted over itself; a 3 without jobs is the sign-in's
    // restart of an interrupted batch.
    if (restore != RESTORE_STANDING_BY && restore != RESTORE_PAUSED && restore != RESTORE_RUNNING)
        return true;
    return !IsRestoreJobTableEmpty();
}

uint32_t CRestoreManager::FailStart(bool clearResume)
{
    if (clearResume)
        Persist().ClearAllPersistData();
    SetState(RESTORE_FINISHED);
    SetState(RESTORE_STANDING_BY);
    return 0;
}

uint32_t CRestoreManager::Util_Start(std::u16string machineGuid, std::u16string machineName,
                                     std::optional<uint32_t> caller)
{
    if (IsStartRefused())
        return 0;
    m_paused = 0;
    m_cancelled = 0;
    m_jobStoppedByPause = 0;
    m_stopWaiting = false;
    SetState(RESTORE_STARTING);

    PersistManager& persist = Persist();
    const uint32_t currentStatus = ReadRegistry(kStatusKey, "CurrentStatus");
    const bool resuming = currentStatus == 2;
    RestoreSession session;
    const bool signedIn = SignedInSession(session);
    if (!resuming && !signedIn)
        return FailStart(false);
    if (currentStatus == 1) {
        // One resume state: the restore takes it over from the paused or interrupted backup.
        persist.ClearAllPersistData();
        m_events.EventRecord("The paused backup was given up so that files can be restored; "
                             "the next backup sends what was not yet backed up.",
                             OperationEvents::kEventWarning);
        if (m_links.backupGivenUp)
            m_links.backupGivenUp();
    }

    // The list stays as entries; each becomes a job only when it is handed out.
    RestoreEntryList entries;
    if (persist.GetRestoreListEntries(persist.RestoreListPath(), entries) == 0)
        return FailStart(true);
    // A resume may find every file recorded: the stop came before the batch's end, which is
    // still to be made.
    const bool endOnly = resuming && entries.Empty();
    if (entries.Empty() && !resuming) {
        SetPauseFlag(0);
        return FailStart(true);
    }
    std::u16string destination;
    uint32_t overwrite = 0;
    {
        std::lock_guard<CECMutex> lock(persist.GetPersistLock());
        destination = persist.Values().RestoreDestinationPath;
        overwrite = persist.Values().RestoreOverwrite;
    }

    m_startTimeText = UnusedSummaryKey();
    m_summaryKey = m_startTimeText;
    Util_TakeResumeState(resuming, session, signedIn, overwrite, caller, machineGuid, machineName);

    m_restoreStartTick = Ticks();
    // A stop between the end's row and the clearing of the resume state: the row stands.
    const std::optional<std::u16string> endRow =
        endOnly ? EndRowOfRun(m_startTimeText) : std::nullopt;
    m_endRowWritten = endRow.has_value();
    if (endRow)
        m_summaryKey = *endRow;
    else
        InsertSummaryRow(m_summaryKey, m_startTimeText, m_restoreStartTick.load(), 0);
    if (!IsRestoreJobTableEmpty())
        return FailStart(false);

    m_machineGuid = machineGuid;
    m_machineName = machineName;
    m_resumedRun = resuming;
    if (m_links.readThrottleSettings)
        m_links.readThrottleSettings();
    Util_PrepareBatchJobsRestore();
    BatchJobsStart();
    m_enqueueRoomEvent.Reset();
    SetJobsWaitFlag(0);
    SetPauseFlag(0);

    const std::u16string option = velmo::platform::ReadIniString(
        m_links.programFolder + "Options.ini", u"Advanced", u"RestoreInOneFolder", u"FALSE");
    const bool oneFolder = option == u"TRUE" && !destination.empty();
    m_restoreInOneFolder = oneFolder ? 1 : 0;
    m_destination = destination;
    m_oneFolderRoot = oneFolder ? Util_OneFolderRoot(destination) : std::u16string();

    // A file going back may be reached through links in the selected folder it came from, as the
    // backup reached it; nothing below that folder is followed.
    const std::vector<std::u16string> selected = destination.empty() && m_links.selectedFolders
                                                     ? m_links.selectedFolders()
                                                     : std::vector<std::u16string>();
    // The server names the paths: back in former places only what the computer backed up.
    std::vector<std::u16string> backedUp;
    if (destination.empty() && m_links.backedUpFolders)
        backedUp = m_links.backedUpFolders(machineGuid);

    // What a stopped run left under the names of its new files goes first, whatever becomes of
    // its files now.
    Util_ClearLeftoversOfStoppedRuns();

    // Files that could only be placed outside their target are counted now, before anything
    // runs; the others keep their order.
    Util_RefuseUnsafeEntries(entries, destination, oneFolder, selected, backedUp, resuming);

    return Util_HandOutBatch(entries, selected, overwrite);
}

void CRestoreManager::Util_TakeResumeState(bool resuming, const RestoreSession& session,
                                           bool signedIn, uint32_t overwrite,
                                           std::optional<uint32_t> caller,
                                           std::u16string& machineGuid,
                                           std::u16string& machineName)
{
    PersistManager& persist = Persist();
    if (resuming) {
        std::lock_guard<CECMutex> lock(persist.GetPersistLock());
        CResumeValues& values = persist.Values();
        values.Pause = 0;
        m_startTimeText = values.TimeStamp;
        machineName = values.MachineName;
        machineGuid = values.MachineGUID;
        m_cancelled = values.Cancel;
        // The batch runs for the user who asked for it, whoever resumes it.
        m_callerUid = values.RestoreCallerUid;
        // The download side takes its session from the resume state: the current one.
        if (signedIn) {
            values.SessionID = session.sessionId;
            values.SessionSecret = session.sessionSecret;
        }
        persist.WriteRestoreRegister();
    } else {
        CRestorePersistHeader header;
        persist.GetRestoreRegister(header);
        header.CurrentStatus = 2;
        header.Pause = 0;
        header.Cancel = 0;
        header.TimeStamp = m_startTimeText;
        header.MachineGUID = machineGuid;
        header.MachineName = machineName;
        header.SessionID = session.sessionId;
        header.SessionSecret = session.sessionSecret;
        header.RestoreOverwrite = overwrite;
        m_callerUid = caller.value_or(0);
        {
            // Kept with the resume state: a resume after a restart runs for the same user.
            std::lock_guard<CECMutex> lock(persist.GetPersistLock());
            persist.Values().RestoreCallerUid = m_callerUid.load();
        }
        if (persist.CreateRestorePersistFile() == 0 ||
            persist.WriteRestorePersistHeader(header) == 0)
            persist.ClearAllPersistData();
    }
}

void CRestoreManager::Util_RefuseUnsafeEntries(RestoreEntryList& entries,
                                               const std::u16string& destination, bool oneFolder,
                                               const std::vector<std::u16string>& selected,
                                               const std::vector<std::u16string>& backedUp,
                                               bool resuming)
{
    std::map<std::u16string, bool> rootsReachable;
    entries.KeepIf([&](PersistManager::RestoreListEntry& entry) {
        const RestorePaths paths =
            Util_RestorePathsOf(entry.sourcePath, destination, oneFolder, selected);
        auto reachable = paths.Valid() ? rootsReachable.find(paths.root) : rootsReachable.end();
        if (paths.Valid() && reachable == rootsReachable.end())
            reachable = rootsReachable.emplace(paths.root, Util_RootReachable(paths.root)).first;
        if (!paths.Valid() || !reachable->second ||
            (destination.empty() && !Util_BeneathBackedUpFolder(entry.sourcePath, backedUp))) {
            CRestoreDownloadInfo refused(PersistManager::RestoreJobOf(std::move(entry)));
            refused.m_nStatus = DOWNLOAD_STATUS_FAILED;
            refused.m_dwErrorCode = 11;
            ++m_batchFailedCount;
            Util_UpdateUI(refused);
            return false;
        }
        if (resuming)
            Util_ClearLeftoverOf(entry, paths);
        return true;
    });
}

bool CRestoreManager::Util_RootReachable(const std::u16string& root)
{
    // Only the walk to the root is looked at: a root still to be made is made later.
    RootLinkRefusal refusal;
    if (OpenRestoreFolder(root, m_callerUid.load(), root, false, nullptr, &refusal).Valid() ||
        refusal.link.empty())
        return true;
    const std::string text =
        "Files cannot be restored to " + ToUtf8(root) + ": the symbolic link " + refusal.link +
        " on the way there belongs to user " + std::to_string(refusal.owner) +
        ", and only links of root or of the user who asked for the restore are followed.";
    m_events.EventRecord(text, OperationEvents::kEventError);
    SetNoPermissionToWrite();
    return false;
}

void CRestoreManager::Util_PrepareBatchJobsRestore()
{
    m_ownerNoted.clear();
    m_batchTotalSize = 0;
    m_batchDoneSize = 0;
    m_batchTotalCount = 0;
    m_batchCompleteCount = 0;
    m_batchStoppedCount = 0;
    m_batchFailedCount = 0;
    m_batchDoneZipSize = 0;
}

int CRestoreManager::BatchJobsStart()
{
    // The resume state's lock comes before the statistics lock: read it first.
    PersistManager& persist = Persist();
    CResumeValues values;
    {
        std::lock_guard<CECMutex> lock(persist.GetPersistLock());
        values = persist.Values();
    }
    const uint32_t failedBefore = persist.RestoreFailedCount();
    WriteRegistry(kRestoreKey, "Restore", 1);
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_restoreStatus = RESTORE_STANDING_BY;
        const RESTOREOPSTATISTICS shown = m_statistics;
        m_statistics = RESTOREOPSTATISTICS();
        if (m_resumedRun.load()) {
            // A resumed batch goes on from the figures shown before its stop, or by the sign-in
            // from the resume state after a restart: they never fall.
            RESTOREOPSTATISTICS& now = m_statistics;
            now.m_dwTotalCount = values.RestoreTotalCount;
            now.m_ullTotalSize = values.RestoreTotalSize;
            now.m_dwCompletedCount = std::max(shown.m_dwCompletedCount, values.SuccessCount);
            now.m_ullDoneSize =
                std::max(shown.m_ullDoneSize, values.SuccessSize + values.CurrentDoneFileSize);
            now.m_ullCompressedSize = std::max(shown.m_ullCompressedSize, values.SuccessZipSize);
            now.m_dwFailedCount = std::max(shown.m_dwFailedCount, failedBefore);
        }
    }
    m_computerDeleted = 0;
    m_accountExpired = 0;
    m_noPermissionToWrite = 0;
    m_noEnoughSpace = 0;
    m_pathTooLong = 0;
    m_cancelAccepted = 0;
    m_pathPromptArmed = 0;
    m_pathPromptAsked = 0;
    WriteRegistry(kStatusKey, "Restore", 4);
    m_restoreStartTick = Ticks();
    if (ReadRegistry(kStatusKey, "CurrentStatus") == 2) {
        m_batchTotalCount = values.RestoreTotalCount;
        m_batchTotalSize = values.RestoreTotalSize;
        m_batchCompleteCount = values.SuccessCount;
        m_batchDoneSize = values.SuccessSize;
        m_batchDoneZipSize = values.SuccessZipSize;
        m_batchFailedCount = failedBefore;
    }
    WriteRegistry(kStatusKey, "CurrentStatus", 2);
    return 1;
}
