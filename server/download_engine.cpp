#include "server/download_engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base64.h"
#include "foundation/file_util.h"
#include "foundation/thread_lib.h"
#include "platform/event_log.h"
#include "platform/utf16.h"
#include "server/http_transport.h"
#include "server/payload_transform.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"
#include "server/reply_cursor.h"
#include "server/restore_folder.h"
#include "server/restore_paths.h"
#include "server/server_wait.h"
#include "server/socket_pacer.h"
#include "server/throttle_settings.h"
#include "server/transfer_engine.h"
#include "server/transfer_results.h"
#include "server/upload_task.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

// What an admin and its task share. It outlives whichever of the two goes first, so a task
// that its admin gave up can still end safely.
struct DownloadRun {
    DownloadRun(const TransferSettings& s, const RestoreDownloadLinks& l, const CDownloadJob& job,
                TransferConnections* c, TaskRunners* r, std::atomic<uint32_t>* e)
        : settings(s), links(l), request(job), connections(c), runners(r), extraLanes(e)
    {
    }

    // Runs f on the job under its lock while the job is still ours; false once it was
    // reported (the job may be gone then).
    template <typename F> bool WithJob(F&& f)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (slot == nullptr)
            return false;
        std::lock_guard<std::mutex> jobGuard(slot->jobLock);
        f(slot->job);
        return true;
    }

    const TransferSettings settings;
    const RestoreDownloadLinks links;
    const CDownloadJob request; // the job as it started: server, session, paths
    TransferConnections* const connections; // the engine's kept-alive ones, or none
    TaskRunners* const runners;         // the threads the task runs on
    std::atomic<uint32_t>* const extraLanes; // the engine's count of every task's extra lanes
    int64_t startSeconds = 0;
    CBlockArrayFile blockFile;

    std::mutex lock;                 // before the job's lock
    DownloadJobSlot* slot = nullptr; // null once the job was reported
    CDownloadAdmin* admin = nullptr; // null once the admin gave the task up or went
    bool taskReporting = false;      // the task is inside the admin's DownloadTaskDone

    // Told as the blocks written from block 0 without a gap grow, when the restore follows the
    // package; the count of those blocks is the job's (under its lock).
    std::shared_ptr<WrittenPackage> written;
    uint32_t writtenBlocks = 0;
    void EndWritten(bool whole)
    {
        std::shared_ptr<WrittenPackage> told;
        {
            std::lock_guard<std::mutex> guard(lock);
            told = written;
        }
        if (told)
            told->Ended(whole);
    }
};

namespace
{

int64_t NowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The task whose thread function runs on this thread.
thread_local const CDownloadTask* t_runningTask = nullptr;

bool ServiceStopping()
{
    CStopEvent* stop = ServicePauseStop();
    return stop != nullptr && stop->IsSet();
}

// Waits up to ms on the event, in slices so that the service stop ends it too. True when
// woken (the event or the service stop).
bool WaitWoken(CEvent& wake, uint32_t ms)
{
    constexpr uint32_t kSliceMs = 100;
    while (ms > 0) {
        const uint32_t slice = std::min(ms, kSliceMs);
        if (wake.WaitFor(slice) || ServiceStopping())
            return true;
        ms -= slice;
    }
    return wake.IsSet() || ServiceStopping();
}

uint32_t DoneBytesOf(const CBlockArray& statuses, CBlockArrayFile& file)
{
    uint64_t done = 0;
    for (uint32_t i = 0; i < statuses.GetCount(); ++i) {
        if (statuses.GetStatus(i) == kBlockDone)
            done += file.GetBlockSize(i);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
}

// Whether a package of exactly size bytes lies at path (in the folder open as folderFd) before
// the block file's open, which would make a missing one or give a short one its length.
bool PackageWhole(int folderFd, const std::string& path, uint32_t size)
{
    struct stat info {
    };
    return fstatat(folderFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == size;
}

// The bytes of the first blocks of a file of size bytes.
uint64_t WrittenBytes(uint32_t blocks, uint64_t size)
{
    return std::min<uint64_t>(uint64_t{blocks} * kTransferBlockSize, size);
}

// The most a download thread keeps of a reply's buffers between blocks: a block's reply is at
// most the transfer body's size.
constexpr size_t kKeptReplyBytes = 2 * kMaxTransferBody;

} // namespace

// ---- Helpers ----

void WrittenPackage::Grew(uint64_t written)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_seen.ended || written <= m_seen.written)
        return;
    m_seen.written = written;
    m_changed.notify_all();
}

void WrittenPackage::Ended(bool whole)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_seen.ended)
        return;
    m_seen.ended = true;
    m_seen.whole = whole;
    m_changed.notify_all();
}

void WrittenPackage::Abandon()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.abandoned = true;
    m_changed.notify_all();
}

WrittenPackage::Seen WrittenPackage::WaitBeyond(uint64_t have)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock,
                   [&] { return m_seen.written > have || m_seen.ended || m_seen.abandoned; });
    return m_seen;
}

namespace
{
std::atomic<uint64_t> g_packageMemoryHeld{0};
} // namespace

std::shared_ptr<std::vector<uint8_t>> Util_PackageMemory(uint32_t size)
{
    uint64_t held = g_packageMemoryHeld.load();
    do {
        if (size == 0 || held + size > kPackagesInMemoryBudget)
            return nullptr;
    } while (!g_packageMemoryHeld.compare_exchange_weak(held, held + size));
    try {
        return std::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(size),
                                                     [size](std::vector<uint8_t>* bytes) {
                                                         delete bytes;
                                                         g_packageMemoryHeld -= size;
                                                     });
    } catch (const std::bad_alloc&) {
        g_packageMemoryHeld -= size;
        return nullptr;
    }
}

uint64_t Util_PackageMemoryHeld()
{
    return g_packageMemoryHeld.load();
}

bool Util_IsSafeLocalPath(std::u16string_view path)
{
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string_view::npos)
        return false;
    if (path == u"/")
        return true;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find(u'/', start);
        const std::u16string_view part =
            path.substr(start, slash == std::u16string_view::npos ? slash : slash - start);
        if (part.empty() || part == u"." || part == u"..")
            return false;
        if (slash == std::u16string_view::npos)
            return true;
        start = slash + 1;
    }
}

