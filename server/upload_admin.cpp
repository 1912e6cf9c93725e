/*
 * Carries one upload job from its checks to a single report to the engine. Start only launches a
 * task; that task's thread runs PrepareOnTaskThread, sends the blocks and then comes back through
 * UploadTaskDone, RestartAfterFileSizeError or PackageFailed. Those either begin the upload again,
 * with a new task launched from the old one's thread, or close the block file and finish in
 * Report. Fields of the job are guarded by the slot's jobLock, the admin's state, result and task
 * list by m_lock. A stop shows as both a flag and an event, so loops can test it and waits can be
 * woken by it.
 */
#include "server/upload_admin.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/utf16.h"
#include "server/server_wait.h"
#include "server/transfer_engine.h"
#include "server/task_runners.h"
#include "server/transfer_results.h"
#include "server/upload_task.h"

namespace
{

int64_t NowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Monotonic, so differences between two readings stay right when the wall clock is changed.
int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Codes that end a start even after creation or resume went through: Util_Prepare looks for them
// in the job's error code before it marks the job running.
bool IsRefusalCode(uint32_t code)
{
    return code == kUploadErrorNoSpace || code == kUploadErrorComputerDeleted ||
           code == kUploadErrorComputerExpired || code == kUploadErrorTimestampExpired;
}

} // namespace

CUploadAdmin::CUploadAdmin() = default;

CUploadAdmin::CUploadAdmin(const TransferSettings& settings) : m_settings(&settings) {}

// The tasks are moved to a local list under the lock but joined without it: an ending task takes
// m_lock in UploadTaskDone and Report, so a join under the lock could deadlock. The block file is
// closed last because the threads use it until they are joined.
CUploadAdmin::~CUploadAdmin()
{
    m_bStop = true;
    m_stopEvent.Set();
    std::vector<std::unique_ptr<CUploadTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_task) {
            m_task->RequestStop();
            tasks.push_back(std::move(m_task));
        }
        for (auto& task : m_ended)
            tasks.push_back(std::move(task));
        m_ended.clear();
    }
    // No task object goes while its thread may still use it or this admin.
    for (auto& task : tasks)
        task->Join();
    m_blockFile.Close();
}

bool CUploadAdmin::HasCurrentJob()
{
    return m_slot != nullptr;
}

std::u16string CUploadAdmin::JobCookie()
{
    if (m_slot == nullptr)
        return {};
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    return m_slot->job.m_strCookie;
}

void CUploadAdmin::SetJobCookie(const std::u16string& cookie)
{
    if (m_slot == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    m_slot->job.m_strCookie = cookie;
}

// Flag and event change together. The event is manual-reset, so without the Reset each later
// WaitStopped would return at once as stopped.
void CUploadAdmin::SetStopFlag(bool stop)
{
    m_bStop = stop;
    if (stop)
        m_stopEvent.Set();
    else
        m_stopEvent.Reset();
}

// Hands out the job without its lock; a caller still has to take the slot's jobLock for fields
// that other threads change.
CUploadJob* CUploadAdmin::GetCurrentJob()
{
    return m_slot != nullptr ? &m_slot->job : nullptr;
}

// The second test catches a stop whose flag is already set while its event is not yet.
bool CUploadAdmin::WaitStopped(uint32_t ms)
{
    return m_stopEvent.WaitFor(ms) || Stopped();
}

// The wait is handed over as a callback built on WaitStopped, so a stop cuts the pause short. The
// last test covers a stop that arrives just as the pause ends by itself.
bool CUploadAdmin::PauseForServer(uint32_t ms)
{
    return ServerWait::Shared().PauseBeforeRetry(ms, [this](uint32_t slice) {
        return WaitStopped(slice);
    }) || Stopped();
}

int64_t CUploadAdmin::StartSeconds()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_tStart;
}

int64_t CUploadAdmin::StartTickMs()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_startTickMs;
}

// With a total of 1000 and 900 used, a package of 100 fits and one of 101 does not. Used space
// above the total is refused by the first comparison, which also keeps the unsigned subtraction
// from wrapping round.
bool CUploadAdmin::QuotaAllows(const std::u16string& total, const std::u16string& used,
                               uint64_t packageSize)
{
    const uint64_t totalSpace = ParseSpaceText(total);
    if (totalSpace == 0)
        return true; // no limit
    const uint64_t usedSpace = ParseSpaceText(used);
    return usedSpace <= totalSpace && packageSize <= totalSpace - usedSpace;
}

