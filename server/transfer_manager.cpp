/*
 * Moves transfer jobs from acceptance to their one report, with uploads and downloads kept in two
 * separate sets of tables under one lock each. An accepted job goes straight to the engine when a
 * running place is free and otherwise waits in the pending queue; a finished or removed job is
 * unregistered, called back and followed by a kick start that refills the free places. The
 * direction lock ties a job's table entry, ticket and stage together, so a removal, the dispatcher
 * and a worker's report agree on who handles the job next. Callbacks and requests to stop a worker
 * wait until that lock is released. StartUp has to run before jobs are accepted.
 */
#include "server/transfer_manager.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "foundation/time_util.h"
#include "server/throttle_settings.h"

namespace
{

// Serves uploads taken back before a worker had them and uploads still held at shut-down.
// Downloads build their own outcomes, because their error code also depends on the stage and on
// pausing.
constexpr JobOutcome kRemovedWhileQueued{kJobResultCancelled, DOWNLOAD_STATUS_STOPPED,
                                         kUploadErrorRemoved};
// A hand-over the dispatching queue refused: the job could not start.
constexpr JobOutcome kRefusedHandOver{kJobResultFailure, DOWNLOAD_STATUS_FAILED, 6};

// The three fields change under one hold of jobLock, so a reader taking the same lock cannot see a
// new result kind beside an old status. Callers already hold the direction lock, which keeps the
// order direction lock, then jobLock.
template <typename Slot> void SetOutcome(Slot& slot, const JobOutcome& outcome)
{
    std::lock_guard<std::mutex> lock(slot.jobLock);
    slot.job.m_nResultKind = outcome.resultKind;
    slot.job.m_nStatus = outcome.status;
    slot.job.m_dwErrorCode = outcome.errorCode;
}

template <typename Slot> void SetStatus(Slot& slot, int32_t status)
{
    std::lock_guard<std::mutex> lock(slot.jobLock);
    slot.job.m_nStatus = status;
}

// The job's dispatching ticket; null for one being started on a task's thread instead.
template <typename D> const void* TicketOf(const D& direction, uint32_t id)
{
    auto it = direction.tickets.find(id);
    return it == direction.tickets.end() ? nullptr : it->second;
}

// Takes a job out of every table of its direction; under the direction lock. False when it was
// reported already.
template <typename D, typename Slot> bool Unregister(D& direction, Slot& slot)
{
    // This flag settles races between a worker's report, a removal and a shut-down: the first to
    // get here under the direction lock gets true and makes the callback, later ones get false and
    // must stay silent.
    if (slot.reported)
        return false;
    slot.reported = true;
    // Erasing may drop the table's last reference, so the caller must hold its own shared pointer
    // to the slot for as long as it uses it.
    direction.jobs.erase(slot.id);
    direction.tickets.erase(slot.id);
    // Only a job still waiting is in the pending list: a search there per finished job would
    // walk every waiting job, thousands in a large run.
    if (slot.stage == TransferStage::Pending)
        direction.pending.RemoveJob(slot.id);
    else
        direction.running.RemoveJob(slot.id);
    return true;
}

// The owner's callback, with a copy taken under the job's lock so a late writer cannot race it.
void CallBack(UploadJobSlot& slot)
{
    CUploadJob copy;
    {
        std::lock_guard<std::mutex> lock(slot.jobLock);
        copy = slot.job;
        // Set by name after the assignment, so the callback gets the slot's value whatever the
        // record's own assignment does with this field.
        copy.m_dwClientUploadID = slot.job.m_dwClientUploadID;
    }
    // Runs after jobLock is released, so the callback may take its time or ask the manager about
    // jobs. A job without a callback ends silently.
    if (copy.m_pUploadCallBackFunc)
        copy.m_pUploadCallBackFunc(copy);
}

void CallBack(DownloadJobSlot& slot)
{
    CDownloadJob copy;
    {
        std::lock_guard<std::mutex> lock(slot.jobLock);
        // The copy is taken before the slot's package is reset, so the callback still sees the
        // package while the slot no longer keeps it.
        copy = slot.job;
        // A package received into memory goes to the owner alone: the slot may outlive it.
        slot.job.m_package.reset();
    }
    if (copy.m_pDownloadCallBackFunc)
        copy.m_pDownloadCallBackFunc(copy);
}

std::u16string NowText()
{
    return Util_TimeToString(static_cast<int64_t>(std::time(nullptr)));
}

} // namespace