int32_t MergeDownloadResult(int32_t current, int32_t task)
{
    if (task == current)
        return current;
    if (task == DOWNLOADTASK_RESULT_DELETE_COMPUTER || task == DOWNLOADTASK_RESULT_EXPIRED)
        current = task;
    if (current == DOWNLOADTASK_RESULT_FAILURE || task == DOWNLOADTASK_RESULT_FAILURE)
        return DOWNLOADTASK_RESULT_FAILURE;
    if (current == DOWNLOADTASK_RESULT_CANCELLED || task == DOWNLOADTASK_RESULT_CANCELLED)
        return DOWNLOADTASK_RESULT_CANCELLED;
    if (current == DOWNLOADTASK_RESULT_PAUSE || task == DOWNLOADTASK_RESULT_PAUSE)
        return DOWNLOADTASK_RESULT_PAUSE;
    return task;
}

void Util_PrepareBlockStatuses(CBlockArray& statuses)
{
    const uint32_t count = statuses.GetCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (statuses.GetStatus(i) == kBlockInProgress)
            statuses.SetBlockStatus(i, kBlockPending);
    }
    // The last block is always fetched again.
    if (count > 0)
        statuses.SetBlockStatus(count - 1, kBlockPending);
}

bool Util_BlockSyncedOnWrite(const CDownloadJob& job)
{
    return job.m_dwUpdateFlag == 1;
}

CHTTPRequestTarget DownloadTargetOf(const CDownloadJob& job)
{
    const std::string path =
        BuildManagerQueryPath(kTransferManagerPath, static_cast<int32_t>(job.m_dwSessionID));
    return CHTTPRequestTarget(job.m_strServerName, ToUtf16(path), job.m_strSessionSecret);
}

uint32_t Util_LanesToStart(uint32_t blocksLeft, uint32_t started, uint32_t idle)
{
    const uint32_t wanted =
        std::min(CDownloadTask::kMaxExtraLanes, blocksLeft / CDownloadTask::kBlocksPerLane);
    if (wanted <= started)
        return 0;
    const uint32_t base = std::min(CDownloadTask::kBaseLanes, wanted);
    const uint32_t ofBase = started < base ? base - started : 0;
    const uint32_t idleLeft = idle > ofBase ? idle - ofBase : 0;
    return ofBase + std::min(wanted - std::max(started, base), idleLeft);
}

namespace
{

uint32_t BlockProtocolId(const CDownloadJob& job)
{
    return job.m_dwUpdateFlag == 1 ? PROTOCOL_ID_DOWNLOADUPDATEFILE : PROTOCOL_ID_DOWNLOADBLOCK;
}

bool ExchangeStopped(const BlockExchange& x)
{
    return (x.stop != nullptr && x.stop->IsSet()) || ServiceStopping();
}

// The plain request of one block.
std::optional<CBinaryBlock> BlockRequest(const BlockExchange& x)
{
    COnlineStorageAccessProtocol protocol(x.environment);
    COTMOutputPayload payload;
    if (protocol.EncodePayload_OTMDownload(x.job, x.blockFile, x.blockIndex,
                                           BlockProtocolId(x.job), payload) != 1)
        return std::nullopt;
    return payload.Serialize();
}

// A block's reply and its decoded bytes go through buffers the thread keeps for its next
// block: each would otherwise be a fresh allocation of tens of KB, one per block.
thread_local std::vector<uint8_t> t_reply;
thread_local std::vector<uint8_t> t_decoded;
struct TrimKeptBuffers {
    ~TrimKeptBuffers()
    {
        // An oversized reply (the length is the server's word) is not kept.
        for (std::vector<uint8_t>* kept : {&t_reply, &t_decoded})
            if (kept->capacity() > kKeptReplyBytes)
                std::vector<uint8_t>().swap(*kept);
    }
};

// Takes the block out of its deciphered reply and writes it.
int32_t WriteBlockOfReply(const BlockExchange& x, std::vector<uint8_t>& reply)
{
    const uint32_t id = BlockProtocolId(x.job);
    COnlineStorageAccessProtocol protocol(x.environment);
    if (x.replyBytes != nullptr)
        *x.replyBytes = reply.size();
    // The reply is read as the UTF-8 it came in: the block's Base64 is most of it.
    const COTMInputPayload input(reply, COTMInputPayload::TextForm::Utf8);
    if (!input.IsWellFormed())
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    // The XML is parsed in the reply buffer itself: the block's Base64 is not copied.
    const std::string_view xml = input.Xml();
    const std::span<char> xmlBytes(reinterpret_cast<char*>(reply.data()) +
                                       (xml.data() - reinterpret_cast<const char*>(reply.data())),
                                   xml.size());
    XmlCursor cursor;
    int32_t blockResult = 0;
    std::string_view base64;
    if (protocol.DecodeDownloadBlockReply(xmlBytes, id, cursor, blockResult, base64) ==
        OTM_RESULT_UNREADABLE)
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    switch (blockResult) {
    case DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST:
        break;
    case DOWNLOAD_BLOCK_RESULT_EXPIRED:
    case DOWNLOAD_BLOCK_RESULT_DELETE_COMPUTER:
    case DOWNLOAD_BLOCK_RESULT_DELETE_OTHER_COMPUTER:
        return blockResult;
    default:
        // Any other answer is a failed attempt at this block: passing it over would leave a
        // hole in the file.
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    }

    const uint32_t expected = x.blockFile.GetBlockSize(static_cast<uint32_t>(x.blockIndex));
    std::vector<uint8_t>& decoded = t_decoded;
    const uint8_t* data = input.m_data.Data();
    size_t size = input.m_data.Size();
    if (input.m_data.Empty()) {
        Util_Base64DecodeToString(base64, decoded);
        data = decoded.data();
        size = decoded.size();
    }
    if (size == 0 || size != expected)
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    const auto index = static_cast<uint32_t>(x.blockIndex);
    if (!x.blockFile.WriteBlock(index, data, static_cast<uint32_t>(size),
                                Util_BlockSyncedOnWrite(x.job))) {
        if (x.noSpace != nullptr)
            *x.noSpace = errno == ENOSPC || errno == EDQUOT;
        return DOWNLOAD_BLOCK_RESULT_LOCAL_WRITE_ERROR;
    }
    return DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST;
}

// The block result of a reply that came (or not: the transport's result).
int32_t BlockOfReply(const BlockExchange& x, int32_t transport, std::vector<uint8_t>& reply)
{
    if (ExchangeStopped(x))
        return DOWNLOAD_BLOCK_RESULT_STOP;
    if (transport != NET_SUCCESS) {
        if (x.unreached != nullptr)
            *x.unreached = ServerUnreached(transport);
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    }
    return WriteBlockOfReply(x, reply);
}

} // namespace

