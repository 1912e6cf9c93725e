/*
 * Runs upload and download jobs that arrive as tickets of kind and id. A dispatcher thread takes
 * each ticket from the queue, asks the owner for the job's slot, creates a worker, records it in
 * the map for its kind and starts it. The worker reports back through UploadAdminDone or
 * DownloadAdminDone, which moves it to the retired list, writes the outcome into the slot and
 * tells the owner. m_lock guards the maps, the retired list and the thread bookkeeping; it is
 * released before a worker is stopped or destroyed and before the owner is called.
 */
#include "server/transfer_engine.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "foundation/thread_lib.h"
#include "platform/event_log.h"
#include "server/upload_admin.h"

namespace
{

constexpr char kEventSource[] = "Velmo Backup Service";

} // namespace

// One job in the dispatching queue, known by its kind and id.
struct CTransferEngine::Ticket {
    // Tickets of a kind other than upload or download are freed by RunDispatcher without any job
    // being run.
    uint32_t kind;
    uint32_t id;
};

namespace
{

// Argument of a removal thread. It is allocated on the heap because RemoveJob returns before the
// thread is done with it; the thread frees it.
struct RemovalRequest {
    CTransferEngine* engine;
    uint32_t kind;
    uint32_t id;
};

} // namespace

// The idle connection list is sized for the larger of the two limits, not their sum, and holds at
// least one: limits of 2 and 5 give 5, and 0 and 0 give 1. Both runner pools get PurgeRetiredHere
// as a hook, so a runner thread can free the workers it reported itself.
CTransferEngine::CTransferEngine(const TransferSettings& settings)
    : m_settings(settings),
      m_dispatchingQueue([](Ticket* ticket) { delete ticket; }, kDispatchingQueueMax),
      m_connections(std::max<size_t>({settings.maxRunningUploads, settings.runningDownloads, 1})),
      m_uploadRunners(u"UploadTaskThreadFunc", settings.maxRunningUploads, TaskRunners::kIdleMs,
                      [this] { PurgeRetiredHere(); }),
      m_downloadRunners(u"DownloadTaskThreadFunc", settings.runningDownloads,
                        TaskRunners::kIdleMs, [this] { PurgeRetiredHere(); })
{
}

CTransferEngine::~CTransferEngine()
{
    ShutDown();
    std::vector<Retired> workers;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Unlike the wait in ShutDown this one has no time limit, because the dispatcher and the
        // removal threads still use this object.
        m_threadsIdle.wait(lock, [this] { return !m_dispatcherRunning && m_removalThreads == 0; });
        // Workers that outlived the bounded stops: their destructors join their threads.
        for (auto& [id, record] : m_mapUploadAdmins)
            workers.push_back({record.slot, record.worker, {}, false});
        for (auto& [id, record] : m_mapDownloadAdmins)
            workers.push_back({record.slot, record.worker, {}, false});
        m_mapUploadAdmins.clear();
        m_mapDownloadAdmins.clear();
    }
    // Destroyed with the lock released: a worker thread being joined may be about to report, and
    // the report needs m_lock. With the maps already empty such a report finds no record and does
    // nothing.
    workers.clear();
    PurgeRetired();
}

// Fails without an owner, when already started, or while the dispatcher of an earlier run is still
// alive after a ShutDown that stopped waiting for it. The lock is held to the end, and the
// dispatcher takes it before its first dequeue, so it cannot use m_pOTM before it is set.
bool CTransferEngine::StartUp(TransferEngineOwner* owner)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bStarted || m_dispatcherRunning || owner == nullptr)
        return false;
    m_dispatchingQueue.Open(kDispatchingQueueMax);
    m_uploadRunners.Open();
    m_downloadRunners.Open();
    // The dispatcher ends when the queue closes, which ShutDown does.
    const uint32_t id = ThreadLib::Create(DispatcherThreadFunc, this);
    if (id == 0) {
        m_dispatchingQueue.Close();
        return false;
    }
    ThreadLib::SetName(u"DispatcherThreadFunc", id);
    m_pOTM = owner;
    m_bStarted = true;
    m_bAccepting = true;
    m_dispatcherRunning = true;
    m_dispatcherThread = id;
    ThreadLib::Resume(id);
    return true;
}

bool CTransferEngine::IsStarted()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bStarted;
}

