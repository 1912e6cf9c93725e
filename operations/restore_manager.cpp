#include "operations/restore_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "foundation/time_util.h"
#include "operations/restore_placing.h"
#include "operations/restore_scope.h"
#include "platform/atomic_file.h"
#include "platform/config_utils.h"
#include "platform/ini_file.h"
#include "platform/locations.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"
#include "server/restore_paths.h"
#include "server/transfer_manager.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

// A failed download's error code when the server answered each try without the file.
constexpr uint32_t kRestoreErrorServerRefused = 5;

namespace
{

constexpr uint32_t kInfoThreadStopWaitMs = 200;
constexpr int kThreadJoinBoundMs = 10000;
constexpr uint32_t kRoomWaitSliceMs = 200;
constexpr uint32_t kPathAnswerSkip = 1;
constexpr uint32_t kPathAnswerCancel = 2;
// Placing threads unpack and digest; their files are made durable and put in place by the
// batch thread, a batch at a time. Two threads per core, at most as many as downloads run at
// once, keep the cores busy while the downloads go on.
constexpr unsigned kMostPlacingThreads = 8;

// Summary outcomes of a batch end.
constexpr uint32_t kOutcomeCancelled = 1;
constexpr uint32_t kOutcomePaused = 2;
constexpr uint32_t kOutcomeCompleted = 3;

std::u16string FromAscii(const char* text)
{
    return ToUtf16(text);
}

std::u16string UtcNowText()
{
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    gmtime_r(&now, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return ToUtf16(text);
}

uint64_t SteadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t SteadyTicks()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The last component and the folder before it, split at "/" or "\".
void SplitLast(const std::u16string& path, std::u16string& folder, std::u16string& name)
{
    const size_t slash = path.find_last_of(u"/\\");
    if (slash == std::u16string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
}

// The placing's word on a file, from its unpacked file to its report.
void TakeNotesOf(UnpackedFile& unpacked, RestoreReport& report)
{
    report.why = std::move(unpacked.why);
    report.ownerNote = std::move(unpacked.ownerNote);
    report.device = unpacked.device;
    report.kept = std::move(unpacked.kept);
}

// Why a file's placing failed, as the event log says it.
std::string WhyNotPlaced(int placed, const std::string& why)
{
    switch (placed) {
    case kPlacingMd5Failed:
        return "what its package holds does not match the file's MD5";
    case kPlacingNoSpace:
        return "the disk or the owner's quota is full" + (why.empty() ? "" : " (" + why + ")");
    default:
        return why.empty() ? "its package is missing or damaged, or its password is wrong" : why;
    }
}

uint32_t DetailCodeOf(const CRestoreDownloadInfo& info)
{
    if (info.m_nStatus == DOWNLOAD_STATUS_COMPLETED)
        return 0;
    switch (info.m_dwErrorCode) {
    case 11:
        return kRestoreDetailCannotCreate;
    case 10:
        return kRestoreDetailPathTooLong;
    case 2:
        return kRestoreDetailNoConnection;
    default:
        return kRestoreDetailFailed;
    }
}

} // namespace

// ---- the transfer manager behind the restore's interface ----

int TransferManagerRestoreSide::EnQueueMultiDownloadJobs(CDownloadJob& job, int firstJob)
{
    return m_manager.EnQueueMultiDownloadJobs(job, firstJob);
}

int TransferManagerRestoreSide::DeQueueMultiDownloadJobs(const std::vector<uint32_t>& jobIds)
{
    return m_manager.DeQueueMultiDownloadJobs(jobIds);
}

int TransferManagerRestoreSide::BreakMultiDownloadJobs(const std::vector<uint32_t>& jobIds)
{
    return m_manager.BreakMultiDownloadJobs(jobIds);
}

void TransferManagerRestoreSide::GetRunningDownloads(std::vector<CDownloadJob>& jobs)
{
    m_manager.GetRunningDownloads(jobs);
}

// ---- life cycle ----

CRestoreManager::CRestoreManager(OperationEvents& events, RestoreManagerLinks links)
    : m_events(events), m_links(std::move(links))
{
}

CRestoreManager::~CRestoreManager()
{
    ShutDown();
}

int CRestoreManager::StartUp()
{
    std::lock_guard<std::mutex> guard(m_lifecycleLock);
    if (m_started.load() != 0)
        return 0;
    if (!m_infoQueue.Open(2000))
        return 0;
    m_stopWaiting = false;
    m_serviceStopping = false;
    m_infoThreadDone.WaitFor(0); // a signal left by an earlier run
    // What a stopped run recorded of its new files is read before any placing begins.
    m_ledger = std::make_unique<PlacingLedger>(PlacingLedgerPath());
    const uint32_t id =
        ThreadLib::Create(HandleRestoreInfoThreadFunc, this, [this] { m_infoQueue.Close(); });
    if (id == 0) {
        m_infoQueue.Close();
        return 0;
    }
    ThreadLib::SetName(u"CRestoreManager::CRestoreManager Thread", id);
    m_infoThread = id;
    m_started = 1;
    if (!ThreadLib::Resume(id))
        return 0;
    // Without a placing thread the info thread places the files itself.
    m_placingQueue.Open(2000);
    const unsigned count =
        std::clamp(2 * std::thread::hardware_concurrency(), 2u, kMostPlacingThreads);
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t placing =
            ThreadLib::Create(PlacingThreadFunc, this, [this] { m_placingQueue.Close(); });
        if (placing == 0)
            break;
        ThreadLib::SetName(u"CRestoreManager::Placing Thread", placing);
        m_placingThreads.push_back(placing);
        ThreadLib::Resume(placing);
    }
    if (!m_placingThreads.empty()) {
        m_placingBatches.Open();
        const uint32_t batches =
            ThreadLib::Create(PlacingBatchThreadFunc, this, [this] { m_placingBatches.Close(); });
        if (batches != 0) {
            ThreadLib::SetName(u"CRestoreManager::Placing Batch Thread", batches);
            m_placingBatchThread = batches;
            ThreadLib::Resume(batches);
        } else {
            // Without it no unpacked file would be put in place: the info thread places.
            m_placingQueue.Close();
            JoinPlacingThreads(m_placingThreads);
            m_placingThreads.clear();
        }
    }
    m_placingOpen = !m_placingThreads.empty();
    return 1;
}

void CRestoreManager::JoinPlacingThreads(const std::vector<uint32_t>& threads)
{
    for (uint32_t placing : threads) {
        if (!ThreadLib::Join(placing, kThreadJoinBoundMs))
            ThreadLib::Kill(placing, kThreadJoinBoundMs);
    }
}

int CRestoreManager::ShutDown()
{
    uint32_t infoThread = 0;
    std::vector<uint32_t> placing;
    uint32_t batches = 0;
    {
        std::lock_guard<std::mutex> guard(m_lifecycleLock);
        if (m_started.load() == 0)
            return 0;
        m_infoQueue.Close();
        m_started = 0;
        infoThread = m_infoThread;
        // A file being unpacked or a batch being put in place is finished first; files waiting
        // for either are left to a resume, which fetches them again.
        m_placingOpen = false;
        m_placingQueue.Close();
        m_placingBatches.Close();
        placing.swap(m_placingThreads);
        std::swap(batches, m_placingBatchThread);
    }
    // Every wait of a start or of the info thread ends now.
    m_stopWaiting = true;
    m_enqueueRoomEvent.Set();
    m_infoGate.Set();
    JoinPlacingThreads(placing);
    if (batches != 0)
        JoinPlacingThreads({batches});
    for (std::unique_ptr<RestoreReport>& left : m_placingBatches.TakeLeft())
        Util_DiscardUnpackedFile(*left->unpacked);
    if (infoThread != 0) {
        // Placing a large file can take longer than the first wait; it ends at its next
        // result. The join also lets the thread leave the signal before the manager goes.
        m_infoThreadDone.WaitFor(kInfoThreadStopWaitMs);
        if (!ThreadLib::Join(infoThread, kThreadJoinBoundMs))
            ThreadLib::Kill(infoThread, kThreadJoinBoundMs);
    }
    m_infoThread = 0;
    uint32_t cmdThread = 0;
    {
        std::lock_guard<std::mutex> guard(m_commandQueueLock);
        m_pendingCommands.clear();
        cmdThread = m_cmdThread;
    }
    if (cmdThread != 0 && !ThreadLib::Join(cmdThread, kThreadJoinBoundMs))
        ThreadLib::Kill(cmdThread, kThreadJoinBoundMs);
    m_startQueued = false; // its command was dropped
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        Util_ClearRestoreJobTable();
    }
    return 0;
}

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

    // The jobs go out in a window: a job is made and handed out only while the batch has room
    // in flight, so a long list holds no more than the window of jobs at once. While the start
    // waits for room the info thread handles results; the start keeps the command thread until
    // the last job is out or a command, a cancel or a stop interrupts it.
    const uint64_t batch = ++m_lastBatch;
    m_handOutStopped = false;
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        m_handOutBatch = batch;
    }
    m_infoGate.Reset();
    bool running = false;
    size_t handedOut = 0;
    MadeFolders madeFolders;
    for (; handedOut < entries.Size(); ++handedOut) {
        CDownloadJob job = Util_PrepareJob(entries.At(handedOut), selected, overwrite, madeFolders);
        if (!Util_HandOutJob(job, handedOut == 0 ? 1 : 0))
            break;
        if (!running) {
            // A large batch is handed out for as long as its files download: it runs, and is
            // measured, from its first job on.
            running = true;
            if (m_links.startSpeedDetector)
                m_links.startSpeedDetector();
            SetState(RESTORE_STARTED);
            SetState(RESTORE_RUNNING);
        }
    }
    m_infoGate.Set();
    const auto notHandedOut = static_cast<uint32_t>(entries.Size() - handedOut);
    const bool nothingToFetch = entries.Empty();
    entries.Clear();
    if (!running) {
        // Nothing of the batch is in flight: no hand-out end to wait for.
        {
            std::lock_guard<CECMutex> guard(m_jobTableLock);
            m_handOutBatch = 0;
        }
        if (!nothingToFetch)
            return FailStart(false);
        // Nothing to fetch: the batch ends with what the start counted.
        SetState(RESTORE_RUNNING);
        BatchJobsDone(0);
        return 1;
    }
    // The info thread takes the end in turn with the jobs' results; a stop leaves it unread.
    auto end = std::make_unique<RestoreReport>(CDownloadJob());
    end->handOutEnd = batch;
    end->notHandedOut = notHandedOut;
    m_infoQueue.Append(std::move(end));
    return 1;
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