int32_t Util_ExchangeBlock(const BlockExchange& x)
{
    const std::optional<CBinaryBlock> body = BlockRequest(x);
    if (!body)
        return DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    if (ExchangeStopped(x))
        return DOWNLOAD_BLOCK_RESULT_STOP;
    TrimKeptBuffers trim;
    std::vector<uint8_t>& reply = t_reply;
    return BlockOfReply(x, CNetTransport::MakeHTTPRequestWithTimeOut(
                               x.stop, reply, x.target, x.socket, x.timeOutMs, body->Data(),
                               body->Size(), 0, 0, x.job.m_strSourcePath, nullptr,
                               TransferDirection::Download),
                        reply);
}

bool Util_SendBlockRequest(const BlockExchange& x)
{
    const std::optional<CBinaryBlock> body = BlockRequest(x);
    if (!body || ExchangeStopped(x))
        return false;
    // Enciphered here, as the pipelined send takes its body; kept for the thread's next request.
    thread_local std::string t_cipher;
    t_cipher.clear();
    if (!Util_AppendEncryptedPayload(x.target.sessionSecret,
                                     std::span<const uint8_t>(body->Data(), body->Size()),
                                     t_cipher))
        return false;
    const std::span<const uint8_t> cipher(reinterpret_cast<const uint8_t*>(t_cipher.data()),
                                          t_cipher.size());
    return CNetTransport::SendEncipheredRequest(x.target, x.socket, x.timeOutMs, cipher,
                                                x.job.m_strSourcePath, nullptr,
                                                TransferDirection::Download) == NET_SUCCESS;
}

int32_t Util_ReceiveBlockReply(const BlockExchange& x)
{
    TrimKeptBuffers trim;
    std::vector<uint8_t>& reply = t_reply;
    return BlockOfReply(x, CNetTransport::ReadTransferReply(x.stop, reply, x.target, x.socket,
                                                            x.timeOutMs, x.job.m_strSourcePath,
                                                            nullptr, TransferDirection::Download),
                        reply);
}

// ---- Task ----

CDownloadTask::CDownloadTask(std::shared_ptr<DownloadRun> run, CDownloadAdmin* preparer)
    : m_run(std::move(run)), m_preparer(preparer)
{
}

CDownloadTask::~CDownloadTask()
{
    Stop();
    Join();
}

bool CDownloadTask::Start(int32_t firstBlock)
{
    if (firstBlock < 0 && (firstBlock != kPrepareFirst || m_preparer == nullptr))
        return false;
    if (m_run->runners == nullptr || m_bStarted.exchange(true))
        return false;
    m_nCurrentBlock = firstBlock;
    auto self = shared_from_this();
    if (m_run->runners->Run([self] { DownloadTaskThreadFunc(self); }))
        return true;
    m_bStarted = false;
    return false;
}

void CDownloadTask::Stop()
{
    m_bStop = true;
    m_socket.BreakOff();
    for (CTCPSocket& socket : m_laneSockets)
        socket.BreakOff();
    m_wake.Set();
}

bool CDownloadTask::ForceStop(uint32_t waitMs)
{
    Stop();
    return m_exited.WaitFor(waitMs);
}