// Counts workers that have been dispatched and have not reported; retired ones waiting to be
// destroyed are left out.
size_t CTransferEngine::WorkerCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mapUploadAdmins.size() + m_mapDownloadAdmins.size();
}

// Calling it again, or before StartUp, does nothing. Waits here are bounded, so threads may still
// be running on return; the destructor waits for those.
void CTransferEngine::ShutDown()
{
    std::vector<UploadRecord> uploads;
    std::vector<DownloadRecord> downloads;
    uint32_t dispatcher = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bStarted)
            return;
        // Cleared under the same lock that covers the copying below. A dispatch in progress has
        // either put its worker in the map, and it is stopped here, or it sees m_bStarted false
        // and cancels the job itself.
        m_bStarted = false;
        m_bAccepting = false;
        dispatcher = m_dispatcherThread;
        for (auto& [id, record] : m_mapUploadAdmins)
            uploads.push_back(record);
        for (auto& [id, record] : m_mapDownloadAdmins)
            downloads.push_back(record);
    }
    // Queued jobs never reach a worker; the manager reports them.
    m_dispatchingQueue.Close();
    // The records are copies that share ownership, so a worker stays alive during Stop even when
    // its own report takes it out of the map. The lock is free here because that report needs it.
    for (auto& record : uploads)
        record.worker->Stop(m_settings.clearStopWaitMs);
    for (auto& record : downloads)
        record.worker->Stop(m_settings.clearStopWaitMs);
    // Drops the extra references, so that they do not keep retired workers alive past the purge at
    // the end.
    uploads.clear();
    downloads.clear();
    m_connections.Clear();
    m_uploadRunners.Close(m_settings.dispatcherStopWaitMs);
    m_downloadRunners.Close(m_settings.dispatcherStopWaitMs);

    std::unique_lock<std::mutex> lock(m_lock);
    const auto bound = std::chrono::milliseconds(m_settings.dispatcherStopWaitMs);
    if (!m_threadsIdle.wait_for(lock, bound,
                                [this] { return !m_dispatcherRunning && m_removalThreads == 0; })) {
        // The event is written without the lock, so the late thread can still finish meanwhile.
        lock.unlock();
        velmo::platform::ReportEvent(kEventSource, velmo::platform::EventType::Warning,
                                     "Transfer engine: a thread did not end in time");
        lock.lock();
    }
    // The lock was released in between, so the id is cleared only if it is still the dispatcher
    // this call set out to end.
    if (!m_dispatcherRunning && m_dispatcherThread == dispatcher)
        m_dispatcherThread = 0;
    // PurgeRetired takes m_lock itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    PurgeRetired();
}

// Returns the ticket's address as a handle for RemoveQueued, or null when the engine is not
// accepting jobs, memory is short or the queue refuses the ticket. The dispatcher may free the
// ticket before the caller even sees the handle, so it must never be dereferenced.
const void* CTransferEngine::Dispatch(uint32_t kind, uint32_t id)
{
    if (!m_bAccepting.load())
        return nullptr;
    Ticket* ticket = new (std::nothrow) Ticket{kind, id};
    if (ticket == nullptr)
        return nullptr;
    if (!m_dispatchingQueue.Enqueue(ticket)) {
        // Ownership passes to the queue only on success, so a refused ticket is freed here.
        delete ticket;
        return nullptr;
    }
    return ticket;
}

bool CTransferEngine::RemoveQueued(const void* ticket)
{
    auto* item = static_cast<const Ticket*>(ticket);
    // The ticket is read or freed only after the queue has given it up. False means that it was no
    // longer queued, for instance because the dispatcher already took it.
    if (item == nullptr || !m_dispatchingQueue.Remove(item))
        return false;
    delete item;
    return true;
}

namespace
{
// A start that fails at once reports, and its report hands out the next job: that one goes to
// the dispatcher, so a run of such failures never nests deeper.
thread_local bool t_dispatchingHere = false;
} // namespace

// True only for a download, on a download runner thread that is ending its task, and not from
// inside another DispatchHere.
bool CTransferEngine::DispatchesHere(uint32_t kind) const
{
    return kind == kJobKindDownload && !t_dispatchingHere && m_bAccepting.load() &&
           m_downloadRunners.OnEndingThread();
}