COnlineTransferManager::COnlineTransferManager() : COnlineTransferManager(DefaultTransferSettings())
{
}

// The engine keeps a reference to m_settings, so the settings must be declared, and thereby
// constructed, before the engine.
COnlineTransferManager::COnlineTransferManager(TransferSettings settings)
    : m_settings(std::move(settings)), m_transferEngine(m_settings)
{
}

COnlineTransferManager::~COnlineTransferManager()
{
    // Done here while the manager is still whole, because reports from ending workers call back
    // into its tables and locks.
    ShutDown();
}

int COnlineTransferManager::StartUp()
{
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        m_uploads.pending.Open(kMaxPending);
        // A setting of 0 is raised to 1; without a running place, pending jobs would have nowhere
        // to go.
        m_uploads.running.Open(std::max<uint32_t>(m_settings.maxRunningUploads, 1));
        m_uploads.kickHolds = 0;
        m_uploads.open = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        m_downloads.pending.Open(kMaxPending);
        m_downloads.running.Open(std::max<uint32_t>(1, m_settings.runningDownloads));
        m_downloads.kickHolds = 0;
        m_downloads.open = true;
    }
    m_transferEngine.StartUp(this);
    Util_ReadThrottleSettings();
    return 1;
}

int COnlineTransferManager::ShutDown()
{
    {
        // Both directions close before the engine stops. From then on new jobs are refused and
        // KickStart returns early, so a worker ending during the shut-down cannot pull a pending
        // job into the closing engine.
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        m_uploads.open = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        m_downloads.open = false;
    }
    // Called with no direction lock held: workers that end meanwhile report through UploadJobDone
    // and DownloadJobDone, which take those locks.
    m_transferEngine.ShutDown();

    // Whatever is still held never reached, or outlived, a worker: it is reported stopped.
    std::vector<std::shared_ptr<UploadJobSlot>> uploads;
    std::vector<std::shared_ptr<DownloadJobSlot>> downloads;
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        for (auto& [id, slot] : m_uploads.jobs)
            uploads.push_back(slot);
        // A second loop over the collected slots, because Unregister erases from the job table and
        // would upset an iteration over it. The vector also keeps the slots alive until their
        // callbacks.
        for (auto& slot : uploads) {
            Unregister(m_uploads, *slot);
            SetOutcome(*slot, kRemovedWhileQueued);
        }
        m_uploads.pending.Close();
        m_uploads.running.Close();
    }
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        for (auto& [id, slot] : m_downloads.jobs)
            downloads.push_back(slot);
        for (auto& slot : downloads) {
            Unregister(m_downloads, *slot);
            SetOutcome(*slot,
                       {kJobResultCancelled, DOWNLOAD_STATUS_STOPPED, kDownloadErrorRemoved});
        }
        m_downloads.pending.Close();
        m_downloads.running.Close();
    }
    // By now both tables are empty and the slots are marked reported, so a worker that reports
    // late fails in Unregister and makes no second callback.
    for (auto& slot : uploads)
        CallBack(*slot);
    for (auto& slot : downloads)
        CallBack(*slot);
    return 1;
}