void CDownloadTask::Join()
{
    if (!m_bStarted.load() || t_runningTask == this)
        return;
    while (!m_exited.WaitFor(60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Download task: still waiting for its thread to end");
    }
}

bool CDownloadTask::Stopping() const
{
    return m_bStop.load() || ServiceStopping();
}

void CDownloadTask::DownloadTaskThreadFunc(const std::shared_ptr<CDownloadTask>& task)
{
    t_runningTask = task.get();
    if (task->m_nCurrentBlock == kPrepareFirst) {
        // The admin waits for this thread before it goes, and reports a failed start itself.
        task->m_nCurrentBlock = task->m_preparer->PrepareOnTaskThread();
        if (task->m_nCurrentBlock < 0) {
            t_runningTask = nullptr;
            task->m_exited.Set();
            return;
        }
    }
    const int32_t result = task->Run();
    task->m_socket.Close();
    // Nothing of the lanes is left running when the task records or reports.
    task->EndLanes();
    // A download that stops short keeps what it wrote for its resume.
    if (result != DOWNLOADTASK_RESULT_SUCCESS)
        task->RecordWritten();
    DownloadRun& run = *task->m_run;
    CDownloadAdmin* admin = nullptr;
    {
        std::lock_guard<std::mutex> lock(run.lock);
        admin = run.admin;
        run.taskReporting = admin != nullptr;
    }
    TaskRunners::CurrentTaskEnding();
    if (admin != nullptr)
        admin->DownloadTaskDone(result, *task);
    t_runningTask = nullptr;
    task->m_exited.Set();
}

bool CDownloadTask::Backoff(TransferRetries& retries, bool unreached)
{
    const std::optional<uint32_t> pause = retries.Failed(unreached);
    if (!pause)
        return false;
    // A server that is away: the pause ends once it answers again.
    if (unreached)
        return !ServerWait::Shared().PauseBeforeRetry(*pause, [this](uint32_t ms) {
            return WaitWoken(m_wake, ms) || Stopping();
        }) && !Stopping();
    return !WaitWoken(m_wake, *pause) && !Stopping();
}

int32_t CDownloadTask::WrittenPrefix()
{
    const CBlockArray statuses = m_run->blockFile.GetStatuses();
    const uint32_t count = std::min(statuses.GetCount(), m_run->blockFile.GetBlockCount());
    uint32_t done = 0;
    while (done < count && statuses.GetStatus(done) == kBlockDone)
        ++done;
    return static_cast<int32_t>(done) - 1;
}

void CDownloadTask::RecordWritten()
{
    DownloadRun& run = *m_run;
    // With several lanes a later block may be written before an earlier one; a resume skips
    // every block up to the record, so the record never passes a gap.
    const int32_t index = WrittenPrefix();
    m_lastRecord = std::chrono::steady_clock::now();
    if (index <= m_nRecorded || !run.links.storeRestoreJobs)
        return;
    // The blocks reach the disk before the record that lets a resume skip them.
    if (!run.blockFile.SyncData())
        return;
    CDownloadJob copy;
    if (!run.WithJob([&](CDownloadJob& job) { copy = job; }))
        return;
    const uint32_t size = run.blockFile.GetBlockSize(static_cast<uint32_t>(index));
    if (run.links.storeRestoreJobs(size, copy.m_strRequestVersionValue, index, copy) == 0)
        return;
    m_nRecorded = index;
    run.WithJob([&](CDownloadJob& job) { job.m_nStoredBlockIndex = index; });
}

void CDownloadTask::RefreshAndCallBack()
{
    CDownloadJob copy;
    const int64_t start = m_run->startSeconds;
    const bool ours = m_run->WithJob([&](CDownloadJob& job) {
        const int64_t elapsed = NowSeconds() - start;
        job.m_dwElapsedSeconds = static_cast<uint32_t>(elapsed > 0 ? elapsed : 0);
        copy = job;
    });
    if (ours && copy.m_pDownloadCallBackFunc)
        copy.m_pDownloadCallBackFunc(copy);
}

int32_t CDownloadTask::FetchBlock(int32_t index, CTCPSocket& socket, bool* unreached, bool asked)
{
    const CDownloadJob& request = m_run->request;
    const CHTTPRequestTarget target = DownloadTargetOf(request);
    bool noSpace = false;
    size_t replyBytes = 0;
    const auto began = std::chrono::steady_clock::now();
    const BlockExchange exchange{request,
                                 target,
                                 m_run->blockFile,
                                 index,
                                 socket,
                                 &m_wake,
                                 m_run->settings.requestTimeOutMs,
                                 m_run->settings.protocolEnvironment,
                                 &noSpace,
                                 &replyBytes,
                                 unreached};
    const int32_t result = asked ? Util_ReceiveBlockReply(exchange) : Util_ExchangeBlock(exchange);
    BlockFetched(index, result, noSpace, replyBytes, began);
    return result;
}

bool CDownloadTask::SendBlock(int32_t index, CTCPSocket& socket)
{
    const CDownloadJob& request = m_run->request;
    const CHTTPRequestTarget target = DownloadTargetOf(request);
    return Util_SendBlockRequest({request, target, m_run->blockFile, index, socket, &m_wake,
                                  m_run->settings.requestTimeOutMs,
                                  m_run->settings.protocolEnvironment});
}

void CDownloadTask::BlockFetched(int32_t index, int32_t result, bool noSpace, size_t replyBytes,
                                 std::chrono::steady_clock::time_point began)
{
    if (noSpace && m_run->links.setNoEnoughSpace)
        m_run->links.setNoEnoughSpace();
    // The exchange paced itself at the file's rate; with n lanes running each takes an n-th.
    uint32_t piece = 0;
    uint32_t rate = 0;
    const uint64_t lanes = 1 + m_lanesRunning.load();
    if (result == DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST && lanes > 1 &&
        Util_GetDownloadRate(piece, rate, TransferDirection::Download) == 1 && rate != 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        const int64_t pause = ThrottlePauseMs(lanes * replyBytes, rate, elapsed.count());
        if (pause > 0)
            WaitWoken(m_wake, static_cast<uint32_t>(pause));
    }
    if (result != DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST)
        return;
    const auto block = static_cast<uint32_t>(index);
    const uint32_t size = m_run->blockFile.GetBlockSize(block);
    DownloadRun& run = *m_run;
    uint32_t prefix = 0;
    run.WithJob([&](CDownloadJob& job) {
        if (job.m_blockArray.GetStatus(block) != kBlockDone)
            job.m_dwDoneBytes += size;
        job.m_blockArray.SetBlockStatus(block, kBlockDone);
        if (run.written) {
            const uint32_t count = job.m_blockArray.GetCount();
            while (run.writtenBlocks < count &&
                   job.m_blockArray.GetStatus(run.writtenBlocks) == kBlockDone)
                ++run.writtenBlocks;
            prefix = run.writtenBlocks;
        }
    });
    if (run.written)
        run.written->Grew(WrittenBytes(prefix, run.request.m_dwFileSize));
}

int32_t CDownloadTask::Util_DownloadCurrentBlock(bool& unreached)
{
    unreached = false;
    const int32_t result = FetchBlock(m_nCurrentBlock, m_socket, &unreached);
    bool call = result == DOWNLOAD_BLOCK_RESULT_EXPIRED ||
                result == DOWNLOAD_BLOCK_RESULT_DELETE_COMPUTER ||
                result == DOWNLOAD_BLOCK_RESULT_DELETE_OTHER_COMPUTER;
    if (result == DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST) {
        // Progress goes to the owner now and then: each call costs its report and the progress
        // sums over every running download.
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastProgress >= std::chrono::milliseconds(m_run->links.progressCallMs)) {
            m_lastProgress = now;
            call = true;
        }
    }
    if (call)
        RefreshAndCallBack();
    return result;
}

int32_t CDownloadTask::NextBlock()
{
    for (;;) {
        // Read first: a lane that ended gave its block back before.
        const bool lanesEnded = m_laneEnded.IsSet();
        {
            std::lock_guard<std::mutex> lock(m_laneLock);
            if (!m_laneReturned.empty()) {
                const int32_t returned = m_laneReturned.back();
                m_laneReturned.pop_back();
                return returned;
            }
        }
        const int32_t next = m_run->blockFile.GetNextPendingBlock();
        if (next >= 0 || lanesEnded)
            return next;
        // A lane's last block may yet come back.
        if (!WaitLanesEnded())
            return -1;
    }
}