void CTransferEngine::DispatchHere(uint32_t kind, uint32_t id)
{
    // Only the outermost call clears the flag. If a start fails at once and the owner reacts to
    // the report by asking DispatchesHere, the answer is false until the outer call has returned.
    const bool outer = !t_dispatchingHere;
    t_dispatchingHere = true;
    if (kind == kJobKindUpload)
        DispatchUpload(id);
    else if (kind == kJobKindDownload)
        DispatchDownload(id);
    if (outer)
        t_dispatchingHere = false;
}

// Stops the job on a thread of its own, so the caller does not wait for the worker.
void CTransferEngine::RemoveJob(uint32_t kind, uint32_t id)
{
    auto* request = new (std::nothrow) RemovalRequest{this, kind, id};
    uint32_t thread = 0;
    if (request != nullptr) {
        // The thread is counted under the lock that ThreadEnded also needs, so the count cannot
        // drop before it has risen, and a shutdown that starts later waits for this thread.
        std::lock_guard<std::mutex> lock(m_lock);
        thread = ThreadLib::Create(RemoveJobThreadFunc, request);
        if (thread != 0)
            ++m_removalThreads;
    }
    if (thread == 0) {
        // No thread to spare: stop it here; the caller holds no lock.
        delete request;
        Util_RemoveJob(kind, id);
        return;
    }
    ThreadLib::SetName(u"RemoveJobThreadFunc", thread);
    ThreadLib::Resume(thread);
}

unsigned CTransferEngine::RemoveJobThreadFunc(void* argument)
{
    std::unique_ptr<RemovalRequest> request(static_cast<RemovalRequest*>(argument));
    CTransferEngine* engine = request->engine;
    engine->Util_RemoveJob(request->kind, request->id);
    engine->PurgeRetired(false);
    // The last use of the engine: once the count reaches zero the destructor may go on and the
    // object may be gone.
    engine->ThreadEnded();
    return 1;
}

void CTransferEngine::ThreadEnded()
{
    std::lock_guard<std::mutex> lock(m_lock);
    --m_removalThreads;
    // Notified while the lock is held, so a waiting destructor cannot go on and destroy the
    // condition variable during the call.
    m_threadsIdle.notify_all();
}

void CTransferEngine::Util_RemoveJob(uint32_t kind, uint32_t id)
{
    // The worker is stopped with the engine's lock released, so its report can come in.
    if (kind == kJobKindUpload) {
        // Copying the record keeps the worker alive while Stop waits, even if its report removes
        // the map entry. The record stays empty when the job was never dispatched or has already
        // reported, and then nothing is stopped.
        UploadRecord record;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_mapUploadAdmins.find(id);
            if (it != m_mapUploadAdmins.end())
                record = it->second;
        }
        if (record.worker)
            record.worker->Stop(m_settings.removeStopWaitMs);
    } else if (kind == kJobKindDownload) {
        DownloadRecord record;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_mapDownloadAdmins.find(id);
            if (it != m_mapDownloadAdmins.end())
                record = it->second;
        }
        if (record.worker)
            record.worker->Stop(m_settings.removeStopWaitMs);
    }
}

unsigned CTransferEngine::DispatcherThreadFunc(void* engine)
{
    auto* self = static_cast<CTransferEngine*>(engine);
    self->RunDispatcher();
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_dispatcherRunning = false;
    self->m_threadsIdle.notify_all();
    return 1;
}

// Workers reported by threads other than runners are freed at the top of each round, before the
// wait for the next ticket.
void CTransferEngine::RunDispatcher()
{
    for (;;) {
        PurgeRetired(false);
        std::unique_ptr<Ticket> ticket(m_dispatchingQueue.Dequeue());
        if (!ticket)
            return; // closed
        if (ticket->kind == kJobKindUpload)
            DispatchUpload(ticket->id);
        else if (ticket->kind == kJobKindDownload)
            DispatchDownload(ticket->id);
    }
}