CDownloadJob CRestoreManager::Util_PrepareJob(PersistManager::RestoreListEntry&& entry,
                                              const std::vector<std::u16string>& selected,
                                              uint32_t overwrite, MadeFolders& madeFolders)
{
    CDownloadJob job = PersistManager::RestoreJobOf(std::move(entry));
    const bool oneFolder = m_restoreInOneFolder.load() != 0;
    const RestorePaths paths =
        Util_RestorePathsOf(job.m_strSourcePath, m_destination, oneFolder, selected);
    job.m_strTargetFolder = m_destination;
    job.m_strTempPath = paths.temp;
    job.m_strTargetPath = paths.target;
    job.m_strRestoreRoot = paths.root;
    job.m_dwCallerUid = m_callerUid.load();
    if (!Util_RestorePathTooLong(paths.target) &&
        madeFolders.emplace(paths.root, paths.folder).second) {
        std::u16string madeTop;
        // A failure shows later.
        OpenRestoreFolder(paths.root, m_callerUid.load(), paths.folder, true, &madeTop);
        if (!madeTop.empty())
            m_madeFolders.emplace_back(paths.root, std::move(madeTop));
    }
    job.m_pDownloadCallBackFunc = [this](CDownloadJob& j) { return RestoreJobCallBack(j); };
    job.m_pOwner = this;
    job.m_dwOverwrite = overwrite;
    job.m_strMachineGUID = m_machineGuid;
    job.m_strBackupSetGUID = m_machineGuid;
    job.m_strMachineName = m_machineName;
    return job;
}

bool CRestoreManager::Util_HandOutJob(CDownloadJob& job, int firstJob)
{
    if (m_links.transfer == nullptr)
        return false;
    bool refused = false;
    for (;;) {
        if (m_handOutStopped.load())
            return false;
        if (HasRoom()) {
            // The info thread handles no result between the hand-over and the table's entry.
            m_infoGate.Reset();
            if (m_links.transfer->EnQueueMultiDownloadJobs(job, firstJob) != 0) {
                const uint32_t id = job.m_dwJobID;
                Util_AddRestoreJob(std::move(job));
                // A cancel that came meanwhile may have missed it: taken back, it reports.
                if (m_handOutStopped.load())
                    m_links.transfer->DeQueueMultiDownloadJobs({id});
                return true;
            }
            // Without a job of ours in flight no room will come: the refusal is final.
            if (IsRestoreJobTableEmpty())
                return false;
            refused = true;
        }
        if (!WaitForRoom(refused))
            return false;
    }
}