bool CDownloadTask::WaitLanesEnded()
{
    // A lane's exchange is bounded by the request time-out; a stop breaks it off at once.
    while (!m_laneEnded.WaitFor(100)) {
        if (Stopping()) {
            m_laneStop = true;
            for (CTCPSocket& socket : m_laneSockets)
                socket.BreakOff();
        }
    }
    return !Stopping();
}

bool CDownloadTask::FarFromServer()
{
    // The least round trip the kernel saw on the connection: tcp_info's tcpi_min_rtt, which the
    // C library's struct does not name (the kernel's only grows at its end); else the smoothed one.
    constexpr size_t kLeastRoundTripAt = 148;
    unsigned char info[256] = {};
    socklen_t length = sizeof info;
    if (getsockopt(m_socket.Handle(), IPPROTO_TCP, TCP_INFO, info, &length) != 0)
        return false;
    uint32_t roundTripUs = 0;
    if (length >= kLeastRoundTripAt + sizeof roundTripUs)
        std::memcpy(&roundTripUs, info + kLeastRoundTripAt, sizeof roundTripUs);
    if (roundTripUs == 0 && length >= offsetof(tcp_info, tcpi_rtt) + sizeof roundTripUs)
        std::memcpy(&roundTripUs, info + offsetof(tcp_info, tcpi_rtt), sizeof roundTripUs);
    return roundTripUs >= kPipelinedFromRoundTripMs * 1000;
}

void CDownloadTask::StartLanes(int32_t next)
{
    DownloadRun& run = *m_run;
    if (m_lanesStarted == kMaxExtraLanes || run.runners == nullptr || Stopping())
        return;
    const uint32_t left = run.blockFile.GetBlockCount() - static_cast<uint32_t>(next);
    if (left / kBlocksPerLane <= m_lanesStarted)
        return;
    // The lanes idle now: of the downloads that run at once, those that neither a running
    // download nor another file's lane holds. Taken at once, so two files never count the same
    // idle lane twice.
    std::atomic<uint32_t>& taken = *run.extraLanes;
    uint32_t held = taken.load();
    uint32_t lanes = 0;
    do {
        const uint32_t busy = RunningTransfers(TransferDirection::Download) + held;
        const uint32_t budget = run.settings.runningDownloads;
        lanes = Util_LanesToStart(left, m_lanesStarted, busy < budget ? budget - busy : 0);
    } while (lanes != 0 && !taken.compare_exchange_weak(held, held + lanes));
    if (lanes == 0)
        return;
    if (m_lanesStarted == 0)
        m_pipelined = FarFromServer();
    auto self = shared_from_this();
    if (m_pipelined) {
        // Far from the server the lanes' blocks all go on one connection, pipelined: see
        // kPipelinedFromRoundTripMs.
        m_lanesStarted += lanes;
        {
            std::lock_guard<std::mutex> lock(m_laneLock);
            if (m_lanesRunning.load() != 0) {
                m_pipeDepth += lanes; // the running lane takes them on
                return;
            }
            m_pipeDepth = lanes;
            m_lanesRunning = 1;
            m_laneEnded.Reset();
        }
        if (!run.runners->Run([self] { self->RunLane(0, true); }))
            LaneEnded();
        return;
    }
    for (uint32_t i = 0; i < lanes; ++i) {
        const size_t lane = m_lanesStarted++;
        {
            // With the lane that ends: its event is never left set while one runs.
            std::lock_guard<std::mutex> lock(m_laneLock);
            if (m_lanesRunning.fetch_add(1) == 0)
                m_laneEnded.Reset();
        }
        if (!run.runners->Run([self, lane] { self->RunLane(lane, false); }))
            LaneEnded();
    }
}

void CDownloadTask::LaneEnded()
{
    std::lock_guard<std::mutex> lock(m_laneLock);
    // A pipelined lane gives back every block it had room for.
    const uint32_t slots = m_pipelined ? std::exchange(m_pipeDepth, 0u) : 1u;
    m_run->extraLanes->fetch_sub(slots);
    if (m_lanesRunning.fetch_sub(1) == 1)
        m_laneEnded.Set();
}

void CDownloadTask::RunLane(size_t lane, bool pipelined)
{
    DownloadRun& run = *m_run;
    CTCPSocket& socket = m_laneSockets[lane];
    const CHTTPRequestTarget target = DownloadTargetOf(run.request);
    bool kept = run.connections != nullptr && run.connections->Take(target, socket);
    TransferRetries retries(run.settings);
    std::deque<int32_t> asked; // sent, their replies still to come, the oldest first
    bool drained = false;
    const auto room = [&] {
        if (!pipelined)
            return size_t{1};
        std::lock_guard<std::mutex> lock(m_laneLock);
        return size_t{m_pipeDepth};
    };
    while (!m_laneStop.load() && !Stopping()) {
        bool failed = false;
        bool unreached = false;
        while (asked.size() < room() && !m_laneStop.load() && !Stopping()) {
            const int32_t index = run.blockFile.GetNextPendingBlock();
            if (index < 0)
                break;
            asked.push_back(index);
            if (!socket.IsConnected() &&
                !CUploadTask::ConnectOnce(target, socket, run.settings.connectTimeOutMs, &m_wake)) {
                failed = unreached = true;
                break;
            }
            if (!SendBlock(index, socket)) {
                failed = true;
                break;
            }
        }
        if (!failed) {
            if (asked.empty()) {
                drained = true;
                break;
            }
            const int32_t result = FetchBlock(asked.front(), socket, nullptr, true);
            if (result == DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST) {
                asked.pop_front();
                kept = false;
                retries.Succeeded();
                continue;
            }
            if (result == DOWNLOAD_BLOCK_RESULT_STOP || Stopping())
                break;
            failed = true;
        }
        // The blocks whose replies are lost go back to the task, which fetches them again and
        // deals with whatever failed.
        socket.Close();
        {
            std::lock_guard<std::mutex> lock(m_laneLock);
            m_laneReturned.insert(m_laneReturned.end(), asked.begin(), asked.end());
        }
        asked.clear();
        // A kept connection the server closed meanwhile is replaced once, at once; a lane of
        // one block at a time ends at any other failure, a pipelined one goes on after a pause.
        if (kept) {
            kept = false;
            continue;
        }
        if (!pipelined || !Backoff(retries, unreached))
            break;
    }
    if (!asked.empty()) {
        std::lock_guard<std::mutex> lock(m_laneLock);
        m_laneReturned.insert(m_laneReturned.end(), asked.begin(), asked.end());
    }
    if (drained && !Stopping() && run.connections != nullptr && socket.IsConnected())
        run.connections->Give(target, socket);
    socket.Close();
    LaneEnded();
}