// Fills free running places from the front of the pending queue. With 3 places and 1 job running,
// two pending jobs move over: from a task's thread the first is kept for this thread and the
// second goes through the dispatcher; from another thread both go through the dispatcher.
template <typename D> void COnlineTransferManager::KickStart(D& direction, uint32_t kind)
{
    std::vector<std::shared_ptr<typename D::SlotType>> refused;
    // A task thread handing out the next job starts its worker itself, once the lock is
    // released, and goes straight on to it: no hop through the dispatcher.
    std::vector<uint32_t> here;
    const bool dispatchHere = m_transferEngine.DispatchesHere(kind);
    {
        std::lock_guard<std::mutex> lock(direction.lock);
        // A closed direction or a multi-job removal in progress leaves the pending jobs where they
        // are; the removal makes its own kick start at its end.
        if (!direction.open || direction.kickHolds > 0)
            return;
        while (!direction.running.IsFull()) {
            auto slot = direction.pending.PopFront();
            if (!slot)
                break;
            SetStatus(*slot, DOWNLOAD_STATUS_STARTING);
            if (dispatchHere && here.empty()) {
                // Queued without a ticket: a removal from now on sets the cancel flag or finds
                // the worker, as for a job the dispatcher has just taken.
                here.push_back(slot->id);
                slot->stage = TransferStage::Queued;
                direction.running.EnQueue(std::move(slot));
                continue;
            }
            // The dispatcher may pick the id up at once, but its take call needs the direction
            // lock held here, so it cannot see the job before the ticket and the Queued stage are
            // set.
            const void* ticket = m_transferEngine.Dispatch(kind, slot->id);
            if (ticket == nullptr) {
                // Reported, never dropped: its owner waits for it.
                Unregister(direction, *slot);
                SetOutcome(*slot, kRefusedHandOver);
                // A refused job takes no running place, so the loop goes on with the next one. If
                // the engine refuses each hand-over, the whole pending queue ends up here and is
                // reported as failed.
                refused.push_back(std::move(slot));
                continue;
            }
            direction.tickets[slot->id] = ticket;
            slot->stage = TransferStage::Queued;
            // The slot is moved away last, because the lines above still read its id and set its
            // stage.
            direction.running.EnQueue(std::move(slot));
        }
    }
    for (auto& slot : refused)
        CallBack(*slot);
    // At most one id is in the list. It comes after the refused jobs' callbacks, so those owners
    // don't wait for this job's start.
    for (uint32_t id : here)
        m_transferEngine.DispatchHere(kind, id);
}

uint32_t COnlineTransferManager::NextJobId()
{
    // Both directions draw from this counter under different direction locks, hence a lock of its
    // own, taken inside theirs.
    std::lock_guard<std::mutex> lock(m_idLock);
    // Zero is skipped when the counter wraps: after 4294967295 comes 0, which is stepped over, and
    // the result is 1.
    if (++m_nextJobId == 0)
        ++m_nextJobId;
    return m_nextJobId;
}

// ---- Uploads ----

int COnlineTransferManager::EnQueueMultiUploadJobs(std::vector<CUploadJob>& jobs, int /*firstJob*/)
{
    // Read once before the loop, so the jobs of one call share a session. If the settings carry no
    // session function, the default session fails the check below and the call returns 0.
    const TransferSession session =
        m_settings.resumeSession ? m_settings.resumeSession() : TransferSession();
    if (!session.IsValid())
        return 0;
    for (CUploadJob& job : jobs) {
        auto slot = std::make_shared<UploadJobSlot>(job);
        CUploadJob& copy = slot->job;
        // Copied by name after the slot's construction, so the value does not depend on how the
        // record copies itself.
        copy.m_dwClientUploadID = job.m_dwClientUploadID;
        copy.m_strServerName = m_settings.serverName;
        copy.m_dwSessionID = session.sessionId;
        copy.m_strSessionSecret = session.sessionSecret;
        copy.m_strUserID = session.identity;
        // An identifier supplied by the caller is kept; an empty one falls back to the session's
        // identity.
        if (copy.m_strMachineGUID.empty())
            copy.m_strMachineGUID = session.identity;
        copy.m_strEnqueueTime = NowText();

        // Taken anew for each job and released at the end of the pass, so the dispatcher can take
        // earlier jobs while later ones are still being added. The slot is filled in beforehand to
        // keep the hold short.
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        if (!m_uploads.open)
            return 0;
        uint32_t id = NextJobId();
        // After the counter has wrapped, an old job may still be registered under the new number,
        // and overwriting its table entry would lose its report.
        while (m_uploads.jobs.count(id) != 0)
            id = NextJobId();
        slot->id = id;
        copy.m_dwJobKey = id;
        if (!m_uploads.running.IsFull()) {
            copy.m_nStatus = UPLOAD_STATUS_STARTING;
            // Dispatched before anything is registered, so a refusal leaves no table to undo. The
            // lock is held until the job is in the table; otherwise the dispatcher could look up
            // an id that isn't there yet and drop the job.
            const void* ticket = m_transferEngine.Dispatch(kJobKindUpload, id);
            if (ticket == nullptr)
                return 0;
            m_uploads.running.EnQueue(slot);
            m_uploads.tickets[id] = ticket;
            slot->stage = TransferStage::Queued;
        } else if (!m_uploads.pending.IsFull()) {
            copy.m_nStatus = UPLOAD_STATUS_PENDING;
            m_uploads.pending.EnQueue(slot);
            slot->stage = TransferStage::Pending;
        } else {
            return 0;
        }
        m_uploads.jobs[id] = slot;
        // The caller's record is written after registration, so a refused job's record keeps its
        // old key and status.
        job.m_dwJobKey = id;
        job.m_nStatus = copy.m_nStatus;
        job.m_dwSavedClientUploadID = copy.m_dwSavedClientUploadID;
    }
    return 1;
}