void CUploadAdmin::SetJobErrorCode(uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    m_slot->job.m_dwErrorCode = code;
}

uint32_t CUploadAdmin::JobErrorCode()
{
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    return m_slot->job.m_dwErrorCode;
}

// Works once per admin, since the state never goes back to Idle. When the launch fails, false is
// the only answer the caller gets: no report follows, and the state goes to Ended so that a
// waiting Stop is released.
bool CUploadAdmin::Start(UploadJobSlot& slot, CTransferEngine& engine)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_settings == nullptr || m_state != State::Idle)
            return false;
        m_slot = &slot;
        m_pEngine = &engine;
        m_startTickMs = SteadyMs();
        m_state = State::Starting;
    }
    // The checks and the creation run on the task's thread: the dispatcher goes on to the next
    // job at once, so the next files' creations overlap the current files' blocks.
    if (Util_LaunchTask(CUploadTask::kPrepareFirst))
        return true;
    std::lock_guard<std::mutex> lock(m_lock);
    m_state = State::Ended;
    m_stateChanged.notify_all();
    return false;
}

// The start time in seconds is taken only after preparation, so it leaves out the time spent on
// checks and creation, while the millisecond base from Start includes it. A prepared upload with
// no pending block, or one stopped by now, is closed and reported as a failed start.
int32_t CUploadAdmin::PrepareOnTaskThread()
{
    if (Util_Prepare()) {
        const int32_t first = m_blockFile.GetNextPendingBlock();
        if (first >= 0 && !Stopped()) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_tStart = NowSeconds();
            return first;
        }
        m_blockFile.Close();
    }
    ReportStartFailure();
    return -1;
}

TransferConnections* CUploadAdmin::Connections()
{
    return m_pEngine != nullptr ? &m_pEngine->Connections() : nullptr;
}

TaskRunners* CUploadAdmin::Runners()
{
    return m_pEngine != nullptr ? &m_pEngine->UploadRunners() : nullptr;
}

// Returns 0 when no job was ever taken on, otherwise 1, even if the wait ran out before the job
// ended. The wait gives up m_lock meanwhile, which the task's thread needs in order to report.
int CUploadAdmin::Stop(uint32_t waitMs)
{
    // The flag first: whatever checks it from now on stops, whatever started before is
    // woken below.
    m_bStop = true;
    m_stopEvent.Set();
    // The event wakes only waits; a creation or release in the middle of its exchange is
    // interrupted through its socket.
    m_socketCreate.BreakOff();
    m_socketRelease.BreakOff();
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_task)
        m_task->RequestStop();
    if (m_slot == nullptr)
        return 0;
    m_stateChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                            [this] { return m_state == State::Ended; });
    return 1;
}

// The second round of a job after a file-size error: all the checks run again on the old task's
// thread, then a new task is launched for the blocks.
bool CUploadAdmin::Util_Start()
{
    if (!Util_Prepare())
        return false;
    if (!Util_StartTask()) {
        m_blockFile.Close();
        return false;
    }
    return true;
}