void CDownloadTask::EndLanes()
{
    m_laneStop = true;
    for (CTCPSocket& socket : m_laneSockets)
        socket.BreakOff();
    while (!m_laneEnded.WaitFor(60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Download task: still waiting for its lanes to end");
    }
}

int32_t CDownloadTask::Run()
{
    DownloadRun& run = *m_run;
    const CHTTPRequestTarget target = DownloadTargetOf(run.request);
    TransferRetries retries(run.settings);
    // A connection kept from an earlier file; one the server closed meanwhile fails its first
    // exchange, which then goes at once on a new connection.
    bool kept = run.connections != nullptr && run.connections->Take(target, m_socket);
    m_lastRecord = m_lastProgress = std::chrono::steady_clock::now();
    const auto recordEvery = std::chrono::milliseconds(run.links.resumeRecordMs);
    // Only a server that answers without the block is given up on: one that is away is waited
    // for until it is back or a stop comes.
    auto gaveUp = [&] {
        return static_cast<int32_t>(Stopping() ? DOWNLOADTASK_RESULT_PAUSE
                                               : DOWNLOADTASK_RESULT_EXCEED_MAXRETRIES);
    };
    for (;;) {
        if (Stopping())
            return DOWNLOADTASK_RESULT_PAUSE;
        if (!m_socket.IsConnected()) {
            if (!CUploadTask::ConnectOnce(target, m_socket, run.settings.connectTimeOutMs,
                                          &m_wake)) {
                if (Stopping() || !Backoff(retries, true))
                    return gaveUp();
                continue;
            }
        }
        bool unreached = false;
        switch (Util_DownloadCurrentBlock(unreached)) {
        case DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST: {
            retries.Succeeded();
            kept = false;
            const int32_t next = NextBlock();
            if (next < 0) {
                m_nCurrentBlock = -2;
                // Finished only when every block was written.
                const CBlockArray statuses = run.blockFile.GetStatuses();
                const bool whole = statuses.GetDoneCount() == statuses.GetCount() &&
                                   statuses.GetCount() == run.blockFile.GetBlockCount();
                // The connection serves the next file.
                if (whole && run.connections != nullptr && !Stopping())
                    run.connections->Give(target, m_socket);
                if (!whole && Stopping())
                    return DOWNLOADTASK_RESULT_PAUSE; // a lane's block was left unwritten
                return whole ? DOWNLOADTASK_RESULT_SUCCESS : DOWNLOADTASK_RESULT_FAILURE;
            }
            m_nCurrentBlock = next;
            StartLanes(next);
            if (std::chrono::steady_clock::now() - m_lastRecord >= recordEvery)
                RecordWritten();
            break;
        }
        case DOWNLOAD_BLOCK_RESULT_STOP:
            return DOWNLOADTASK_RESULT_PAUSE;
        case DOWNLOAD_BLOCK_RESULT_EXPIRED:
            return DOWNLOADTASK_RESULT_EXPIRED;
        case DOWNLOAD_BLOCK_RESULT_DELETE_COMPUTER:
            return DOWNLOADTASK_RESULT_DELETE_COMPUTER;
        case DOWNLOAD_BLOCK_RESULT_DELETE_OTHER_COMPUTER:
            return DOWNLOADTASK_RESULT_DELETE_OTHER_COMPUTER;
        case DOWNLOAD_BLOCK_RESULT_LOCAL_WRITE_ERROR:
            return DOWNLOADTASK_RESULT_LOCAL_DIRECTORY_ERROR;
        default:
            // The same block again, over a new connection, after a growing pause (at once when
            // a kept connection failed).
            m_socket.Close();
            if (kept) {
                kept = false;
                break;
            }
            if (!Backoff(retries, unreached))
                return gaveUp();
            break;
        }
    }
}

// ---- Admin ----

CDownloadAdmin::CDownloadAdmin(RestoreDownloadLinks links) : m_links(std::move(links)) {}

CDownloadAdmin::~CDownloadAdmin()
{
    m_bStop = true;
    m_stopEvent.Set();
    std::shared_ptr<CDownloadTask> task;
    bool givenUp = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        task = m_task;
        givenUp = m_bTaskGivenUp;
    }
    if (m_run) {
        std::lock_guard<std::mutex> lock(m_run->lock);
        m_run->admin = nullptr;
    }
    // A follower never waits on a download that is gone.
    if (m_run)
        m_run->EndWritten(false);
    if (task && !givenUp) {
        task->Stop();
        task->Join(); // it may be finishing its report to this admin
    }
}

void CDownloadAdmin::SetJobFlag(uint32_t CDownloadJob::*flag)
{
    std::lock_guard<std::mutex> lock(m_slot->jobLock);
    m_slot->job.*flag = 1;
}

bool CDownloadAdmin::Start(DownloadJobSlot& slot, CTransferEngine& engine)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != State::Idle)
            return false;
        m_slot = &slot;
        m_pEngine = &engine;
        m_state = State::Starting;
    }
    CDownloadJob job;
    {
        std::lock_guard<std::mutex> lock(slot.jobLock);
        job = slot.job;
    }
    auto run = std::make_shared<DownloadRun>(engine.Settings(), m_links, job,
                                             &engine.Connections(), &engine.DownloadRunners(),
                                             &engine.ExtraDownloadLanes());
    auto task = std::make_shared<CDownloadTask>(run, this);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A stop before the task exists is seen here; one after it stops the task.
        if (!m_bStop.load()) {
            m_run = run;
            m_task = task;
        }
    }
    if (m_task && task->Start(CDownloadTask::kPrepareFirst))
        return true;
    std::lock_guard<std::mutex> lock(m_lock);
    m_task.reset();
    m_state = State::Ended;
    m_stateChanged.notify_all();
    return false;
}