bool COnlineTransferManager::DeQueueUploadJob(uint32_t jobKey)
{
    std::shared_ptr<UploadJobSlot> slot;
    RemovalStep step = RemovalStep::None;
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        auto it = m_uploads.jobs.find(jobKey);
        if (it == m_uploads.jobs.end())
            return false;
        slot = it->second;
        // Set before the stage is looked at: if the dispatcher has taken the job but has no worker
        // for it yet, the flag is what stops it.
        slot->cancelled = true;
        step = RemovalStep::StopWorker;
        // A pending job, or a queued one that could still be pulled out of the dispatching queue,
        // has no worker to report it, so this call does. If the dispatcher was faster,
        // RemoveQueued gives false and the report is left to the worker's side.
        if (slot->stage == TransferStage::Pending)
            step = RemovalStep::Report;
        else if (slot->stage == TransferStage::Queued &&
                 m_transferEngine.RemoveQueued(TicketOf(m_uploads, jobKey)))
            step = RemovalStep::Report;
        if (step == RemovalStep::Report) {
            Unregister(m_uploads, *slot);
            SetOutcome(*slot, kRemovedWhileQueued);
        }
    }
    if (step == RemovalStep::Report) {
        CallBack(*slot);
        // A job removed while queued had already taken a running place, which a pending job can
        // now use.
        Util_KickStartPendingUploadJob();
    } else {
        // The stop goes on elsewhere, so true means that the removal was accepted; the job may
        // still be registered when this returns.
        m_transferEngine.RemoveJob(kJobKindUpload, jobKey);
    }
    return true;
}

int COnlineTransferManager::DeQueueMultiUploadJobs(const std::vector<uint32_t>& jobKeys)
{
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        // A count, not a flag, so overlapping calls combine: with two in progress it stands at 2,
        // the first to finish leaves 1 and its kick start does nothing, and the last one brings it
        // to 0 and fills the places.
        ++m_uploads.kickHolds;
    }
    for (uint32_t key : jobKeys)
        DeQueueUploadJob(key);
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        --m_uploads.kickHolds;
    }
    Util_KickStartPendingUploadJob();
    return 1;
}

std::shared_ptr<UploadJobSlot> COnlineTransferManager::TakeDispatchedUpload(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_uploads.lock);
    // An id can reach the dispatcher after its job was removed and reported, and then null tells
    // it to start nothing. The stage check also keeps one job from being taken twice.
    auto it = m_uploads.jobs.find(id);
    if (it == m_uploads.jobs.end() || it->second->stage != TransferStage::Queued)
        return nullptr;
    m_uploads.tickets.erase(id);
    // From here a removal no longer tries the dispatching queue but goes to the worker. The job
    // keeps its place in the running queue.
    it->second->stage = TransferStage::Dispatched;
    return it->second;
}

void COnlineTransferManager::UploadJobDone(const std::shared_ptr<UploadJobSlot>& slot)
{
    {
        std::lock_guard<std::mutex> lock(m_uploads.lock);
        if (!Unregister(m_uploads, *slot))
            return; // reported already (a shut-down got there first)
    }
    CallBack(*slot);
    // Follows Unregister, which freed the running place that this call fills.
    Util_KickStartPendingUploadJob();
}

void COnlineTransferManager::Util_KickStartPendingUploadJob()
{
    KickStart(m_uploads, kJobKindUpload);
}

int COnlineTransferManager::Util_CopyRegisteredJobs(std::vector<CUploadJob>& jobs)
{
    std::lock_guard<std::mutex> lock(m_uploads.lock);
    jobs.clear();
    jobs.reserve(m_uploads.jobs.size());
    for (auto& [id, slot] : m_uploads.jobs) {
        // A worker may be writing this job's fields, so each copy is made under that job's own
        // lock, inside the direction lock.
        std::lock_guard<std::mutex> jobLock(slot->jobLock);
        jobs.push_back(slot->job);
    }
    return 1;
}