// False means the job must not run. Where a cause is known it is left in the job's error code,
// from which ReportStartFailure builds the report.
bool CUploadAdmin::Util_Prepare()
{
    CUploadJob& job = m_slot->job;
    if (Stopped()) {
        SetJobErrorCode(kUploadErrorStopped);
        return false;
    }
    if (!job.m_pUploadCallBackFunc)
        return false;
    std::u16string total;
    std::u16string used;
    if (m_settings->spaceTexts)
        m_settings->spaceTexts(total, used);
    if (!QuotaAllows(total, used, job.m_dwAssetSize)) {
        SetJobErrorCode(kUploadErrorNoSpace);
        return false;
    }
    // The owner can turn the job down by returning 0. The call is made without jobLock.
    if (job.m_pUploadCallBackFunc(job) == 0)
        return false;
    if (!Util_OpenBlockFile())
        return false;

    uint32_t clientUploadId = 0;
    // Index -3 creates a new upload whatever else is stored; -1 does so only if the version text
    // is "-1". For example, -1 with version "57" continues the saved upload id, and Util_Resume
    // then starts at block 0.
    const bool create =
        job.m_nPersistIndex == -3 || (job.m_nPersistIndex == -1 && job.m_strVersionValue == u"-1");
    if (create && job.m_dwSavedClientUploadID != 0 && !job.m_strVersionValue.empty() &&
        job.m_strVersionValue != u"-1") {
        // A package made anew for an upload whose part on the server holds another package's
        // bytes: that part goes first, so that none of it can complete the new one.
        Util_ReleaseLoop(m_settings->releasePauseMs);
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        job.m_strVersionValue = u"-1";
        job.m_dwSavedClientUploadID = 0;
    }
    if (create) {
        if (Util_CreateLoop(clientUploadId) != Creation::Created) {
            m_blockFile.Close();
            return false;
        }
    } else {
        clientUploadId = job.m_dwSavedClientUploadID;
        Util_Resume();
    }
    if (IsRefusalCode(JobErrorCode())) {
        m_blockFile.Close();
        return false;
    }
    // A stop may come after the server already gave an id. The index then becomes -1 rather than
    // staying -3, because -3 would force a new creation regardless of the version text.
    if (Stopped()) {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        job.m_dwErrorCode = kUploadErrorStopped;
        if (clientUploadId != 0)
            job.m_nPersistIndex = -1;
        m_blockFile.Close();
        return false;
    }
    Util_SetRunning(clientUploadId);
    return true;
}

// Needs an open block file, whose block count and length it takes over; the size stated by the job
// before is replaced by the file's own.
void CUploadAdmin::Util_SetRunning(uint32_t clientUploadId)
{
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    CUploadJob& job = m_slot->job;
    job.m_dwClientUploadID = clientUploadId;
    job.m_nStatus = UPLOAD_STATUS_RUNNING;
    job.m_blockArray.Allocate(m_blockFile.GetBlockCount());
    job.m_dwAssetSize = static_cast<uint32_t>(m_blockFile.GetFileLength());
    job.m_dwElapsedSeconds = 0;
}

bool CUploadAdmin::Util_OpenBlockFile()
{
    CBlockArray statuses;
    std::string path;
    uint64_t size = 0;
    {
        // Path and statuses are copied so that the file is opened without holding jobLock. Without
        // stored statuses a null pointer is passed, and without a growing package the size stays
        // 0.
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        statuses = m_slot->job.m_blockArray;
        path = velmo::platform::ToUtf8(m_slot->job.m_strPackagePath);
        // A package still being written has the size it will have.
        if (m_slot->job.m_packageGrowth)
            size = m_slot->job.m_packageGrowth->Size();
    }
    return m_blockFile.Open(path, statuses.GetCount() != 0 ? &statuses : nullptr, size);
}

// The stored index is that of the last block sent. With 10 blocks and index 4, blocks 0 to 4 are
// marked done and sending goes on at 5; with index 9, only 0 to 8 are marked and block 9 is sent
// again. A single-block file with index 0 marks nothing. A negative index, or one past the end,
// starts at block 0.
void CUploadAdmin::Util_Resume()
{
    CUploadJob& job = m_slot->job;
    const int64_t count = m_blockFile.GetBlockCount();
    int64_t last = job.m_nPersistIndex;
    if (last < 0 || last >= count) {
        m_blockFile.SetCursor(0);
        return;
    }
    // The last block goes again, so the server completes the file.
    if (last + 1 == count)
        --last;
    m_blockFile.SetCursor(static_cast<int32_t>(last + 1));
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    for (int64_t i = 0; i <= last; ++i) {
        const auto index = static_cast<uint32_t>(i);
        job.m_dwDoneBytes += m_blockFile.GetBlockSize(index);
        m_blockFile.SetBlockDone(index);
        job.m_blockArray.SetBlockDone(index);
    }
}