int32_t CDownloadAdmin::PrepareOnTaskThread()
{
    const int32_t first = Util_Prepare();
    if (first >= 0)
        return first;
    // The engine's start-failure rules choose the report; the job is not touched after it.
    TaskRunners::CurrentTaskEnding();
    m_pEngine->DownloadStartFailed(*this);
    std::lock_guard<std::mutex> lock(m_lock);
    m_state = State::Ended;
    m_stateChanged.notify_all();
    return -1;
}

bool CDownloadAdmin::WaitWhilePathQuestion()
{
    uint64_t waited = 0;
    while (m_links.pathPromptArmed && m_links.pathPromptArmed()) {
        if (waited >= m_links.pathAnswerWaitMs) {
            if (m_links.pathQuestionUnanswered)
                m_links.pathQuestionUnanswered();
            break;
        }
        if (m_bStop.load() || WaitWoken(m_stopEvent, m_links.pathWaitStepMs))
            return false;
        waited += m_links.pathWaitStepMs;
    }
    return !m_bStop.load();
}

int32_t CDownloadAdmin::Util_Prepare()
{
    if (m_bStop.load())
        return -1;
    CDownloadJob job;
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        job = m_slot->job;
    }
    if (!job.m_pDownloadCallBackFunc)
        return -1;
    const bool update = job.m_dwUpdateFlag == 1;

    // Every local path is checked before anything is created: the service writes as root. The
    // file goes where the restore's one translation of its server path puts it, reached from
    // the restore's root without following a link.
    RestorePaths paths;
    std::u16string tempFolder;
    std::string tempName;
    bool pathsSafe = true;
    if (!update) {
        const bool oneFolder = m_links.restoreInOneFolder && m_links.restoreInOneFolder();
        paths = Util_RestorePathsOf(job.m_strSourcePath, job.m_strTargetFolder, oneFolder,
                                    {job.m_strRestoreRoot});
        std::string below;
        pathsSafe = paths.Valid() && Util_IsSafeLocalPath(job.m_strTempPath) &&
                    Util_SplitFilePath(job.m_strTempPath, tempFolder, tempName) &&
                    Util_PathBelowRoot(paths.root, tempFolder, below);
    }

    // The owner's chance to refuse or record the start.
    if (job.m_pDownloadCallBackFunc(job) == 0)
        return -1;

    CBlockArray statuses;
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        m_slot->job.m_strWorkingPath = m_slot->job.m_strTempPath;
        Util_PrepareBlockStatuses(m_slot->job.m_blockArray);
        statuses = m_slot->job.m_blockArray;
    }

    if (!WaitWhilePathQuestion())
        return -1;
    if (!update && (Util_RestorePathTooLong(job.m_strTempPath) ||
                    (pathsSafe && Util_RestorePathTooLong(paths.target)))) {
        SetJobFlag(&CDownloadJob::m_dwPathTooLong);
        if (m_links.raisePathTooLong)
            m_links.raisePathTooLong();
        WaitWhilePathQuestion();
        return -1;
    }
    // A job with no block would never end.
    if (job.m_dwFileSize == 0)
        return -1;

    DownloadRun& run = *m_run;
    // Statuses of another length than the file would leave blocks unfetched.
    const uint64_t blocks =
        (uint64_t{job.m_dwFileSize} + kTransferBlockSize - 1) / kTransferBlockSize;
    if (statuses.GetCount() != blocks)
        statuses.RemoveAll();
    std::string openPath = ToUtf8(job.m_strTempPath);
    OwnedFd folder;
    if (!update && pathsSafe) {
        folder = OpenRestoreFolder(paths.root, job.m_dwCallerUid, tempFolder, true);
        // The open goes through the folder's descriptor: whatever a name on the way is swapped
        // for now, the file lands in the folder just reached.
        openPath = tempName;
    }
    // A small package is received into memory and never made on the disk: a file made, synced,
    // renamed and removed for each small file costs more than the file itself. A stop before it
    // is placed fetches it again; a package an earlier run left goes now, so nothing names it.
    // Anything but a regular file under the package's name is refused as the file's open
    // refuses it.
    std::shared_ptr<std::vector<uint8_t>> memory;
    if (!update && folder.Valid() && job.m_dwFileSize <= kPackageInMemoryMost) {
        struct stat left {
        };
        const bool found =
            fstatat(folder.Get(), openPath.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found || S_ISREG(left.st_mode))
            memory = Util_PackageMemory(job.m_dwFileSize);
        if (memory && found)
            unlinkat(folder.Get(), openPath.c_str(), 0);
    }
    // A record and given statuses name blocks on the disk only while the package is there at
    // its full length: one that is gone (placing takes a package away as it unpacks it), of
    // another length or received into memory holds none of them, so the file is fetched from
    // its first block, and the record says so before the package is made anew.
    int64_t stored = job.m_nStoredBlockIndex;
    if (pathsSafe && (update || folder.Valid()) &&
        (memory || !PackageWhole(update ? AT_FDCWD : folder.Get(), openPath, job.m_dwFileSize))) {
        statuses.RemoveAll();
        if (stored >= 0) {
            stored = -1;
            if (m_links.storeRestoreJobs)
                m_links.storeRestoreJobs(0, job.m_strRequestVersionValue, -1, job);
            std::lock_guard<std::mutex> lock(m_slot->jobLock);
            m_slot->job.m_nStoredBlockIndex = -1;
        }
    }
    bool opened = pathsSafe && (update || folder.Valid());
    if (opened && memory)
        opened = run.blockFile.OpenInMemory(std::move(memory));
    else if (opened)
        opened = run.blockFile.Open(job.m_dwFileSize, openPath,
                                    static_cast<int32_t>(job.m_dwResumeFlag), &statuses,
                                    update ? AT_FDCWD : folder.Get());
    if (!opened) {
        if (!update && job.m_strTargetFolder.empty() && m_links.setNoPermissionToWrite)
            m_links.setNoPermissionToWrite();
        SetJobFlag(&CDownloadJob::m_dwOpenFailure);
        return -1;
    }
    // The package as the follower reads it: through the same folder, without following a link.
    if (folder.Valid() && !run.blockFile.InMemory() && m_links.followPackage &&
        job.m_dwFileSize >= m_links.followFrom)
        m_followed = OwnedFd(
            openat(folder.Get(), openPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    folder.Reset();

    // The resume point: the stored block index, the last block always fetched again.
    CBlockArrayFile& file = run.blockFile;
    const int64_t count = file.GetBlockCount();
    if (stored < 0 || stored >= count) {
        file.SetCursor(0);
    } else {
        if (stored == count - 1)
            --stored;
        file.SetCursor(static_cast<int32_t>(stored + 1));
        for (int64_t i = 0; i <= stored; ++i)
            file.SetBlockDone(static_cast<uint32_t>(i));
    }
    const CBlockArray prepared = file.GetStatuses();
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        CDownloadJob& live = m_slot->job;
        live.m_blockArray = prepared;
        live.m_dwDoneBytes = DoneBytesOf(prepared, file);
        live.m_nStatus = DOWNLOAD_STATUS_RUNNING;
        live.m_dwFileSize = static_cast<uint32_t>(file.GetFileLength());
        live.m_dwElapsedSeconds = 0;
    }
    run.startSeconds = NowSeconds();
    if (m_followed.Valid())
        FollowPackage(prepared);

    const int32_t first = file.GetNextPendingBlock();
    std::lock_guard<std::mutex> lock(m_lock);
    // A stop during the preparation: no block is fetched.
    if (m_bStop.load() || first < 0) {
        run.EndWritten(false);
        file.Close();
        return -1;
    }
    {
        std::lock_guard<std::mutex> runLock(run.lock);
        run.slot = m_slot;
        run.admin = this;
    }
    m_state = State::Running;
    return first;
}