void CTransferEngine::DispatchUpload(uint32_t id)
{
    // No slot means the owner has no job to run under this id any more, so there is nothing to
    // report.
    std::shared_ptr<UploadJobSlot> slot = m_pOTM->TakeDispatchedUpload(id);
    if (!slot)
        return;
    std::shared_ptr<UploadWorker> worker;
    // Running out of memory leaves worker null, and the job is then reported as failed instead of
    // the exception ending the dispatcher.
    try {
        worker = m_settings.makeUploadWorker ? m_settings.makeUploadWorker()
                                             : std::make_unique<CUploadAdmin>(m_settings);
    } catch (const std::bad_alloc&) {
    }
    if (!worker) {
        FinishUpload(slot, UploadOutcomeOf(UPLOADTASK_RESULT_FAILURE, 6), -3, true);
        return;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Checking the flag and adding the worker in one locked step leaves ShutDown no gap in
        // which to miss it.
        started = m_bStarted;
        if (started)
            m_mapUploadAdmins[id] = UploadRecord{
                slot, worker, std::make_shared<RunningTransfer>(TransferDirection::Upload)};
    }
    // A removal between the queue and here set the cancel flag; a removal from now on finds
    // the worker. Either way the job stops.
    if (!started || slot->cancelled.load()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Does nothing if the worker was never added. The local pointer still holds the
            // worker, so it is destroyed on return, outside the lock.
            m_mapUploadAdmins.erase(id);
        }
        // The last argument is false, so a cancelled job keeps the persist index it had.
        FinishUpload(slot, {kJobResultCancelled, DOWNLOAD_STATUS_STOPPED, kUploadErrorRemoved}, 0,
                     false);
        return;
    }
    // After a successful start the worker reports the end itself through the engine passed here.
    if (worker->Start(*slot, *this))
        return;
    uint32_t errorCode = 0;
    int32_t uploadIndex = 0;
    {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        errorCode = slot->job.m_dwErrorCode;
        uploadIndex = slot->job.m_nPersistIndex;
    }
    // A start cut short by a removal counts as stopped, whatever the worker left in the job.
    if (slot->cancelled.load())
        errorCode = kUploadErrorStopped;
    const StartFailureReport report = UploadStartFailureReport(errorCode);
    // Goes through UploadAdminDone rather than FinishUpload so that the map entry is retired too,
    // and a worker that has already reported is not reported twice.
    UploadAdminDone(*worker, report.result, report.errorCode,
                    report.keepUploadIndex ? uploadIndex : -3);
}

void CTransferEngine::DispatchDownload(uint32_t id)
{
    std::shared_ptr<DownloadJobSlot> slot = m_pOTM->TakeDispatchedDownload(id);
    if (!slot)
        return;
    std::shared_ptr<DownloadWorker> worker;
    try {
        if (m_settings.makeDownloadWorker)
            worker = m_settings.makeDownloadWorker();
    } catch (const std::bad_alloc&) {
    }
    // There is no built-in download worker as there is for uploads: without a factory in the
    // settings every download fails here.
    if (!worker) {
        FinishDownload(slot, DownloadOutcomeOf(DOWNLOADTASK_RESULT_FAILURE, 6));
        return;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        started = m_bStarted;
        if (started)
            m_mapDownloadAdmins[id] = DownloadRecord{
                slot, worker, std::make_shared<RunningTransfer>(TransferDirection::Download)};
    }
    if (!started || slot->cancelled.load()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_mapDownloadAdmins.erase(id);
        }
        FinishDownload(slot, {kJobResultCancelled, DOWNLOAD_STATUS_STOPPED, kDownloadErrorRemoved});
        return;
    }
    if (!worker->Start(*slot, *this))
        DownloadStartFailed(*worker);
}

// Turns what the failed start left in the job into a result. The first match wins: a job with both
// an open failure and a path that is too long reports 11, not 10, and the stop flag counts only
// when neither is set.
void CTransferEngine::DownloadStartFailed(DownloadWorker& worker)
{
    std::shared_ptr<DownloadJobSlot> slot;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [id, record] : m_mapDownloadAdmins) {
            if (record.worker.get() == &worker) {
                slot = record.slot;
                break;
            }
        }
    }
    if (!slot)
        return; // reported already
    uint32_t openFailure = 0;
    uint32_t pathTooLong = 0;
    {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        openFailure = slot->job.m_dwOpenFailure;
        pathTooLong = slot->job.m_dwPathTooLong;
    }
    if (openFailure != 0)
        DownloadAdminDone(worker, DOWNLOADTASK_RESULT_FAILURE, 11);
    else if (pathTooLong != 0)
        DownloadAdminDone(worker, DOWNLOADTASK_RESULT_FAILURE, 10);
    else if (worker.GetStopFlag())
        DownloadAdminDone(worker, DOWNLOADTASK_RESULT_PAUSE, 10);
    else
        DownloadAdminDone(worker, DOWNLOADTASK_RESULT_FAILURE, 6);
}