// Tries until the server gives a non-zero upload id, refuses, the retries run out or a stop comes.
// The id is passed by reference so that the stop path can tell whether an upload already exists.
CUploadAdmin::Creation CUploadAdmin::Util_CreateLoop(uint32_t& clientUploadId)
{
    auto stopped = [this, &clientUploadId] {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        m_slot->job.m_dwErrorCode = kUploadErrorStopped;
        if (clientUploadId != 0)
            m_slot->job.m_nPersistIndex = -1;
        return Creation::Stopped;
    };
    TransferRetries retries(*m_settings);
    for (;;) {
        SetJobCookie(u"");
        CUploadTask::CreateFailure failure = CUploadTask::CreateFailure::None;
        clientUploadId =
            CUploadTask::Util_CreateUploadJob(*this, *m_slot, m_socketCreate, m_blockFile, failure);
        // The network is checked after each try, even a successful one. If it was down, an id just
        // received is released and set to 0, and the try counts as unreached, so the loop pauses
        // and creates again.
        bool wasDown = false;
        if (!Util_WaitForNetwork(wasDown))
            return stopped();
        if (wasDown) {
            // What the server got during the outage is dropped; the upload starts afresh.
            Util_ReleaseLoop(m_settings->releasePauseMs);
            clientUploadId = 0;
        }
        if (failure == CUploadTask::CreateFailure::Refused)
            return Creation::Refused;
        if (Stopped())
            return stopped();
        // A created upload's blocks go at once; a stop that came meanwhile still ends it here.
        if (clientUploadId != 0)
            return Stopped() ? stopped() : Creation::Created;
        // A server that is away is waited for, however long, and tried again once it answers.
        const bool unreached = wasDown || failure == CUploadTask::CreateFailure::Unreached;
        const std::optional<uint32_t> pause = retries.Failed(unreached);
        if (!pause)
            return Creation::Failed;
        if (unreached ? PauseForServer(*pause) : WaitStopped(*pause))
            return stopped();
    }
}

// True only once the server has released the upload; a stop or exhausted retries give false.
bool CUploadAdmin::Util_ReleaseLoop(uint32_t pauseMs)
{
    TransferRetries retries(*m_settings);
    for (;;) {
        const int result = CUploadTask::Util_ReleaseTheFileInfoFromServer(
            *this, *m_slot, m_socketRelease, m_blockFile);
        if (result == CUploadTask::kReleased)
            return true;
        if (result == CUploadTask::kReleaseStopped || Stopped())
            return false;
        const bool unreached = result == CUploadTask::kReleaseUnreached;
        const std::optional<uint32_t> pause = retries.Failed(unreached);
        if (!pause)
            return false;
        // A non-zero pauseMs replaces the pause length chosen by the retry counter, but the
        // counter still decides when to give up. With 0, as after a file-size error, the counter's
        // own pauses are used.
        const uint32_t ms = pauseMs != 0 ? pauseMs : *pause;
        if (unreached ? PauseForServer(ms) : WaitStopped(ms))
            return false;
    }
}

// False only when stopped. wasDown remains true after the network is back, so callers know that an
// outage happened. Without a networkConnected callback the network counts as up.
bool CUploadAdmin::Util_WaitForNetwork(bool& wasDown)
{
    wasDown = false;
    while (m_settings->networkConnected && !m_settings->networkConnected()) {
        wasDown = true;
        if (WaitStopped(m_settings->noNetworkWaitMs))
            return false;
    }
    return true;
}

bool CUploadAdmin::Util_StartTask()
{
    const int32_t first = m_blockFile.GetNextPendingBlock();
    if (first < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tStart = NowSeconds();
    }
    return Util_LaunchTask(first);
}

// The lock is held from the stop test until m_task is set. A concurrent Stop is therefore either
// seen here or finds the task and stops it, and a task that ends at once cannot reach
// UploadTaskDone's bookkeeping or set Ended before Running is written.
bool CUploadAdmin::Util_LaunchTask(int32_t firstBlock)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (Stopped())
        return false;
    // An acknowledgement left from an earlier task must not make this one look complete.
    m_bLastBlockDone = false;
    auto task = std::make_unique<CUploadTask>();
    if (!task->Start(this, &m_blockFile, firstBlock)) {
        m_ended.push_back(std::move(task));
        return false;
    }
    m_task = std::move(task);
    m_state = State::Running;
    return true;
}