void CDownloadAdmin::FollowPackage(const CBlockArray& prepared)
{
    DownloadRun& run = *m_run;
    struct stat package {
    };
    // Anything but the regular file of the package's size is not followed.
    if (fstat(m_followed.Get(), &package) != 0 || !S_ISREG(package.st_mode) ||
        static_cast<uint64_t>(package.st_size) != run.request.m_dwFileSize) {
        m_followed.Reset();
        return;
    }
    uint32_t prefix = 0;
    while (prefix < prepared.GetCount() && prepared.GetStatus(prefix) == kBlockDone)
        ++prefix;
    auto written = std::make_shared<WrittenPackage>();
    written->Grew(WrittenBytes(prefix, run.request.m_dwFileSize));
    {
        std::lock_guard<std::mutex> lock(run.lock);
        run.written = written;
        run.writtenBlocks = prefix;
    }
    CDownloadJob job;
    {
        std::lock_guard<std::mutex> lock(m_slot->jobLock);
        job = m_slot->job;
    }
    m_links.followPackage(job, std::move(m_followed), written);
}

bool CDownloadAdmin::DownloadTaskDone(int32_t result, CDownloadTask& task)
{
    int32_t merged = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_task.get() != &task)
            return false;
        m_nResult = MergeDownloadResult(m_nResult, result);
        merged = m_nResult;
    }
    m_run->EndWritten(merged == DOWNLOADTASK_RESULT_SUCCESS);
    // A package received whole into memory goes to placing with the job's end.
    if (merged == DOWNLOADTASK_RESULT_SUCCESS && m_run->blockFile.InMemory()) {
        std::shared_ptr<const std::vector<uint8_t>> package = m_run->blockFile.TakeMemory();
        m_run->WithJob([&](CDownloadJob& job) { job.m_package = std::move(package); });
    }
    m_run->blockFile.Close();
    Report(merged);
    return true;
}

void CDownloadAdmin::Report(int32_t result)
{
    {
        std::lock_guard<std::mutex> lock(m_run->lock);
        if (m_run->slot == nullptr)
            return; // reported already
        m_run->slot = nullptr;
    }
    m_pEngine->DownloadAdminDone(*this, result, 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_state = State::Ended;
    m_stateChanged.notify_all();
}

int CDownloadAdmin::Stop(uint32_t waitMs)
{
    // The flag first: whatever checks it from now on stops, whatever started before is woken.
    m_bStop = true;
    m_stopEvent.Set();
    std::shared_ptr<CDownloadTask> task;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_slot == nullptr)
            return 0;
        task = m_task;
    }
    if (task)
        task->Stop();
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_stateChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                                    [this] { return m_state == State::Ended; }))
            return 1;
        // Still starting: Start ends on the flag, and the engine reports.
        if (m_state != State::Running || !task)
            return 1;
    }
    if (task->ForceStop(m_links.forceStopWaitMs)) {
        // The thread left, its report made.
        std::unique_lock<std::mutex> lock(m_lock);
        m_stateChanged.wait(lock, [this] { return m_state == State::Ended; });
        return 1;
    }
    bool reporting = false;
    {
        std::lock_guard<std::mutex> lock(m_run->lock);
        reporting = m_run->taskReporting;
        if (!reporting)
            m_run->admin = nullptr; // the task ends on its own, unheard
    }
    if (reporting) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stateChanged.wait(lock, [this] { return m_state == State::Ended; });
        return 1;
    }
    velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                 "Download task did not stop in time; the job is reported paused");
    int32_t merged = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bTaskGivenUp = true;
        if (m_nResult != DOWNLOADTASK_RESULT_FAILURE && m_nResult != DOWNLOADTASK_RESULT_CANCELLED)
            m_nResult = DOWNLOADTASK_RESULT_PAUSE;
        merged = m_nResult;
    }
    m_run->EndWritten(false);
    m_run->blockFile.Close();
    Report(merged);
    return 1;
}
