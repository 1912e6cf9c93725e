#include "server/upload_task.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "catalogue/block_array.h"
#include "foundation/sync.h"
#include "platform/event_log.h"
#include "platform/utf16.h"
#include "server/http_transport.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"
#include "server/server_wait.h"
#include "server/socket_pacer.h"
#include "server/task_runners.h"
#include "server/transfer_connections.h"
#include "server/payload_transform.h"
#include "server/transfer_results.h"
#include "server/upload_admin.h"
#include "server/upload_ahead.h"
#include "server/upload_window.h"

namespace
{

// The task whose run is on this thread.
thread_local const CUploadTask* t_runningTask = nullptr;

// What the thread does when the block loop ends, besides a task result.
constexpr int32_t kStartAgainFromBlockZero = 1000;
// The package's packing failed while its blocks went: what the server holds is dropped.
constexpr int32_t kPackageFailed = 1001;

// The service's stop ends a reply's read as a failure; no block goes after it.
bool ServiceStopping()
{
    const CStopEvent* stop = ServicePauseStop();
    return stop != nullptr && stop->IsSet();
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StoreBackupJobs(const TransferSettings& settings, const CUploadJob& job, int32_t index,
                     int32_t blockSize, const std::u16string& versionValue)
{
    if (settings.uploadLinks.storeBackupJobs)
        settings.uploadLinks.storeBackupJobs(job, index, blockSize, versionValue);
}

} // namespace

CUploadTask::CUploadTask() = default;

CUploadTask::~CUploadTask()
{
    RequestStop();
    Join();
}

bool CUploadTask::Start(CUploadAdmin* admin, CBlockArrayFile* blockFile, int32_t firstBlock)
{
    if (admin == nullptr || blockFile == nullptr || (firstBlock < 0 && firstBlock != kPrepareFirst))
        return false;
    TaskRunners* runners = admin->Runners();
    if (runners == nullptr || m_bStarted.exchange(true))
        return false;
    m_pAdmin = admin;
    m_pBlockFile = blockFile;
    m_nBlockIndex = firstBlock;
    auto exited = std::make_shared<CEvent>(CEvent::ResetMode::Manual, false);
    m_exited = exited;
    if (runners->Run([this, exited] {
            t_runningTask = this;
            UploadTaskThreadFunc(this);
            t_runningTask = nullptr;
            exited->Set();
        }))
        return true;
    m_bStarted = false;
    return false;
}

void CUploadTask::RequestStop()
{
    m_bStop = true;
    m_socket.BreakOff();
    m_wake.Set();
}

void CUploadTask::Join()
{
    if (!m_bStarted.load() || t_runningTask == this)
        return;
    // The run uses this task and its admin: nothing of them may go before it ends.
    while (!m_exited->WaitFor(60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Upload task: still waiting for its thread to end");
    }
}

void CUploadTask::UploadTaskThreadFunc(CUploadTask* task)
{
    CUploadAdmin* admin = task->m_pAdmin;
    if (task->m_nBlockIndex == kPrepareFirst) {
        const int32_t first = admin->PrepareOnTaskThread();
        if (first < 0)
            return; // reported: neither the task nor the admin may be touched now
        task->m_nBlockIndex = first;
    }
    const int32_t result = task->Run();
    task->m_socket.Close();
    if (result == kStartAgainFromBlockZero)
        admin->RestartAfterFileSizeError(*task);
    else if (result == kPackageFailed)
        admin->PackageFailed(*task);
    else
        admin->UploadTaskDone(*task, result);
}

CHTTPRequestTarget CUploadTask::TargetOf(const CUploadJob& job, const std::u16string& serverName)
{
    const std::string path =
        BuildManagerQueryPath(kTransferManagerPath, static_cast<int32_t>(job.m_dwSessionID));
    return CHTTPRequestTarget(serverName, velmo::platform::ToUtf16(path), job.m_strSessionSecret);
}

bool CUploadTask::ConnectOnce(const CHTTPRequestTarget& target, CTCPSocket& socket,
                              uint32_t timeOutMs, CEvent* stop)
{
    if (CNetTransport::HostConnectWithTimeOut(target, socket, stop, timeOutMs, 1) == 0)
        return true;
    ServerWait::Shared().Unreached();
    return false;
}

bool CUploadTask::Backoff(TransferRetries& retries, bool unreached)
{
    const TransferSettings& settings = m_pAdmin->Settings();
    // While the network is down nothing is spent: the task waits for it in steps.
    if (settings.networkConnected && !settings.networkConnected())
        return WaitForNetwork();
    const std::optional<uint32_t> pause = retries.Failed(unreached);
    if (!pause)
        return false;
    // A server that is away: the pause ends once it answers again.
    if (unreached)
        return !ServerWait::Shared().PauseBeforeRetry(*pause, [this](uint32_t ms) {
            return m_wake.WaitFor(ms) || m_bStop;
        }) && !m_bStop;
    return !m_wake.WaitFor(*pause) && !m_bStop;
}

bool CUploadTask::WaitForNetwork()
{
    const TransferSettings& settings = m_pAdmin->Settings();
    while (settings.networkConnected && !settings.networkConnected()) {
        if (m_wake.WaitFor(settings.taskNoNetworkWaitMs) || m_bStop)
            return false;
    }
    return !m_bStop;
}

int32_t CUploadTask::Run()
{
    UploadJobSlot* slot = m_pAdmin->GetSlot();
    if (slot == nullptr)
        return UPLOADTASK_RESULT_FAILURE;
    const TransferSettings& settings = m_pAdmin->Settings();
    const CHTTPRequestTarget target = TargetOf(slot->job, slot->job.m_strServerName);
    // The admin took the first block from the block file already; the rest come in its order.
    const int32_t first = m_nBlockIndex;
    std::shared_ptr<PackageGrowth> growth;
    {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        growth = slot->job.m_packageGrowth;
    }
    // A secret that keys nothing makes every exchange fail as before; its bodies are made all
    // the same.
    m_ahead = std::make_unique<UploadAhead>(
        PayloadKeyOf(target.sessionSecret).value_or(std::array<uint8_t, 16>{}),
        [this, slot, &settings, growth](int32_t index, std::vector<uint8_t>& body) {
            // A package still being written: its block is read once it is there.
            if (growth &&
                !growth->WaitFor(uint64_t{static_cast<uint32_t>(index) + 1} * 40960u,
                                 [this] { return m_bStop.load(); }))
                return false;
            COnlineStorageAccessProtocol protocol(settings.protocolEnvironment);
            COTMOutputPayload payload;
            return protocol.EncodePayload_OTM(slot->job, *m_pBlockFile, index,
                                              PROTOCOL_ID_UPLOADBLOCK, payload) == 1 &&
                   payload.SerializeInto(body);
        },
        [this, first, firstTaken = false]() mutable {
            if (!firstTaken) {
                firstTaken = true;
                return first;
            }
            return m_pBlockFile->GetNextPendingBlock();
        });
    UploadWindow window(AcknowledgedPrefix());
    TransferRetries retries(settings);
    auto gaveUp = [this] {
        return m_bStop ? UPLOADTASK_RESULT_CANCELLED : UPLOADTASK_RESULT_EXCEED_MAXRETRIES;
    };
    // What ended the current connection's sends: a send that failed, a reply that failed (the
    // connection is gone), or a block the server refused (the replies on their way are read
    // first, then the connection is closed).
    bool sendFailed = false;
    bool refused = false;
    // A reply came over the current connection.
    bool heard = false;
    for (;;) {
        if (m_bStop)
            return UPLOADTASK_RESULT_CANCELLED;
        if (!m_socket.IsConnected()) {
            if (!WaitForNetwork())
                return UPLOADTASK_RESULT_CANCELLED;
            TransferConnections* kept = m_bFreshConnection ? nullptr : m_pAdmin->Connections();
            m_bFreshConnection = false;
            m_bKeptConnection = kept != nullptr && kept->Take(target, m_socket);
            if (!m_bKeptConnection &&
                !ConnectOnce(target, m_socket, settings.connectTimeOutMs, &m_wake)) {
                if (m_bStop || !Backoff(retries, true))
                    return gaveUp();
                continue;
            }
            sendFailed = refused = heard = false;
        }
        // Requests ahead of their replies, up to the window's depth; blocks that go again first.
        while (window.HasRoom() && !sendFailed && !refused) {
            int32_t index = -1;
            const std::vector<uint8_t>* body = nullptr;
            if (window.HasAgain()) {
                index = window.TakeAgain();
                body = m_ahead->Again(index);
            } else {
                body = m_ahead->Take(index);
                if (index < 0)
                    break; // none left to send
            }
            if (body == nullptr) {
                // The package cannot be read, or its packing ended without it.
                if (m_bStop)
                    return UPLOADTASK_RESULT_CANCELLED;
                if (growth && growth->Current() == PackageGrowth::State::Stopped)
                    return UPLOADTASK_RESULT_CANCELLED;
                if (growth && growth->Current() == PackageGrowth::State::Failed)
                    return kPackageFailed;
                return UPLOADTASK_RESULT_FAILURE;
            }
            const int32_t sent = Util_SendBlock(target, *body);
            if (sent == UPLOAD_BLOCK_RESULT_STOP)
                return UPLOADTASK_RESULT_CANCELLED;
            if (sent != UPLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST) {
                // What was sent before it may still be answered.
                window.NotSent(index);
                sendFailed = true;
                break;
            }
            window.Sent(index);
        }
        if (window.OnTheWay() == 0) {
            if (!sendFailed && !refused)
                return UPLOADTASK_RESULT_SUCCESS; // the admin checks the last block was seen
            m_socket.Close();
            if (!AfterFailedConnection(retries, sendFailed, heard))
                return gaveUp();
            continue;
        }
        // The next bodies are made while the server has these.
        if (!m_bStop)
            m_ahead->WorkAhead();
        const int32_t index = window.Oldest();
        switch (const int32_t result = Util_ReadBlockResult(target, index)) {
        case UPLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST:
            heard = true;
            if (window.Acknowledged())
                RecordProgress(window.Prefix());
            retries.Succeeded();
            m_bKeptConnection = false;
            break;
        case UPLOAD_BLOCK_RESULT_SUCCESS_LAST: {
            // Taken on any block: the server holds the file whole, whatever else is on its way.
            if (window.Acknowledged())
                RecordProgress(window.Prefix());
            // A connection with replies still to come cannot serve the next file.
            if (TransferConnections* kept = m_pAdmin->Connections();
                kept != nullptr && window.OnTheWay() == 0 && !sendFailed)
                kept->Give(target, m_socket);
            m_socket.Close();
            std::lock_guard<std::mutex> lock(m_pAdmin->m_lock);
            m_pAdmin->m_bLastBlockDone = true;
            return UPLOADTASK_RESULT_SUCCESS;
        }
        case UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN:
        case UPLOAD_BLOCK_RESULT_COMPARE_CRC32_ERROR:
            if (result == UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN && m_bTransportFailed) {
                // The connection is gone and with it every reply still to come.
                window.Lost();
                m_socket.Close();
                if (!AfterFailedConnection(retries, true, heard))
                    return gaveUp();
                break;
            }
            // Refused: it goes again over a new connection once the replies on their way are
            // read, as do those of them the server refuses too.
            heard = true;
            window.Refused();
            refused = true;
            break;
        case UPLOAD_BLOCK_RESULT_DISCONNECT:
            m_socket.Close();
            return UPLOADTASK_RESULT_SERVER_CONNECT_ERROR;
        case UPLOAD_BLOCK_RESULT_STOP:
            return UPLOADTASK_RESULT_CANCELLED;
        case UPLOAD_BLOCK_RESULT_FAILURE_DELETEMACHINE:
            m_socket.Close();
            return RESULT_TRANSFER_DELETECOMPUTER;
        case UPLOAD_BLOCK_RESULT_FILESIZEERROR:
            m_socket.Close();
            return kStartAgainFromBlockZero;
        case UPLOAD_BLOCK_RESULT_EXPIRED:
            m_socket.Close();
            return UPLOADTASK_RESULT_EXPIRED;
        case UPLOAD_BLOCK_RESULT_TIMESTAMP_EXPIRED:
            m_socket.Close();
            return UPLOADTASK_RESULT_TIMESTAMP_EXPIRED;
        case UPLOAD_BLOCK_RESULT_FAILURE_NOSPACE:
        case UPLOAD_BLOCK_RESULT_FAILURE_OUT_OF_STORAGE:
            return UPLOADTASK_RESULT_OUT_OF_STORAGE;
        case UPLOAD_BLOCK_RESULT_FAILURE_SERVER_API_ERROR:
            return UPLOADTASK_RESULT_SERVER_API_ERROR;
        default:
            // An expired session (22), an unreadable package and any other answer.
            (void)result;
            return UPLOADTASK_RESULT_FAILURE;
        }
    }
}

bool CUploadTask::AfterFailedConnection(TransferRetries& retries, bool transportFailed, bool heard)
{
    if (m_bStop)
        return false;
    if (transportFailed && (m_bKeptConnection || heard)) {
        // A kept connection the server dropped meanwhile, or one it closed after answering
        // some requests (as a server does after so many on one connection): once more at
        // once, over a new one. A server that fails the first reply again is waited for.
        m_bKeptConnection = false;
        m_bFreshConnection = true;
        return true;
    }
    m_bKeptConnection = false;
    // A server that is away is waited for; one that answers without taking the block is
    // given up on in the end.
    return Backoff(retries, transportFailed && ServerUnreached(m_nTransportResult));
}

int32_t CUploadTask::AcknowledgedPrefix()
{
    const CBlockArray statuses = m_pBlockFile->GetStatuses();
    const uint32_t count = std::min(statuses.GetCount(), m_pBlockFile->GetBlockCount());
    uint32_t done = 0;
    while (done < count && statuses.GetStatus(done) == kBlockDone)
        ++done;
    return static_cast<int32_t>(done) - 1;
}

void CUploadTask::RecordProgress(int32_t blockIndex)
{
    const CUploadJob& job = m_pAdmin->GetSlot()->job;
    StoreBackupJobs(
        m_pAdmin->Settings(), job, blockIndex,
        static_cast<int32_t>(m_pBlockFile->GetBlockSize(static_cast<uint32_t>(blockIndex))),
        job.m_strVersionValue);
}

void CUploadTask::UpdateElapsed()
{
    UploadJobSlot& slot = *m_pAdmin->GetSlot();
    const int64_t seconds = static_cast<int64_t>(std::time(nullptr)) - m_pAdmin->StartSeconds();
    const int64_t ms = SteadyMs() - m_pAdmin->StartTickMs();
    std::lock_guard<std::mutex> lock(slot.jobLock);
    slot.job.m_dwElapsedSeconds = static_cast<uint32_t>(seconds > 0 ? seconds : 0);
    slot.job.m_dwElapsedMilliseconds = static_cast<uint32_t>(ms > 0 ? ms : 0);
}

int32_t CUploadTask::Util_SendBlock(const CHTTPRequestTarget& target,
                                    const std::vector<uint8_t>& body)
{
    if (m_bStop)
        return UPLOAD_BLOCK_RESULT_STOP;
    const int32_t sent = CNetTransport::SendEncipheredRequest(
        target, m_socket, m_pAdmin->Settings().requestTimeOutMs, body,
        m_pAdmin->GetSlot()->job.m_strFilePath, m_pAdmin, TransferDirection::Upload);
    m_nTransportResult = sent;
    m_bTransportFailed = sent != NET_SUCCESS;
    if (sent == NET_ERROR_SERVICE_STOP || m_bStop || ServiceStopping())
        return UPLOAD_BLOCK_RESULT_STOP;
    return sent == NET_SUCCESS ? UPLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST
                               : UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
}

int32_t CUploadTask::Util_ReadBlockResult(const CHTTPRequestTarget& target, int32_t blockIndex)
{
    UploadJobSlot& slot = *m_pAdmin->GetSlot();
    CUploadJob& job = slot.job;
    const TransferSettings& settings = m_pAdmin->Settings();
    if (m_bStop)
        return UPLOAD_BLOCK_RESULT_STOP;

    // The wake event is the stop's too.
    const int32_t read =
        CNetTransport::ReadTransferReply(&m_wake, m_reply, target, m_socket,
                                         settings.requestTimeOutMs, job.m_strFilePath, m_pAdmin,
                                         TransferDirection::Upload);
    m_nTransportResult = read;
    m_bTransportFailed = read != NET_SUCCESS;
    if (read == NET_ERROR_SERVICE_STOP || (read != NET_SUCCESS && ServiceStopping()))
        return UPLOAD_BLOCK_RESULT_STOP;
    if (read != NET_SUCCESS) {
        UpdateElapsed();
        return UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    }
    if (m_bStop)
        return UPLOAD_BLOCK_RESULT_STOP;
    const COTMInputPayload input(m_reply);
    if (m_bStop)
        return UPLOAD_BLOCK_RESULT_STOP;

    COnlineStorageAccessProtocol protocol(settings.protocolEnvironment);
    TransferReplyOutputs outputs;
    const int decoded =
        protocol.DecodePayload_OTM(input.m_strText, PROTOCOL_ID_UPLOADBLOCK, outputs);
    const int32_t blockResult = outputs.value;
    if (blockResult == UPLOAD_BLOCK_RESULT_FILESIZEERROR ||
        blockResult == UPLOAD_BLOCK_RESULT_COMPARE_CRC32_ERROR ||
        blockResult == UPLOAD_BLOCK_RESULT_EXPIRED ||
        blockResult == UPLOAD_BLOCK_RESULT_TIMESTAMP_EXPIRED)
        return blockResult;
    if (decoded == OTM_RESULT_UNREADABLE) {
        UpdateElapsed();
        return blockResult == UPLOAD_BLOCK_RESULT_FAILURE_NOSPACE
                   ? UPLOAD_BLOCK_RESULT_FAILURE_NOSPACE
                   : UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN;
    }
    if (blockResult == UPLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST ||
        blockResult == UPLOAD_BLOCK_RESULT_SUCCESS_LAST) {
        const auto index = static_cast<uint32_t>(blockIndex);
        m_pBlockFile->SetBlockDone(index);
        {
            std::lock_guard<std::mutex> lock(slot.jobLock);
            if (job.m_blockArray.GetStatus(index) != kBlockDone)
                job.m_dwDoneBytes += m_pBlockFile->GetBlockSize(index);
            job.m_blockArray.SetBlockStatus(index, kBlockDone);
            if (blockResult == UPLOAD_BLOCK_RESULT_SUCCESS_LAST) {
                job.m_strLastBlockReply = outputs.text;
                job.m_strProfile = outputs.text;
                job.m_strVersionValue = outputs.versionValue;
            }
        }
        if (job.m_pUploadCallBackFunc)
            job.m_pUploadCallBackFunc(job);
    }
    UpdateElapsed();
    return blockResult;
}

// One request over a kept connection or a new one, with the admin as the stop source; a good
// connection is kept for the next exchange.
int32_t CUploadTask::OneShotExchange(CUploadAdmin& admin, const CUploadJob& job, CTCPSocket& socket,
                                     const CBinaryBlock& body, std::vector<uint8_t>& reply)
{
    const TransferSettings& settings = admin.Settings();
    const CHTTPRequestTarget target = TargetOf(job, job.m_strServerName);
    TransferConnections* kept = admin.Connections();
    const int32_t sent = ExchangeOnKeptConnection(
        kept, target, socket,
        [&] { return ConnectOnce(target, socket, settings.connectTimeOutMs, &admin.m_stopEvent); },
        [&] {
            return CNetTransport::MakeHTTPRequestWithTimeOut(
                &admin.m_stopEvent, reply, target, socket, settings.requestTimeOutMs,
                body.Data(), body.Size(), 0, 0, job.m_strFilePath, &admin,
                TransferDirection::Upload);
        },
        [&] { return admin.GetStopFlag(); });
    if (sent == NET_SUCCESS && kept != nullptr)
        kept->Give(target, socket);
    socket.Close();
    return sent;
}

uint32_t CUploadTask::Util_CreateUploadJob(CUploadAdmin& admin, UploadJobSlot& slot,
                                           CTCPSocket& socket, CBlockArrayFile& blockFile,
                                           CreateFailure& failure)
{
    failure = CreateFailure::Other;
    const TransferSettings& settings = admin.Settings();
    CUploadJob& job = slot.job;
    if (admin.GetStopFlag())
        return 0;
    COnlineStorageAccessProtocol protocol(settings.protocolEnvironment);
    COTMOutputPayload payload;
    if (protocol.EncodePayload_OTM(job, blockFile, -1, PROTOCOL_ID_CREATEUPLOAD, payload) != 1 ||
        admin.GetStopFlag())
        return 0;
    const std::optional<CBinaryBlock> body = payload.Serialize();
    if (!body)
        return 0;
    // Recorded before sending, so a run stopped now knows the file was started.
    StoreBackupJobs(settings, job, -1, 0, u"-1");

    std::vector<uint8_t> reply;
    const int32_t sent = OneShotExchange(admin, job, socket, *body, reply);
    if (sent != NET_SUCCESS) {
        if (ServerUnreached(sent))
            failure = CreateFailure::Unreached;
        return 0;
    }
    const COTMInputPayload input(reply);
    TransferReplyOutputs outputs;
    const int action =
        protocol.DecodePayload_OTM(input.m_strText, PROTOCOL_ID_CREATEUPLOAD, outputs);
    auto refuse = [&](uint32_t errorCode) {
        failure = CreateFailure::Refused;
        if (errorCode != 0) {
            std::lock_guard<std::mutex> lock(slot.jobLock);
            job.m_dwErrorCode = errorCode;
        }
        return 0u;
    };
    switch (action) {
    case OTM_RESULT_UNREADABLE:
        return 0;
    case OTM_RESULT_NO_SPACE:
        return refuse(kUploadErrorNoSpace);
    case OTM_RESULT_EXPIRED:
        return refuse(kUploadErrorComputerExpired);
    case OTM_RESULT_COMPUTER_DELETED:
        return refuse(kUploadErrorComputerDeleted);
    case OTM_RESULT_TIMESTAMP_EXPIRED:
        return refuse(kUploadErrorTimestampExpired);
    case OTM_RESULT_SESSION_EXPIRED:
        // Asking again under the same session cannot succeed.
        return refuse(0);
    default:
        break;
    }
    const auto clientUploadId = static_cast<uint32_t>(outputs.value);
    if (clientUploadId == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(slot.jobLock);
        job.m_dwClientUploadID = clientUploadId;
        job.m_strVersionValue = outputs.versionValue;
    }
    StoreBackupJobs(settings, job, -1, 0, outputs.versionValue);
    failure = CreateFailure::None;
    return clientUploadId;
}

int CUploadTask::Util_ReleaseTheFileInfoFromServer(CUploadAdmin& admin, UploadJobSlot& slot,
                                                   CTCPSocket& socket, CBlockArrayFile& blockFile)
{
    const TransferSettings& settings = admin.Settings();
    CUploadJob& job = slot.job;
    if (admin.GetStopFlag())
        return kReleaseStopped;
    COnlineStorageAccessProtocol protocol(settings.protocolEnvironment);
    COTMOutputPayload payload;
    if (protocol.EncodePayload_OTM(job, blockFile, -1, PROTOCOL_ID_DELETEFILE, payload) != 1)
        return kReleaseNotMade;
    const std::optional<CBinaryBlock> body = payload.Serialize();
    if (!body)
        return kReleaseNotMade;
    std::vector<uint8_t> reply;
    const int32_t sent = OneShotExchange(admin, job, socket, *body, reply);
    if (sent == NET_ERROR_CONNECT_FAILURE && admin.GetStopFlag())
        return kReleaseStopped;
    if (sent == NET_ERROR_SERVICE_STOP)
        return kReleaseStopped;
    if (sent != NET_SUCCESS)
        return ServerUnreached(sent) ? kReleaseUnreached : kReleaseNotMade;
    return kReleased;
}