uint32_t COnlineTransferManager::GetTotalSpeed()
{
    std::lock_guard<std::mutex> lock(m_uploads.lock);
    return m_uploads.running.GetTotalSpeed();
}

void COnlineTransferManager::GetAllProgress(std::vector<CBackupUploadInfo>& progress)
{
    std::lock_guard<std::mutex> lock(m_uploads.lock);
    m_uploads.running.GetAllProgress(progress);
}

size_t COnlineTransferManager::UploadJobCount()
{
    std::lock_guard<std::mutex> lock(m_uploads.lock);
    // Counts pending, queued and running jobs alike, since a job stays in this table until it is
    // unregistered.
    return m_uploads.jobs.size();
}

// ---- Downloads ----

bool COnlineTransferManager::Util_GetSessionInfo(std::u16string& userId, uint32_t& sessionId,
                                                 std::u16string& sessionSecret)
{
    const TransferSession session =
        m_settings.signedInSession ? m_settings.signedInSession() : TransferSession();
    // On failure the three outputs are left untouched, so a caller passing empty values still has
    // empty ones.
    if (!session.IsValid())
        return false;
    userId = session.identity;
    sessionId = session.sessionId;
    sessionSecret = session.sessionSecret;
    return true;
}

int COnlineTransferManager::EnQueueMultiDownloadJobs(CDownloadJob& job, int /*firstJob*/)
{
    const bool newRun = job.m_dwUpdateFlag == 1;
    TransferSession session;
    // The result is not looked at here: on failure the session keeps its default values, and the
    // validity check below turns down both kinds of run in one place.
    if (newRun)
        Util_GetSessionInfo(session.identity, session.sessionId, session.sessionSecret);
    else if (m_settings.resumeSession)
        session = m_settings.resumeSession();
    if (!session.IsValid())
        return 0;

    auto slot = std::make_shared<DownloadJobSlot>(job);
    CDownloadJob& copy = slot->job;
    copy.m_strServerName = m_settings.serverName;
    copy.m_dwSessionID = session.sessionId;
    copy.m_strSessionSecret = session.sessionSecret;
    copy.m_strUserID = session.identity;

    // Held to the end of the call, so the dispatcher cannot look the job up before its ticket,
    // stage and table entry are in place.
    std::lock_guard<std::mutex> lock(m_downloads.lock);
    if (!m_downloads.open)
        return 0;
    uint32_t id = NextJobId();
    while (m_downloads.jobs.count(id) != 0)
        id = NextJobId();
    slot->id = id;
    copy.m_dwJobID = id;
    // The update package goes at once, even past the running restore downloads.
    if (newRun || !m_downloads.running.IsFull()) {
        copy.m_nStatus = DOWNLOAD_STATUS_STARTING;
        const void* ticket = m_transferEngine.Dispatch(kJobKindDownload, id);
        if (ticket == nullptr)
            return 0;
        // A new-run job gets here with the running queue full as well: with 3 places taken, it
        // becomes the fourth entry.
        m_downloads.running.Append(slot);
        m_downloads.tickets[id] = ticket;
        slot->stage = TransferStage::Queued;
    } else if (!m_downloads.pending.IsFull()) {
        copy.m_nStatus = DOWNLOAD_STATUS_PENDING;
        m_downloads.pending.EnQueue(slot);
        slot->stage = TransferStage::Pending;
    } else {
        return 0;
    }
    m_downloads.jobs[id] = slot;
    job.m_dwJobID = id;
    job.m_nStatus = copy.m_nStatus;
    return 1;
}