bool CRestoreManager::WaitForRoom(bool refused)
{
    SetJobsWaitFlag(1);
    m_infoGate.Set(); // the info thread handles finished jobs meanwhile
    m_enqueueRoomEvent.Reset();
    bool woken = false;
    while (!woken && !HandOutInterrupted()) {
        // A refused job waits for a finished one; the window only for room.
        if (IsRestoreJobTableEmpty() || (!refused && HasRoom()))
            break;
        woken = m_enqueueRoomEvent.WaitFor(kRoomWaitSliceMs);
    }
    SetJobsWaitFlag(0);
    return !HandOutInterrupted();
}

bool CRestoreManager::HandOutInterrupted() const
{
    return m_stopWaiting.load() || m_interruptRequests.load() > 0 || m_handOutStopped.load();
}

void CRestoreManager::StopHandingOut()
{
    m_handOutStopped = true;
    m_enqueueRoomEvent.Set();
}

bool CRestoreManager::HandOutPending()
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    return m_handOutBatch != 0;
}

void CRestoreManager::Util_EndHandOut(const RestoreReport& report)
{
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        if (m_handOutBatch != report.handOutEnd)
            return; // an earlier batch's
        m_handOutBatch = 0;
    }
    // Files never handed out count as stopped, as a pending job that a pause or cancel stops.
    m_batchStoppedCount += report.notHandedOut;
    if (!IsRestoreJobTableEmpty())
        return; // the last job's result ends the batch
    // Files left over keep their resume state: a resume fetches them. Only a cancel or an
    // expired account gives them up.
    const bool unfinished =
        report.notHandedOut > 0 && m_cancelAccepted.load() == 0 && m_accountExpired.load() == 0;
    BatchJobsDone(unfinished || m_jobStoppedByPause.load() != 0 || m_paused.load() != 0 ? 1 : 0);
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
    WriteRegistry(kRestoreKey, "Restore", 1);
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_restoreStatus = RESTORE_STANDING_BY;
        m_statistics = RESTOREOPSTATISTICS();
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
        m_batchFailedCount = persist.RestoreFailedCount();
    }
    WriteRegistry(kStatusKey, "CurrentStatus", 2);
    return 1;
}

// ---- the info thread ----

bool CRestoreManager::ProgressReportDue()
{
    const uint64_t interval = m_links.progressReportMs;
    if (interval == 0)
        return true;
    const uint64_t now = SteadyMs();
    uint64_t last = m_lastProgressReport.load();
    return now - last >= interval && m_lastProgressReport.compare_exchange_strong(last, now);
}

int CRestoreManager::RestoreJobCallBack(CDownloadJob& job)
{
    // A start or a download's progress is only shown: with many files at once, one report now
    // and then shows it as well as one per file or block would.
    if ((job.m_nStatus == DOWNLOAD_STATUS_STARTING || job.m_nStatus == DOWNLOAD_STATUS_RUNNING) &&
        !ProgressReportDue())
        return 1;
    if (job.m_nStatus == DOWNLOAD_STATUS_COMPLETED) {
        // Its placing and syncs need no download slot: the next file may start downloading.
        MarkDownloaded(job.m_dwJobID);
        Util_WakeRule();
    }
    auto report = std::make_unique<RestoreReport>(job);
    if (report->m_nStatus == DOWNLOAD_STATUS_COMPLETED && m_placingOpen.load() &&
        m_placingQueue.Append(std::move(report)))
        return 1;
    m_infoQueue.Append(std::move(report));
    return 1;
}

unsigned CRestoreManager::PlacingThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunPlacingThread();
    return 1;
}

void CRestoreManager::RunPlacingThread()
{
    for (;;) {
        std::unique_ptr<RestoreReport> reports[2];
        reports[0] = m_placingQueue.Dequeue();
        if (!reports[0] || m_started.load() == 0)
            return;
        if (!m_placingBatches.WorkBegins())
            return; // stopping: the package stays for a resume
        // A second file already waiting is unpacked with the first: the two are read together.
        if (m_placingQueue.Count() != 0 && m_placingBatches.TryWorkBegins()) {
            reports[1] = m_placingQueue.TryDequeue();
            if (!reports[1])
                m_placingBatches.WorkEnds();
        }
        const size_t count = reports[1] ? 2 : 1;
        PlacingRequest requests[2];
        const PlacingRequest* asked[2] = {};
        UnpackedFile* files[2] = {};
        int results[2] = {};
        for (size_t i = 0; i < count; ++i) {
            reports[i]->unpacked = std::make_unique<UnpackedFile>();
            files[i] = reports[i]->unpacked.get();
            if (Util_PlacingRequestOf(*reports[i], requests[i]))
                asked[i] = &requests[i];
        }
        Util_UnpackRestoredFiles(asked, files, results, count);
        for (size_t i = 0; i < count; ++i) {
            std::unique_ptr<RestoreReport>& report = reports[i];
            // A package held in memory is done with: its room goes to the next downloads.
            report->m_package.reset();
            requests[i].package.reset();
            if (results[i] != kPlacingDone) {
                TakeNotesOf(*report->unpacked, *report);
                report->unpacked.reset();
                report->placing = results[i];
                m_placingBatches.WorkEnds();
                m_infoQueue.Append(std::move(report));
                continue;
            }
            const uint64_t bytes = report->unpacked->size;
            if (!report->unpacked->inPlace)
                report->placedSize = bytes;
            if (!m_placingBatches.Add(report, bytes))
                Util_DiscardUnpackedFile(*report->unpacked); // stopping
        }
    }
}

unsigned CRestoreManager::PlacingBatchThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunPlacingBatchThread();
    return 1;
}