// Runs on the thread of the very task it is given, so the task object is only moved to m_ended;
// destroying it here would pull it from under its own thread.
void CUploadAdmin::UploadTaskDone(CUploadTask& task, int32_t result)
{
    bool restart = false;
    int32_t merged = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_task.get() == &task)
            m_ended.push_back(std::move(m_task));
        // Results are merged by rank: a failure on either side wins, then a cancel, otherwise the
        // newer result stands. A stored success followed by a cancel becomes cancelled, and a
        // later success does not undo that.
        if (result != m_nResult) {
            if (result == UPLOADTASK_RESULT_FAILURE || m_nResult == UPLOADTASK_RESULT_FAILURE)
                m_nResult = UPLOADTASK_RESULT_FAILURE;
            else if (result == UPLOADTASK_RESULT_CANCELLED ||
                     m_nResult == UPLOADTASK_RESULT_CANCELLED)
                m_nResult = UPLOADTASK_RESULT_CANCELLED;
            else
                m_nResult = result;
        }
        if (m_nResult == UPLOADTASK_RESULT_SERVER_CONNECT_ERROR) {
            if (Stopped())
                m_nResult = UPLOADTASK_RESULT_CANCELLED;
            else
                restart = true;
        }
        // Finished only when the server acknowledged the last block.
        if (m_nResult == UPLOADTASK_RESULT_SUCCESS && !m_bLastBlockDone)
            m_nResult = UPLOADTASK_RESULT_FAILURE;
        // Copied out because Report takes m_lock itself, and a std::mutex must not be locked twice
        // by one thread.
        merged = m_nResult;
    }
    if (restart) {
        Util_RestartAfterDisconnect();
        return;
    }
    m_blockFile.Close();
    Report(merged, 0, -1);
}

// The count covers disconnects and file-size errors together and is not reset between them. With a
// limit of 3, three restarts each wait their pause and the fourth request is refused without one.
bool CUploadAdmin::Util_MayRestart()
{
    // A server that keeps ending the upload would otherwise keep the run from ever ending.
    const uint32_t restarts = ++m_restarts;
    if (restarts > m_settings->maxAnsweredFailures)
        return false;
    return !WaitStopped(RetryPauseMs(*m_settings, restarts));
}

// Unlike the file-size restart, this does not go through Util_Prepare, so neither the quota nor
// the owner's callback is asked again. Each way out closes the block file and reports, unless a
// new task was launched.
void CUploadAdmin::Util_RestartAfterDisconnect()
{
    // Runs on the ended task's thread with no lock held, so Stop can reach it at any time.
    if (!Util_MayRestart()) {
        m_blockFile.Close();
        Report(Stopped() ? UPLOADTASK_RESULT_CANCELLED : UPLOADTASK_RESULT_SERVER_CONNECT_ERROR, 0,
               -1);
        return;
    }
    bool wasDown = false;
    if (!Util_WaitForNetwork(wasDown)) {
        m_blockFile.Close();
        Report(UPLOADTASK_RESULT_CANCELLED, 0, -1);
        return;
    }
    if (!Util_ReleaseLoop(m_settings->releasePauseMs)) {
        m_blockFile.Close();
        Report(Stopped() ? UPLOADTASK_RESULT_CANCELLED : UPLOADTASK_RESULT_SERVER_CONNECT_ERROR, 0,
               -1);
        return;
    }
    m_blockFile.Close();
    {
        // Must happen before the file is reopened, since Util_OpenBlockFile passes these statuses
        // on; blocks still marked done would be missing from the new upload.
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        CBlockArray& statuses = m_slot->job.m_blockArray;
        for (uint32_t i = 0; i < statuses.GetCount(); ++i)
            statuses.SetBlockStatus(i, kBlockPending);
        m_slot->job.m_dwDoneBytes = 0;
    }
    if (!Util_OpenBlockFile()) {
        Report(UPLOADTASK_RESULT_FAILURE, 0, -1);
        return;
    }
    uint32_t clientUploadId = 0;
    switch (Util_CreateLoop(clientUploadId)) {
    case Creation::Created:
        break;
    case Creation::Stopped:
        m_blockFile.Close();
        Report(UPLOADTASK_RESULT_CANCELLED, 0, -1);
        return;
    case Creation::Refused:
        m_blockFile.Close();
        ReportStartFailure();
        return;
    case Creation::Failed:
        m_blockFile.Close();
        Report(UPLOADTASK_RESULT_SERVER_CONNECT_ERROR, 0, -1);
        return;
    }
    {
        // The disconnect has been dealt with, so the next task's result is merged into a fresh
        // success.
        std::lock_guard<std::mutex> lock(m_lock);
        m_nResult = UPLOADTASK_RESULT_SUCCESS;
    }
    Util_SetRunning(clientUploadId);
    if (!Util_StartTask()) {
        m_blockFile.Close();
        Report(Stopped() ? UPLOADTASK_RESULT_CANCELLED : UPLOADTASK_RESULT_FAILURE, 0, -1);
    }
}