bool COnlineTransferManager::RemoveDownload(uint32_t jobId, bool pause)
{
    std::shared_ptr<DownloadJobSlot> slot;
    RemovalStep step = RemovalStep::StopWorker;
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        auto it = m_downloads.jobs.find(jobId);
        if (it == m_downloads.jobs.end())
            return false;
        slot = it->second;
        if (pause) {
            // The pause mark is set before the cancel flag, so a worker that notices the
            // cancellation can already find the reason for it. It takes jobLock because the worker
            // may be using the job.
            std::lock_guard<std::mutex> jobLock(slot->jobLock);
            slot->job.m_dwBrokenByPause = 1;
        }
        slot->cancelled = true;
        // This default applies to a job pulled out of the dispatching queue, paused or not; a
        // pending job gets its own outcome below. When a worker has to be stopped it goes unused,
        // as the result then comes from the worker.
        JobOutcome outcome{kJobResultCancelled, DOWNLOAD_STATUS_STOPPED, kDownloadErrorRemoved};
        if (slot->stage == TransferStage::Pending) {
            step = RemovalStep::Report;
            outcome =
                pause ? JobOutcome{kJobResultPaused, DOWNLOAD_STATUS_STOPPED, kDownloadErrorRemoved}
                      : JobOutcome{kJobResultCancelled, DOWNLOAD_STATUS_STOPPED,
                                   kDownloadErrorRemovedPending};
        } else if (slot->stage == TransferStage::Queued &&
                   m_transferEngine.RemoveQueued(TicketOf(m_downloads, jobId))) {
            step = RemovalStep::Report;
        }
        if (step == RemovalStep::Report) {
            // The job was found in the table under this same lock hold, so nobody else can have
            // reported it in between and the result needs no check.
            Unregister(m_downloads, *slot);
            SetOutcome(*slot, outcome);
        }
    }
    if (step == RemovalStep::Report) {
        CallBack(*slot);
        Util_KickStartPendingDownloadJob();
    } else {
        m_transferEngine.RemoveJob(kJobKindDownload, jobId);
    }
    return true;
}

bool COnlineTransferManager::DeQueueDownloadJob(uint32_t jobId)
{
    return RemoveDownload(jobId, false);
}

bool COnlineTransferManager::BreakDownloadJob(uint32_t jobId)
{
    return RemoveDownload(jobId, true);
}

int COnlineTransferManager::DeQueueMultiDownloadJobs(const std::vector<uint32_t>& jobIds)
{
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        // Without the hold, removing the first running jobs could start pending ones that stand
        // later in the same list, only to cancel them again.
        ++m_downloads.kickHolds;
    }
    // Ids that are no longer registered are passed over; the call still returns 1.
    for (uint32_t id : jobIds)
        RemoveDownload(id, false);
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        --m_downloads.kickHolds;
    }
    Util_KickStartPendingDownloadJob();
    return 1;
}

int COnlineTransferManager::BreakMultiDownloadJobs(const std::vector<uint32_t>& jobIds)
{
    {
        // Pausing frees running places just as cancelling does, so the same hold keeps listed
        // pending jobs from starting before their turn to be paused.
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        ++m_downloads.kickHolds;
    }
    for (uint32_t id : jobIds)
        RemoveDownload(id, true);
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        --m_downloads.kickHolds;
    }
    Util_KickStartPendingDownloadJob();
    return 1;
}

std::shared_ptr<DownloadJobSlot> COnlineTransferManager::TakeDispatchedDownload(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_downloads.lock);
    auto it = m_downloads.jobs.find(id);
    // Null for a job that a removal or shut-down has already reported, or that was taken before;
    // the dispatcher then leaves it alone.
    if (it == m_downloads.jobs.end() || it->second->stage != TransferStage::Queued)
        return nullptr;
    m_downloads.tickets.erase(id);
    it->second->stage = TransferStage::Dispatched;
    return it->second;
}

void COnlineTransferManager::DownloadJobDone(const std::shared_ptr<DownloadJobSlot>& slot)
{
    {
        std::lock_guard<std::mutex> lock(m_downloads.lock);
        // False when the job was already reported, for instance by a shut-down; going on would
        // call its owner a second time.
        if (!Unregister(m_downloads, *slot))
            return;
    }
    CallBack(*slot);
    Util_KickStartPendingDownloadJob();
}

void COnlineTransferManager::Util_KickStartPendingDownloadJob()
{
    KickStart(m_downloads, kJobKindDownload);
}

void COnlineTransferManager::GetRunningDownloads(std::vector<CDownloadJob>& jobs)
{
    std::lock_guard<std::mutex> lock(m_downloads.lock);
    // Jobs enter the running queue at hand-over, so the copies can include downloads whose worker
    // has not started yet.
    m_downloads.running.GetAll(jobs);
}

size_t COnlineTransferManager::DownloadJobCount()
{
    std::lock_guard<std::mutex> lock(m_downloads.lock);
    return m_downloads.jobs.size();
}