void CRestoreManager::RunPlacingBatchThread()
{
    // One round of syncs makes a batch's data durable and the names of the batch before it,
    // which is reported only then: each file once it is in place and durable, in the order
    // added.
    std::vector<std::unique_ptr<RestoreReport>> placed, next;
    PlacingBatch placedFiles;
    const auto moreWaiting = [this] { return m_placingQueue.Count() != 0; };
    for (;;) {
        // With files placed, their folders' syncs are due at once; they take along what is
        // unpacked by then.
        const bool open = m_placingBatches.Take(next, moreWaiting, placed.empty());
        if (!open && placed.empty())
            break;
        PlacingBatch unpacked;
        for (const std::unique_ptr<RestoreReport>& report : next)
            unpacked.files.push_back(report->unpacked.get());
        Util_SyncPlacingBatch(unpacked, placedFiles, m_links.placingSyncs);
        for (size_t i = 0; i < placed.size(); ++i) {
            TakeNotesOf(*placed[i]->unpacked, *placed[i]);
            placed[i]->unpacked.reset();
            placed[i]->placing = Util_FinishPlacing(*placed[i], placedFiles.results[i]);
            m_infoQueue.Append(std::move(placed[i]));
        }
        Util_PutBatchInPlace(unpacked);
        placed.swap(next);
        next.clear();
        placedFiles = std::move(unpacked);
    }
}

unsigned CRestoreManager::HandleRestoreInfoThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunInfoThread();
    return 1;
}

void CRestoreManager::RunInfoThread()
{
    for (;;) {
        std::unique_ptr<RestoreReport> info = m_infoQueue.Dequeue();
        if (!info || m_started.load() == 0)
            break;
        m_infoGate.Wait();
        if (m_started.load() == 0)
            break;
        HandleResult(std::move(info));
    }
    m_infoThreadDone.Signal();
}

void CRestoreManager::ServiceStopping()
{
    m_serviceStopping = true;
    StopHandingOut();
}

void CRestoreManager::HandleResult(std::unique_ptr<RestoreReport> info)
{
    // A transfer the stop broke off is neither failed nor done: its record is the resume's.
    if (m_serviceStopping.load() && info->handOutEnd == 0 &&
        info->m_nStatus != DOWNLOAD_STATUS_COMPLETED)
        return;
    if (info->handOutEnd != 0) {
        Util_EndHandOut(*info);
        return;
    }
    // A file placed after the paused ones stopped may be the batch's last result: the pause
    // still holds.
    if (info->m_dwBrokenByPause != 0)
        m_jobStoppedByPause = 1;
    switch (info->m_nStatus) {
    case DOWNLOAD_STATUS_COMPLETED: {
        const int placed = info->placing != RestoreReport::kNotPlaced
                               ? info->placing
                               : Util_DealWithTempFile(*info);
        if (placed == kPlacingNoSpace)
            m_noEnoughSpace = 1;
        Util_TellPlacing(*info, placed);
        if (placed == kPlacingDone) {
            Util_TakePlacedSize(*info);
            ++m_batchCompleteCount;
            m_batchDoneSize += info->RestoredFileSize();
            m_batchDoneZipSize += info->m_dwFileSize;
            Util_UpdateUI(*info);
            Util_StoreRestoreResult(*info);
            Util_RemoveRestoreJob(*info);
            Util_WakeRule();
        } else {
            info->m_nStatus = DOWNLOAD_STATUS_FAILED;
            ++m_batchFailedCount;
            Util_UpdateUI(*info);
            // Finished, not fetched again by a resume, which counts it failed again.
            Util_StoreRestoreResult(*info, kPersistIndexFailed);
            Util_RemoveRestoreJob(*info);
            Util_WakeRule();
        }
        break;
    }
    case DOWNLOAD_STATUS_FAILED:
        ++m_batchFailedCount;
        Util_RemoveTempFile(*info);
        if (info->m_dwErrorCode == 8 || info->m_dwErrorCode == 9 || info->m_dwErrorCode == 12) {
            // Removed in any case: a job left in the table would hold the batch end for ever.
            Util_RemoveRestoreJob(*info);
            if (m_cancelAccepted.load() == 0)
                Util_SpecialCase(info->m_dwErrorCode);
            break;
        }
        Util_UpdateUI(*info);
        if (info->m_dwErrorCode == kRestoreErrorServerRefused)
            m_events.EventRecord("Not restored: " + ToUtf8(info->m_strSourcePath) +
                                     ": the server did not give it (it refused it, or answered "
                                     "in a way that could not be read, each time it was asked)",
                                 OperationEvents::kEventWarning);
        if (info->m_dwErrorCode == 10) {
            // Fetched again from the start by a resume.
            CDownloadJob item;
            item.m_strSourcePath = info->m_strSourcePath;
            item.m_dwFileSize = info->m_dwFileSize;
            item.m_dwFileSizeAsSent = info->m_dwFileSizeAsSent;
            item.m_dwFileSizeHigh = info->m_dwFileSizeHigh;
            item.m_strSignature = info->m_strSignature;
            item.m_strZipPassword = info->m_strZipPassword;
            StoreRestoreJobs(0, item);
        }
        Util_RemoveRestoreJob(*info);
        Util_WakeRule();
        break;
    case DOWNLOAD_STATUS_STOPPED:
        ++m_batchStoppedCount;
        // A paused file keeps its part for the resume; a cancelled one leaves nothing.
        if (m_cancelAccepted.load() == 1)
            Util_RemoveTempFile(*info);
        Util_RemoveRestoreJob(*info);
        Util_WakeRule();
        break;
    case DOWNLOAD_STATUS_STARTING:
    case DOWNLOAD_STATUS_RUNNING:
        Util_UpdateUI(*info);
        return;
    default:
        return;
    }
    if (IsRestoreJobTableEmpty() && !HandOutPending())
        BatchJobsDone(m_jobStoppedByPause.load());
}

void CRestoreManager::Util_SpecialCase(uint32_t errorCode)
{
    WriteRegistry(kStatusKey, "Restore", 0);
    StopHandingOut();
    // The transfer side lets the batch's jobs go first; clearing the table alone left them
    // running.
    const std::vector<uint32_t> ids = RunningJobIds();
    if (!ids.empty() && m_links.transfer != nullptr)
        m_links.transfer->DeQueueMultiDownloadJobs(ids);
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        Util_ClearRestoreJobTable();
    }
    if (errorCode == 12) {
        m_accountExpired = 1;
        m_events.SpecialCase(OperationEvents::kAccountExpired);
        return;
    }
    if (m_links.clearLocalCatalogue)
        m_links.clearLocalCatalogue();
    if (errorCode == 8)
        m_computerDeleted = 1;
    m_events.SpecialCase(OperationEvents::kComputerDeleted);
    CancelRestoreOperation();
}