// Starts over through Util_Start, so quota and callback are consulted again. If the restart limit
// is reached, no release is tried; a stop is reported as a cancel ahead of either other cause.
void CUploadAdmin::RestartAfterFileSizeError(CUploadTask& task)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_task.get() == &task)
            m_ended.push_back(std::move(m_task));
        m_nResult = UPLOADTASK_RESULT_SUCCESS;
    }
    // The server's partial file does not match ours: drop it and send the package again.
    const bool again = Util_MayRestart();
    if (!again || !Util_ReleaseLoop(0)) {
        m_blockFile.Close();
        if (Stopped())
            Report(UPLOADTASK_RESULT_CANCELLED, 0, -1);
        else if (!again)
            Report(UPLOADTASK_RESULT_EXCEED_MAXRETRIES, 0, -3);
        else
            ReportStartFailure();
        return;
    }
    m_blockFile.SetCursor(0);
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        CUploadJob& job = m_slot->job;
        // Makes Util_Prepare take the creation branch instead of resuming the upload that did not
        // match.
        job.m_nPersistIndex = -3;
        for (uint32_t i = 0; i < job.m_blockArray.GetCount(); ++i)
            job.m_blockArray.SetBlockStatus(i, kBlockPending);
        job.m_dwDoneBytes = 0;
    }
    m_blockFile.Close();
    if (!Util_Start())
        ReportStartFailure();
}

void CUploadAdmin::PackageFailed(CUploadTask& task)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_task.get() == &task)
            m_ended.push_back(std::move(m_task));
    }
    // Blocks of a package that will never be whole must not complete a version.
    Util_ReleaseLoop(m_settings->releasePauseMs);
    m_blockFile.Close();
    // The stop is tested after the release, which can take long enough for one to arrive.
    Report(Stopped() ? UPLOADTASK_RESULT_CANCELLED : UPLOADTASK_RESULT_FAILURE, 0, -1);
}

// A stop overrides whatever error code the job holds. Unless the rules for the code keep the job's
// upload index, -3 is reported, the index for which a start always creates anew.
void CUploadAdmin::ReportStartFailure()
{
    int32_t uploadIndex = 0;
    uint32_t errorCode = 0;
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        uploadIndex = m_slot->job.m_nPersistIndex;
        errorCode = m_slot->job.m_dwErrorCode;
    }
    // A removal sets the job's cancel flag before it stops the admin.
    if (Stopped() || m_slot->cancelled.load())
        errorCode = kUploadErrorStopped;
    const StartFailureReport report = UploadStartFailureReport(errorCode);
    Report(report.result, report.errorCode, report.keepUploadIndex ? uploadIndex : -3);
}

// Once the state is Ended, further reports are dropped. The engine is called without m_lock, and
// Ended is set only after that call returns, so a Stop that sees Ended knows the report is
// finished.
void CUploadAdmin::Report(int32_t result, uint32_t errorCode, int32_t uploadIndex)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state == State::Ended)
            return;
    }
    // The report hands out the next job, whose task then takes this thread rather than a new
    // one (a no-op on any other thread).
    TaskRunners::CurrentTaskEnding();
    m_pEngine->UploadAdminDone(*this, result, errorCode, uploadIndex);
    // Notified with the lock held: a waiting Stop cannot return until this thread has let go of
    // it.
    std::lock_guard<std::mutex> lock(m_lock);
    m_state = State::Ended;
    m_stateChanged.notify_all();
}
