// The hand-out of a restore batch's jobs to the transfer side, in a window, and the table of
// the jobs in flight.

#include "operations/restore_manager.h"

#include "server/restore_folder.h"
#include "server/restore_paths.h"

namespace
{

constexpr uint32_t kRoomWaitSliceMs = 200;

} // namespace

// ---- the hand-out ----

uint32_t CRestoreManager::Util_HandOutBatch(RestoreEntryList& entries,
                                           const std::vector<std::u16string>& selected,
                                           uint32_t overwrite)
{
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