void CRestoreManager::Util_WakeRule()
{
    bool waiting = false;
    {
        std::lock_guard<CECMutex> guard(m_waitFlagLock);
        waiting = m_waitingForRoom == 1;
    }
    if (waiting && HasRoom())
        m_enqueueRoomEvent.Set();
}

int CRestoreManager::Util_DealWithTempFile(RestoreReport& info)
{
    UnpackedFile unpacked;
    int result = Util_UnpackTempFile(info, unpacked);
    info.m_package.reset();
    if (result == kPlacingDone && !unpacked.inPlace)
        info.placedSize = unpacked.size;
    if (result == kPlacingDone)
        result = Util_PlaceUnpackedFile(unpacked, m_links.placingSyncs);
    TakeNotesOf(unpacked, info);
    return Util_FinishPlacing(info, result);
}

void CRestoreManager::Util_TakePlacedSize(RestoreReport& info)
{
    // The placing matched the two on the listed bits: only the high half can be new.
    const uint64_t listed = info.RestoredFileSize();
    if (info.placedSize <= listed)
        return;
    info.m_dwFileSizeHigh = static_cast<uint32_t>(info.placedSize >> 32);
    m_batchTotalSize += info.RestoredFileSize() - listed;
}

bool CRestoreManager::Util_PlacingRequestOf(CRestoreDownloadInfo& info, PlacingRequest& request)
{
    const RestorePaths paths =
        Util_RestorePathsOf(info.m_strSourcePath, info.m_strTargetFolder,
                            m_restoreInOneFolder.load() != 0, {info.m_strRestoreRoot});
    if (!paths.Valid())
        return false;
    request.root = paths.root;
    request.caller = info.m_dwCallerUid;
    request.homeOf = m_links.trashHomeOf;
    request.targetPath = paths.target;
    request.tempPath = paths.temp;
    request.signature = info.m_strSignature;
    request.zipPassword = info.m_strZipPassword;
    request.package = info.m_package;
    request.fileSize = info.RestoredFileSize();
    request.resumed = m_resumedRun.load();
    request.ledger = m_ledger.get();
    info.m_strTargetPath = paths.target;
    return true;
}

void CRestoreManager::Util_ClearLeftoverOf(const PersistManager::RestoreListEntry& entry,
                                           const RestorePaths& paths)
{
    PlacingRequest request;
    request.root = paths.root;
    request.caller = m_callerUid.load();
    request.targetPath = paths.target;
    request.signature = entry.signature;
    request.fileSize = entry.fileSize;
    request.homeOf = m_links.trashHomeOf;
    request.ledger = m_ledger.get();
    const PlacingLeftover kept = Util_ClearPlacingLeftover(request);
    if (!kept.path.empty())
        Util_ReportKeptFile(kept);
}

void CRestoreManager::Util_ClearLeftoversOfStoppedRuns()
{
    if (!m_ledger)
        return;
    for (const PlacingLeftover& kept : Util_ClearRecordedLeftovers(*m_ledger, m_links.trashHomeOf))
        Util_ReportKeptFile(kept);
}

void CRestoreManager::Util_ReportKeptFile(const PlacingLeftover& kept)
{
    m_events.EventRecord("The restore kept a file at " + ToUtf8(kept.path) +
                             ": it lay under the restore's own name beside the file restored "
                             "there, and no trash took it (" +
                             kept.why + "). Keep it or delete it as you see fit.",
                         OperationEvents::kEventError);
    ++m_batchFailedCount;
    CHistoryFileData row;
    row.m_dwKind = kRunKindRestore;
    row.m_dwResultCode = kRestoreDetailFailed;
    row.m_strTime = NowText();
    struct stat info {
    };
    if (lstat(ToUtf8(kept.path).c_str(), &info) == 0)
        row.m_ullFileSize = static_cast<uint64_t>(info.st_size);
    SplitLast(kept.path, row.m_strFolder, row.m_strFileName);
    Util_WriteDetailRow(row);
}

void CRestoreManager::Util_TellPlacing(const RestoreReport& info, int placed)
{
    if (!info.kept.path.empty())
        Util_ReportKeptFile(info.kept);
    const std::string target = ToUtf8(info.m_strTargetPath);
    if (placed == kPlacingDone) {
        // Once for each file system, as every file there keeps the owner it gives.
        if (!info.ownerNote.empty() && m_ownerNoted.insert(info.device).second)
            m_events.EventRecord("Files restored to the file system of " + target +
                                     " keep the owner that file system gives them: " +
                                     info.ownerNote + ".",
                                 OperationEvents::kEventWarning);
        return;
    }
    if (placed == kPlacingNoTrash) {
        // A file kept beside the target was told above.
        if (info.kept.path.empty())
            m_events.EventRecord("The file " + target +
                                     " was not restored: the file there could not be moved to "
                                     "a trash, so it was left as it is (" +
                                     info.why + ").",
                                 OperationEvents::kEventError);
        return;
    }
    m_events.EventRecord("The file " + target + " was not restored: " +
                             WhyNotPlaced(placed, info.why) + ".",
                         OperationEvents::kEventError);
}

int CRestoreManager::Util_UnpackTempFile(CRestoreDownloadInfo& info, UnpackedFile& unpacked)
{
    PlacingRequest request;
    if (!Util_PlacingRequestOf(info, request))
        return kPlacingPackageUnusable;
    return Util_UnpackRestoredFile(request, unpacked);
}

int CRestoreManager::Util_FinishPlacing(CRestoreDownloadInfo& info, int result)
{
    if (result == kPlacingDone && m_restoreInOneFolder.load() != 0 &&
        !info.m_strTargetFolder.empty()) {
        const std::u16string flat =
            Util_MoveToFlatName(info.m_strTargetPath, info.m_strTargetFolder, info.m_dwCallerUid);
        if (!flat.empty())
            info.m_strTargetPath = flat;
    }
    return result;
}

void CRestoreManager::Util_RemoveTempFile(const CRestoreDownloadInfo& info)
{
    const RestorePaths paths =
        Util_RestorePathsOf(info.m_strSourcePath, info.m_strTargetFolder,
                            m_restoreInOneFolder.load() != 0, {info.m_strRestoreRoot});
    if (paths.Valid())
        Util_RemoveFileNoFollow(paths.root, info.m_dwCallerUid, paths.temp);
}

