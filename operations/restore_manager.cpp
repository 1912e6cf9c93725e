// The restore manager's life cycle, its state and statistics, the path question, and what it
// reaches of the rest of the service. Its other jobs have files of their own:
// restore_manager_start.cpp (commands and the start), restore_manager_hand_out.cpp (the
// hand-out of jobs), restore_manager_placing.cpp (the placing threads) and
// restore_manager_results.cpp (results, history and the batch end).

#include "operations/restore_manager.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "operations/restore_manager_parts.h"
#include "platform/config_utils.h"
#include "platform/locations.h"
#include "platform/utf16.h"
#include "server/transfer_manager.h"

using velmo::platform::ToUtf16;
using restore_manager_parts::kThreadJoinBoundMs;

namespace
{

constexpr uint32_t kInfoThreadStopWaitMs = 200;
constexpr uint32_t kPathAnswerSkip = 1;
constexpr uint32_t kPathAnswerCancel = 2;
// Placing threads unpack and digest; their files are made durable and put in place by the
// batch thread, a batch at a time. Two threads per core, at most as many as downloads run at
// once, keep the cores busy while the downloads go on.
constexpr unsigned kMostPlacingThreads = 8;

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

uint32_t SteadyTicks()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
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
    m_ledger =
        std::make_unique<PlacingLedger>(PlacingLedgerPath(), [this](const std::string& line) {
            m_events.EventRecord(line, OperationEvents::kEventError);
        });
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
    DropFollowers();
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

void CRestoreManager::SetPauseFlag(uint32_t value)
{
    std::lock_guard<CECMutex> guard(m_pauseMarkerLock);
    m_pauseMarker = value;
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

std::u16string CRestoreManager::NowText()
{
    return m_links.utcNowText ? m_links.utcNowText() : UtcNowText();
}