// The worker is found by its address, and its entry is removed in the same locked step. A second
// report therefore finds nothing and is ignored, so the owner hears of each dispatched job once.
void CTransferEngine::UploadAdminDone(UploadWorker& worker, int32_t result, uint32_t errorCode,
                                      int32_t uploadIndex)
{
    std::shared_ptr<UploadJobSlot> slot;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_mapUploadAdmins.begin(); it != m_mapUploadAdmins.end(); ++it) {
            if (it->second.worker.get() == &worker) {
                slot = it->second.slot;
                // Destroyed later: the reporting thread may be the worker's.
                m_retired.push_back({it->second.slot, std::move(it->second.worker),
                                     std::this_thread::get_id(), TaskRunners::OnRunnerThread()});
                m_mapUploadAdmins.erase(it);
                break;
            }
        }
    }
    // Called after the lock is released, because the owner may call back into the engine from its
    // handler.
    if (slot)
        FinishUpload(slot, UploadOutcomeOf(result, errorCode), uploadIndex, true);
}

void CTransferEngine::DownloadAdminDone(DownloadWorker& worker, int32_t result, uint32_t value)
{
    std::shared_ptr<DownloadJobSlot> slot;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_mapDownloadAdmins.begin(); it != m_mapDownloadAdmins.end(); ++it) {
            if (it->second.worker.get() == &worker) {
                slot = it->second.slot;
                // The reporting thread's id and whether it is a runner decide who frees the worker
                // later: PurgeRetiredHere matches the id, PurgeRetired(false) skips runners.
                m_retired.push_back({it->second.slot, std::move(it->second.worker),
                                     std::this_thread::get_id(), TaskRunners::OnRunnerThread()});
                m_mapDownloadAdmins.erase(it);
                break;
            }
        }
    }
    if (slot)
        FinishDownload(slot, DownloadOutcomeOf(result, value));
}

void CTransferEngine::FinishUpload(const std::shared_ptr<UploadJobSlot>& slot,
                                   const JobOutcome& outcome, int32_t uploadIndex, bool setIndex)
{
    {
        // The job lock is released before the owner is told, so the owner can lock the slot and
        // read a complete outcome.
        std::lock_guard<std::mutex> lock(slot->jobLock);
        if (setIndex)
            slot->job.m_nPersistIndex = uploadIndex;
        slot->job.m_nResultKind = outcome.resultKind;
        slot->job.m_nStatus = outcome.status;
        slot->job.m_dwErrorCode = outcome.errorCode;
    }
    m_pOTM->UploadJobDone(slot);
}

void CTransferEngine::FinishDownload(const std::shared_ptr<DownloadJobSlot>& slot,
                                     const JobOutcome& outcome)
{
    {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        slot->job.m_nResultKind = outcome.resultKind;
        slot->job.m_nStatus = outcome.status;
        slot->job.m_dwErrorCode = outcome.errorCode;
    }
    m_pOTM->DownloadJobDone(slot);
}

// With all false, workers reported by runners stay in the list. For example, with A and C reported
// by runners and B by the dispatcher, A, B, C becomes A, C and B is destroyed.
void CTransferEngine::PurgeRetired(bool all)
{
    std::vector<Retired> retired;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (all) {
            retired.swap(m_retired);
        } else {
            // A task runner frees what it reported itself once its task is over; waiting here
            // for its thread would hold this one up for nothing.
            auto others = std::stable_partition(m_retired.begin(), m_retired.end(),
                                                [](const Retired& r) { return r.byRunner; });
            std::move(others, m_retired.end(), std::back_inserter(retired));
            m_retired.erase(others, m_retired.end());
        }
    }
    retired.clear(); // the workers' destructors join their threads
}

// Frees only the workers whose report came from the calling thread, the ones PurgeRetired(false)
// leaves to a runner. They are moved out under the lock and destroyed after it is released.
void CTransferEngine::PurgeRetiredHere()
{
    const std::thread::id here = std::this_thread::get_id();
    std::vector<Retired> retired;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto mine = std::stable_partition(m_retired.begin(), m_retired.end(),
                                          [here](const Retired& r) { return r.reporter != here; });
        std::move(mine, m_retired.end(), std::back_inserter(retired));
        m_retired.erase(mine, m_retired.end());
    }
    retired.clear();
}