void CRestoreManager::Util_SumRunningShares()
{
    const uint64_t now = SteadyMs();
    if (m_runningSummedAt != 0 && now - m_runningSummedAt < m_links.progressReportMs)
        return;
    m_runningSummedAt = now;
    m_runningShares.clear();
    m_runningPartial = 0;
    m_runningDone = 0;
    if (m_links.transfer == nullptr)
        return;
    std::vector<CDownloadJob> running;
    m_links.transfer->GetRunningDownloads(running);
    for (const CDownloadJob& job : running) {
        if (job.m_dwFileSize == 0)
            continue;
        const uint32_t done = std::min(job.m_dwDoneBytes, job.m_dwFileSize);
        const auto share = static_cast<uint64_t>(static_cast<double>(done) / job.m_dwFileSize *
                                                 static_cast<double>(job.RestoredFileSize()));
        m_runningPartial += share;
        m_runningDone += done;
        m_runningShares.push_back({job.m_dwJobID, share, done});
    }
    // A downloaded file leaves the transfer side before the batch counts it: while it waits to
    // be placed, it counts whole here.
    const auto transferring = static_cast<std::ptrdiff_t>(m_runningShares.size());
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    for (uint32_t id : m_downloadedJobs) {
        auto job = m_jobTable.find(id);
        const bool summed =
            std::any_of(m_runningShares.begin(), m_runningShares.begin() + transferring,
                        [id](const RunningShare& s) { return s.jobId == id; });
        if (job == m_jobTable.end() || summed)
            continue;
        m_runningPartial += job->second->RestoredFileSize();
        m_runningDone += job->second->m_dwFileSize;
        m_runningShares.push_back({id, job->second->RestoredFileSize(), job->second->m_dwFileSize});
    }
}

int CRestoreManager::Util_UpdateUI(const CRestoreDownloadInfo& info)
{
    Util_SumRunningShares();
    // The current file's share: its package bytes scaled to its own size, never beyond it.
    uint64_t currentDone =
        info.m_nStatus == DOWNLOAD_STATUS_COMPLETED ? info.RestoredFileSize() : 0;
    const bool ended =
        info.m_nStatus != DOWNLOAD_STATUS_STARTING && info.m_nStatus != DOWNLOAD_STATUS_RUNNING;
    for (auto running = m_runningShares.begin(); running != m_runningShares.end(); ++running) {
        if (running->jobId != info.m_dwJobID)
            continue;
        if (ended) {
            // Summed a moment ago while it ran; from now on the batch counts it.
            m_runningPartial -= running->share;
            m_runningDone -= running->done;
            m_runningShares.erase(running);
        } else {
            currentDone = std::min<uint64_t>(running->share, info.RestoredFileSize());
        }
        break;
    }
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_statistics.m_strCurrentFilePath = info.m_strSourcePath;
        m_statistics.m_ullTotalSize = m_batchTotalSize;
        // A file that fails or stops after a share of it was shown takes nothing back: the done
        // sizes never fall within a batch (the speed is measured from the compressed one).
        m_statistics.m_ullDoneSize =
            std::max(m_statistics.m_ullDoneSize, m_batchDoneSize + m_runningPartial);
        m_statistics.m_ullCompressedSize =
            std::max(m_statistics.m_ullCompressedSize, m_batchDoneZipSize + m_runningDone);
        m_statistics.m_ullCurrentFileSize = info.RestoredFileSize();
        m_statistics.m_ullCurrentFileDoneSize = currentDone;
        m_statistics.m_dwTotalCount = m_batchTotalCount;
        m_statistics.m_dwCompletedCount = m_batchCompleteCount;
        m_statistics.m_dwStoppedCount = m_batchStoppedCount;
        m_statistics.m_dwFailedCount = m_batchFailedCount;
        m_restoreStatus = RESTORE_RUNNING;
    }
    if (info.m_nStatus != DOWNLOAD_STATUS_COMPLETED && info.m_nStatus != DOWNLOAD_STATUS_FAILED)
        return 1;

    CHistoryFileData row;
    row.m_dwKind = kRunKindRestore;
    row.m_dwResultCode = DetailCodeOf(info);
    row.m_strTime = NowText();
    row.m_ullFileSize = info.RestoredFileSize();
    // Where the file is (or would have been); a refused path shows as it came.
    SplitLast(info.m_strTargetPath.empty() ? info.m_strSourcePath : info.m_strTargetPath,
              row.m_strFolder, row.m_strFileName);
    Util_WriteDetailRow(row);
    return 1;
}

void CRestoreManager::Util_WriteDetailRow(const CHistoryFileData& row)
{
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> summary = history.FindSummaryData(m_summaryKey);
    if (!summary)
        return;
    int32_t record = -1;
    {
        // A stop between a file's row and its finished resume item makes the resumed run place
        // or find the file again, and a file restored keeps one row. A file's row is looked
        // for and written under one hold, so two results of one file cannot both write.
        std::lock_guard<CECMutex> rows(m_historyRowsLock);
        if (row.m_dwResultCode == 0 && m_historyRows.Holds(history, summary->m_strTimeKey,
                                                           row.m_strFolder, row.m_strFileName))
            return;
        record = history.WriteDetailData(summary->m_dwSummaryID, 0, row);
        if (record >= 0 && row.m_dwResultCode == 0)
            m_historyRows.Add(row.m_strFolder, row.m_strFileName, static_cast<uint32_t>(record));
    }
    // The summary counts only the rows the history holds.
    const bool written = record >= 0;
    ++summary->m_dwFileCount;
    if (written)
        ++summary->m_dwDetailCount;
    summary->m_dwElapsed = m_restoreStartTick.load();
    summary->m_ullSize = m_batchTotalSize;
    history.WriteSummaryData(*summary, CHistoryManager::kWriteModify);
}

int CRestoreManager::StoreRestoreJobs(int32_t blockIndex, const CDownloadJob& job)
{
    // Outside the statistics lock: the resume state's hook takes it.
    CDownloadJob item = job;
    item.m_nStoredBlockIndex = blockIndex;
    return Persist().WriteRestorePersistItem(item) != 0 ? 1 : 0;
}

int CRestoreManager::Util_StoreRestoreResult(const CRestoreDownloadInfo& info, int32_t index)
{
    std::unique_ptr<CDownloadJob> job;
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        auto found = m_jobTable.find(info.m_dwJobID);
        if (found != m_jobTable.end())
            job = std::make_unique<CDownloadJob>(*found->second);
    }
    if (job)
        StoreRestoreJobs(index, *job);
    return 1;
}

uint64_t CRestoreManager::CurrentFileDoneSize()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    return m_statistics.m_ullCurrentFileDoneSize;
}

// ---- the batch end ----

int CRestoreManager::BatchJobsDone(uint32_t paused)
{
    std::lock_guard<CECMutex> command(m_commandLock);
    // Stopping, the batch is left as it stands for the resume, as a power cut would leave it.
    if (m_serviceStopping.load())
        return 1;
    if (m_links.stopSpeedDetector)
        m_links.stopSpeedDetector();
    const int32_t state = GetRestoreStatus();
    if (state == RESTORE_STANDING_BY || state == RESTORE_STARTING || state == RESTORE_FINISHED)
        return 1;
    // A cancel after a stop finds what the stopped run left under its new files' names: none of
    // it may stay there once the batch is gone.
    if (paused == 0)
        Util_ClearLeftoversOfStoppedRuns();
    WriteRegistry(kRestoreKey, "Restore", 0);
    {
        // The final numbers, whatever the end.
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_statistics.m_dwTotalCount = m_batchTotalCount;
        m_statistics.m_dwCompletedCount = m_batchCompleteCount;
        m_statistics.m_dwStoppedCount = m_batchStoppedCount;
        m_statistics.m_dwFailedCount = m_batchFailedCount;
    }
    if (paused == 0) {
        if (m_links.startWaitScheduleTask)
            m_links.startWaitScheduleTask();
        const bool cancelled = m_cancelAccepted.load() == 1;
        Util_OverWriteSummaryHistroy(cancelled ? kOutcomeCancelled : kOutcomeCompleted);
        // Only a deleted computer takes its history along.
        if (cancelled && m_computerDeleted.load() == 1)
            History().ClearAllHistory();
        if (!cancelled && m_restoreInOneFolder.load() == 1 && !m_oneFolderRoot.empty())
            RemoveEmptyFolderTree(m_destination, m_callerUid.load(), m_oneFolderRoot);
        m_oneFolderRoot.clear();
        for (const auto& [root, made] : m_madeFolders)
            RemoveEmptyFolderTree(root, m_callerUid.load(), made);
        m_madeFolders.clear();
        SetPauseFlag(0);
        WriteRegistry(kStatusKey, "Restore", 0);
        // Cleared before the end is announced, so a start that follows finds nothing of it.
        Persist().ClearAllPersistData();
        if (m_ledger)
            m_ledger->Clear();
        if (cancelled) {
            if (m_computerDeleted.load() == 0 && m_accountExpired.load() == 0)
                SetState(RESTORE_CANCELLED);
        } else {
            SetState(RESTORE_FINISHED);
        }
        SetState(RESTORE_STANDING_BY);
    } else {
        Util_OverWriteSummaryHistroy(kOutcomePaused);
        WriteRegistry(kStatusKey, "Restore", 2);
        SetState(RESTORE_PAUSED);
    }
    m_cancelled = 0;
    m_paused = 0;
    m_jobStoppedByPause = 0;
    return 1;
}

void CRestoreManager::InsertSummaryRow(const std::u16string& key, const std::u16string& text,
                                       uint32_t startTick, uint32_t result)
{
    CHistoryManager& history = History();
    CSummaryFileData row;
    row.m_dwSummaryID = history.GetSummaryRecordCount();
    row.m_strTimeKey = key;
    row.m_strRunKey = text;
    row.m_dwKind = kRunKindRestore;
    row.m_dwElapsed = startTick;
    row.m_dwStatus = result;
    row.m_dwFirstDetail = history.GetRestoreRecordCount();
    history.WriteSummaryData(row, CHistoryManager::kWriteInsert);
}

void CRestoreManager::Util_OverWriteSummaryHistroy(uint32_t outcome)
{
    if (std::exchange(m_endRowWritten, false) && outcome == kOutcomeCompleted)
        return;
    if (m_summaryKey.empty())
        m_summaryKey = UnusedSummaryKey();
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> row = history.FindSummaryData(m_summaryKey);
    if (!row) {
        InsertSummaryRow(m_summaryKey, ReadRegistryText(kStatusKey, "LastTimeStamp"), Ticks(), 0);
        row = history.FindSummaryData(m_summaryKey);
        if (!row)
            return;
    }
    if (outcome == kOutcomeCancelled) {
        row->m_dwStatus = 2;
    } else if (outcome == kOutcomePaused) {
        row->m_dwStatus = 1;
    } else if (outcome == kOutcomeCompleted) {
        // Row by row: a run of a million files is not read into memory to find one failure.
        bool failed = false;
        if (history.VisitDetailData(m_summaryKey, 0, 0, [&failed](const CHistoryFileData& detail) {
                failed = failed || detail.m_dwResultCode != 0;
            }) < 0)
            failed = false; // an unreadable history counts no failure, as an empty one
        row->m_dwStatus = failed ? 4 : 3;
    }
    row->m_dwElapsed = m_restoreStartTick.load();
    history.WriteSummaryData(*row, CHistoryManager::kWriteModify);
}

// ---- state, statistics and the path question ----

void CRestoreManager::SetState(int32_t state)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    {
        std::lock_guard<CECMutex> statistics(m_statisticsLock);
        m_restoreStatus = state;
    }
    m_events.StatusChanged(OperationEvents::kRestoreStatus, state);
}

int32_t CRestoreManager::GetRestoreStatus()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    return m_restoreStatus;
}

void CRestoreManager::MarkRestartedBySignIn()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    m_restoreStatus = RESTORE_RUNNING;
}

int CRestoreManager::GetRestoreStatistics(std::u16string& currentFilePath, int32_t& status,
                                          uint64_t& totalSize, uint64_t& doneSize,
                                          uint64_t& currentFileSize, uint64_t& doneZipSize,
                                          uint64_t& currentDoneSize, uint32_t& totalCount,
                                          uint32_t& completeCount, uint32_t& stoppedCount,
                                          uint32_t& failedCount)
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    currentFilePath = m_statistics.m_strCurrentFilePath;
    status = m_restoreStatus;
    totalSize = m_statistics.m_ullTotalSize;
    doneSize = m_statistics.m_ullDoneSize;
    currentFileSize = m_statistics.m_ullCurrentFileSize;
    doneZipSize = m_statistics.m_ullCompressedSize;
    currentDoneSize = m_statistics.m_ullCurrentFileDoneSize;
    totalCount = m_statistics.m_dwTotalCount;
    completeCount = m_statistics.m_dwCompletedCount;
    stoppedCount = m_statistics.m_dwStoppedCount;
    failedCount = m_statistics.m_dwFailedCount;
    return 1;
}

RESTOREOPSTATISTICS CRestoreManager::GetStatisticsSnapshot()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    return m_statistics;
}

uint32_t CRestoreManager::GetPauseFlag()
{
    std::lock_guard<CECMutex> guard(m_pauseMarkerLock);
    return m_pauseMarker;
}

bool CRestoreManager::TakePathTooLong()
{
    return m_pathTooLong.exchange(0) != 0;
}

void CRestoreManager::AnswerPathQuestion(uint32_t answer)
{
    m_pathAnswer = answer;
    m_pathPromptArmed = 0;
    if (answer == kPathAnswerCancel)
        CancelRestoreOperation();
}

void CRestoreManager::PathQuestionUnanswered()
{
    // Nobody is there to see the question: it is gone, and "Skip" holds.
    m_pathTooLong = 0;
    AnswerPathQuestion(kPathAnswerSkip);
}

void CRestoreManager::RaisePathTooLong()
{
    m_pathTooLong = 1;
    if (m_pathPromptAsked.exchange(1) == 0)
        m_pathPromptArmed = 1;
}

// ---- job tables ----

int CRestoreManager::Util_AddRestoreJob(CDownloadJob&& job)
{
    const uint32_t id = job.m_dwJobID;
    auto held = std::make_unique<CDownloadJob>(std::move(job));
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    m_jobTable[id] = std::move(held);
    return 1;
}

int CRestoreManager::Util_RemoveRestoreJob(const CRestoreDownloadInfo& info)
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    m_jobTable.erase(info.m_dwJobID);
    m_downloadedJobs.erase(info.m_dwJobID);
    return 1;
}

void CRestoreManager::Util_ClearRestoreJobTable()
{
    m_jobTable.clear();
    m_downloadedJobs.clear();
}

void CRestoreManager::MarkDownloaded(uint32_t jobId)
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    // A job reporting before the start entered it keeps its slot until its result is handled.
    if (m_jobTable.count(jobId) != 0)
        m_downloadedJobs.insert(jobId);
}

bool CRestoreManager::HasRoom()
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    return m_jobTable.size() - m_downloadedJobs.size() <= kWakeJobCount &&
           m_jobTable.size() < kMostJobsHeld;
}

std::vector<uint32_t> CRestoreManager::RunningJobIds()
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    std::vector<uint32_t> ids;
    ids.reserve(m_jobTable.size());
    for (const auto& entry : m_jobTable)
        if (m_downloadedJobs.count(entry.first) == 0)
            ids.push_back(entry.first);
    return ids;
}

uint32_t CRestoreManager::GetRestoreJobCount()
{
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    return static_cast<uint32_t>(m_jobTable.size());
}

bool CRestoreManager::IsRestoreJobTableEmpty()
{
    return GetRestoreJobCount() == 0;
}

void CRestoreManager::SetJobsWaitFlag(uint32_t value)
{
    std::lock_guard<CECMutex> guard(m_waitFlagLock);
    m_waitingForRoom = value;
}

void CRestoreManager::SetPauseFlag(uint32_t value)
{
    std::lock_guard<CECMutex> guard(m_pauseMarkerLock);
    m_pauseMarker = value;
}

// ---- the rest of the service ----

std::string CRestoreManager::PlacingLedgerPath()
{
    // Beside the restore's resume file, and gone with it.
    const std::string resume = Persist().RestorePersistPath();
    const size_t slash = resume.rfind('/');
    return (slash == std::string::npos ? std::string() : resume.substr(0, slash + 1)) +
           "placing_persist.dat";
}

PersistManager& CRestoreManager::Persist()
{
    return m_links.persist != nullptr ? *m_links.persist : *PersistManager::CreateInstance();
}

CHistoryManager& CRestoreManager::History()
{
    return m_links.history != nullptr ? *m_links.history : *CHistoryManager::CreateInstance();
}

void CRestoreManager::WriteRegistry(const char* key, const char* name, uint32_t value)
{
    const std::string path =
        m_links.registryPath.empty() ? velmo::platform::RegistryFile() : m_links.registryPath;
    velmo::platform::WriteRegDword(velmo::platform::RegistryStore(path), value, FromAscii(key),
                                   FromAscii(name));
}

uint32_t CRestoreManager::ReadRegistry(const char* key, const char* name)
{
    const std::string path =
        m_links.registryPath.empty() ? velmo::platform::RegistryFile() : m_links.registryPath;
    return velmo::platform::ReadRegDword(velmo::platform::RegistryStore(path), FromAscii(key),
                                         FromAscii(name));
}

std::u16string CRestoreManager::ReadRegistryText(const char* key, const char* name)
{
    const std::string path =
        m_links.registryPath.empty() ? velmo::platform::RegistryFile() : m_links.registryPath;
    return velmo::platform::ReadRegString(velmo::platform::RegistryStore(path), FromAscii(name),
                                          FromAscii(key));
}

uint32_t CRestoreManager::Ticks()
{
    return m_links.tickCount ? m_links.tickCount() : SteadyTicks();
}

std::u16string CRestoreManager::UnusedSummaryKey()
{
    // Keys are whole seconds: a run started within the second of another row would write its
    // files under that row, and the history would count them with that row's run.
    std::u16string key = NowText();
    CHistoryManager& history = History();
    for (int tries = 0; tries < 3600 && history.FindSummaryData(key); ++tries) {
        const std::optional<int64_t> time = Util_UtcTextToTime64(key);
        const std::optional<std::u16string> next =
            time ? Util_FormatUtcTimeText(*time + 1) : std::nullopt;
        if (!next)
            break;
        key = *next;
    }
    return key;
}

std::optional<std::u16string> CRestoreManager::EndRowOfRun(const std::u16string& runKey)
{
    std::vector<CSummaryFileData> rows;
    History().ReadSummaryData(rows);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (row->m_dwKind == kRunKindRestore && row->m_strRunKey == runKey &&
            (row->m_dwStatus == 3 || row->m_dwStatus == 4))
            return row->m_strTimeKey;
    return std::nullopt;
}

std::u16string CRestoreManager::NowText()
{
    return m_links.utcNowText ? m_links.utcNowText() : UtcNowText();
}
