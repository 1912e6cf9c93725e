#include "server/network_manager.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "foundation/sync.h"
#include "foundation/thread_lib.h"
#include "platform/utf16.h"
#include "server/http_request_target.h"
#include "server/http_transport.h"
#include "server/login_manager.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"
#include "server/server_wait.h"
#include "server/socket_pacer.h"
#include "server/socket_tcp.h"

namespace
{

constexpr std::uint32_t kRetryStopCheckMs = 50;

// Argument layout of each message: where the callback stands among the arguments after the
// message number; the callback argument and the time-out follow it.
struct MessageShape {
    std::uint32_t message;
    std::size_t callbackAt;
    const char16_t* name;
};

constexpr MessageShape kShapes[] = {
    {MESSAGE_CREATEBUS, 2, u"COnlineNetworkManager::MESSAGE_CREATEBUS"},
    {MESSAGE_RENAMEBUS, 2, u"COnlineNetworkManager::MESSAGE_RENAMEBUS"},
    {MESSAGE_REQBUSTIMESTAMP, 4, u"COnlineNetworkManager::MESSAGE_REQBUSTIMESTAMP"},
    {MESSAGE_REQFILEVERSION, 4, u"COnlineNetworkManager::MESSAGE_REQFILEVERSION"},
    {MESSAGE_UPLOADUNCHANGEDLIST, 2, u"COnlineNetworkManager::MESSAGE_UPLOADUNCHANGEDLIST"},
    {MESSAGE_UPLOADFOLDERLIST, 2, u"COnlineNetworkManager::MESSAGE_UPLOADFOLDERLIST"},
    {MESSAGE_REQMACHINELIST, 0, u"COnlineNetworkManager::MESSAGE_REQMACHINELIST"},
    {MESSAGE_REQTIMESTAMP, 3, u"COnlineNetworkManager::MESSAGE_REQTIMESTAMP"},
    {MESSAGE_REQFOLDERLIST, 3, u"COnlineNetworkManager::MESSAGE_REQFOLDERLIST"},
    {MESSAGE_REQFILELIST, 3, u"COnlineNetworkManager::MESSAGE_REQFILELIST"},
    {MESSAGE_FILEVERSIONS, 5, u"COnlineNetworkManager::MESSAGE_FILEVERSIONS"},
    {MESSAGE_REQONEPAGEFILELIST, 5, u"COnlineNetworkManager::MESSAGE_REQONEPAGEFILELIST"},
    {MESSAGE_REQSIGNATUREOFFILE, 2, u"COnlineNetworkManager::MESSAGE_REQSIGNATUREOFFILE"},
};

const MessageShape* ShapeOf(std::uint32_t message)
{
    for (const MessageShape& shape : kShapes) {
        if (shape.message == message)
            return &shape;
    }
    return nullptr;
}

// Typed reads of the normalized arguments; false when an argument is missing or of another
// kind, which refuses the message.
class Arguments
{
  public:
    explicit Arguments(const ServiceRequest& request) : m_request(request) {}

    // The shared document itself, without a copy, into the payload; false (the message
    // refused) when absent or not sendable.
    bool Document(std::size_t i, CBlockPayload& payload)
    {
        if (const auto* source = m_request.Arg<UnchangedListStream>(i))
            return m_ok = payload.SetSource(*source) && m_ok;
        const auto* document = m_request.Arg<UnchangedListDocument>(i);
        return m_ok = document != nullptr && payload.SetText(*document) && m_ok;
    }
    bool Text(std::size_t i, std::u16string& out)
    {
        const auto* text = m_request.Arg<std::u16string>(i);
        if (text == nullptr)
            return m_ok = false;
        out = *text;
        return true;
    }
    bool Int32(std::size_t i, std::int32_t& out)
    {
        const auto* number = m_request.Arg<std::int64_t>(i);
        if (number == nullptr || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max())
            return m_ok = false;
        out = static_cast<std::int32_t>(*number);
        return true;
    }
    bool UInt32(std::size_t i, std::uint32_t& out)
    {
        const auto* number = m_request.Arg<std::int64_t>(i);
        if (number == nullptr || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max())
            return m_ok = false;
        out = static_cast<std::uint32_t>(*number);
        return true;
    }
    // A u64 travels as the int64_t of the same bits.
    bool Time(std::size_t i, std::uint64_t& out)
    {
        const auto* number = m_request.Arg<std::int64_t>(i);
        if (number == nullptr)
            return m_ok = false;
        out = static_cast<std::uint64_t>(*number);
        return true;
    }
    bool Folders(std::size_t i, std::vector<CFolderItem>& out)
    {
        const auto* folders = m_request.Arg<std::vector<CFolderItem>>(i);
        if (folders == nullptr)
            return m_ok = false;
        out = *folders;
        return true;
    }
    // The callback, its argument and the time-out (-1 when none was given).
    void Tail(std::size_t at, CONMRequest& record)
    {
        UInt32(at + 1, record.m_callbackArgument);
        if (m_request.Arg<std::int64_t>(at + 2) != nullptr)
            Int32(at + 2, record.m_timeout);
    }
    bool Ok() const { return m_ok; }

  private:
    const ServiceRequest& m_request;
    bool m_ok = true;
};

// Fills the record from the message's arguments; false when they do not fit the message.
bool FillRecord(std::uint32_t message, const ServiceRequest& request, CONMRequest& record)
{
    Arguments args(request);
    const std::size_t at = COnlineNetworkManager::CallbackPosition(message);
    switch (message) {
    case MESSAGE_CREATEBUS:
    case MESSAGE_RENAMEBUS:
        args.Text(0, record.m_strBackupSetGuid);
        args.Text(1, record.m_strBackupSetName);
        break;
    case MESSAGE_REQBUSTIMESTAMP:
        args.Text(0, record.m_strBackupSetGuid);
        args.Text(1, record.m_strBackupSetName);
        args.Int32(2, record.m_pageNumber);
        args.Int32(3, record.m_rowsPerPage);
        break;
    case MESSAGE_REQFILEVERSION:
        args.Text(0, record.m_strBackupSetGuid);
        args.Text(1, record.m_strFilePath);
        args.Int32(2, record.m_pageNumber);
        args.Int32(3, record.m_rowsPerPage);
        break;
    case MESSAGE_UPLOADUNCHANGEDLIST: {
        std::uint32_t backupTime = 0;
        // Shared with the request: a list of many files is not copied again.
        args.Document(0, record.m_blockPayload);
        args.UInt32(1, backupTime);
        record.m_time = backupTime; // the low half; the high half is 0
        break;
    }
    case MESSAGE_UPLOADFOLDERLIST:
        args.Time(0, record.m_time);
        args.Folders(1, record.m_folderArray);
        break;
    case MESSAGE_REQMACHINELIST:
        break;
    case MESSAGE_REQTIMESTAMP:
    case MESSAGE_REQFOLDERLIST:
    case MESSAGE_REQFILELIST:
        args.Text(0, record.m_strMachineGuid);
        args.Text(1, record.m_strBackupSetGuid);
        args.Time(2, record.m_time);
        break;
    case MESSAGE_FILEVERSIONS:
        args.Text(0, record.m_strMachineGuid);
        args.Text(1, record.m_strBackupSetGuid);
        args.Text(2, record.m_strFilePath);
        args.Int32(3, record.m_pageNumber);
        args.Int32(4, record.m_rowsPerPage);
        break;
    case MESSAGE_REQONEPAGEFILELIST:
        args.Text(0, record.m_strMachineGuid);
        args.Text(1, record.m_strBackupSetGuid);
        args.Time(2, record.m_time);
        args.Int32(3, record.m_pageNumber);
        args.Int32(4, record.m_rowsPerPage);
        break;
    case MESSAGE_REQSIGNATUREOFFILE:
        args.Text(0, record.m_strMachineGuid);
        args.Text(1, record.m_strFilePath);
        break;
    default:
        return false;
    }
    args.Tail(at, record);
    return args.Ok();
}

void AnswerRequester(std::uint32_t requester, std::uint32_t frontDesk, std::int32_t value)
{
    ThreadMessage answer;
    answer.m_nValue = value;
    ThreadLib::ReplyFor(&answer, requester, frontDesk);
}

} // namespace

// ---- NetworkCallbackOnce ----

bool NetworkCallbackOnce::Report(CONAccessResults& results)
{
    if (m_reported.exchange(true))
        return false;
    if (m_callback)
        m_callback(&results);
    return true;
}

bool NetworkCallbackOnce::Refuse(std::uint32_t handle)
{
    if (m_reported.load())
        return false;
    CONAccessResults results;
    results.m_requestHandle = handle;
    results.m_callbackArgument = m_argument;
    results.m_resultCode = RESULT_FAILURE;
    results.m_unreached = true; // the message never ran: the server said nothing
    return Report(results);
}

// ---- the manager's records ----

// A connection kept between messages of a kind (the folder list, the unchanged list, and one
// per worker for signature queries and file-list pages).
struct COnlineNetworkManager::KeptSocket {
    CTCPSocket socket;
    bool busy = false; // guarded by the registry lock
};

// One message on its worker. Only the worker touches it, but for the stop event and the
// socket's break-off, which other threads may use while it is registered.
struct COnlineNetworkManager::ActiveRequest {
    std::uint32_t message = 0;
    CONMRequest record;
    std::shared_ptr<NetworkCallbackOnce> once;
    CEvent stop;
    CTCPSocket ownSocket;
    CTCPSocket* socket = &ownSocket;
    KeptSocket* kept = nullptr;
};

// Encoding, one exchange and decoding of one request of a message.
class COnlineNetworkManager::Exchanger
{
  public:
    Exchanger(COnlineNetworkManager& manager, ActiveRequest& request)
        : m_request(request), m_protocol(manager.m_environment),
          m_target(manager.m_settings.serverName,
                   velmo::platform::ToUtf16(
                       BuildManagerQueryPath(kNetworkManagerPath, request.record.m_sessionId)),
                   request.record.m_strSessionSecret)
    {
    }

    std::uint32_t TimeOutMs() const
    {
        const std::int32_t timeout = m_request.record.m_timeout;
        return static_cast<std::uint32_t>(timeout > 0 ? timeout : kDefaultTimeOutMs);
    }

    // One exchange; true when the reply was decoded. The reply text stays in Reply().
    bool Run(std::uint32_t id, CONAccessResults& results, int connectFlag)
    {
        m_reply.clear();
        std::u16string text;
        if (m_protocol.EncodePayload_ONM(m_request.record, text, id) != 1)
            return false;
        CTCPSocket& socket = *m_request.socket;
        // A kept connection carries the next message of its kind; a new one for each message
        // would cost a connection per file of a scan or per page of a restore's listing.
        const bool reuse = m_request.kept != nullptr && socket.IsConnected() &&
                           !socket.HasPendingInput();
        std::int32_t result = CNetTransport::MakeHTTPRequestWithTimeOut(
            &m_request.stop, m_reply, m_target, socket, TimeOutMs(), text,
            reuse ? CNetTransport::kReuseConnection : connectFlag);
        if (reuse && ServerUnreached(result) && !m_request.stop.IsSet()) {
            // The server closed the kept connection meanwhile: once more, as asked.
            m_reply.clear();
            result = CNetTransport::MakeHTTPRequestWithTimeOut(
                &m_request.stop, m_reply, m_target, socket, TimeOutMs(), text, connectFlag);
        }
        Note(result);
        if (!m_exchanged)
            return false;
        return m_protocol.DecodePayload_ONM(m_reply, id, m_request.record, results) == 1;
    }

    // A reply came back but cannot be read: asking again gets the same reply. A refusal the
    // server wrote in a readable reply (an action result other than success) can pass.
    bool Unreadable(const CONAccessResults& results) const
    {
        return m_exchanged && (results.m_resultCode == 0 || results.m_resultCode == 1);
    }
    // The last exchange did not reach the server: no connection, the request or its reply cut
    // off or timed out, a 5xx, 408 or 429. A server that is away answers nothing, so asking
    // again later is the only way to an answer. A refusing 4xx and a reply that cannot be
    // deciphered are answers.
    bool Unreached() const { return m_unreached; }
    // An exchange ran and the server said no (or the request could not be made here): asking
    // again gets the same. False before any exchange, for a server not reached and for a stop.
    bool ServerSaidNo() const { return m_ran && !m_unreached && !m_stopped; }

    // The same over the cookie-keeping exchange of the unchanged-file list.
    bool RunKeepingCookie(std::uint32_t id, CONAccessResults& results, std::u16string& cookie)
    {
        m_reply.clear();
        std::u16string text;
        if (m_protocol.EncodePayload_ONM(m_request.record, text, id) != 1)
            return false;
        const std::int32_t result = CNetTransport::MakeHTTPRequestWithTimeOut(
            &m_request.stop, m_reply, m_target, *m_request.socket, TimeOutMs(), text, cookie);
        Note(result);
        if (result != NET_SUCCESS)
            return false;
        return m_protocol.DecodePayload_ONM(m_reply, id, m_request.record, results) == 1;
    }

    const std::u16string& Reply() const { return m_reply; }

  private:
    void Note(std::int32_t result)
    {
        m_ran = true;
        m_exchanged = result == NET_SUCCESS;
        m_unreached = ServerUnreached(result);
        m_stopped = result == NET_ERROR_SERVICE_STOP || m_request.stop.IsSet();
    }

    ActiveRequest& m_request;
    COnlineStorageAccessProtocol m_protocol;
    CHTTPRequestTarget m_target;
    std::u16string m_reply;
    bool m_ran = false;
    bool m_exchanged = false;
    bool m_unreached = false;
    bool m_stopped = false;
};

// ---- COnlineNetworkManager ----

COnlineNetworkManager::COnlineNetworkManager(COnlineLoginManager& login,
                                             ProtocolEnvironment* environment,
                                             NetworkManagerSettings settings)
    // Workers stay for the next message (a scan asks one per new file) instead of a thread
    // each.
    : Service(u"COnlineNetworkManager", kWorkers, MultiBoundedDynamicPool), m_login(login),
      m_environment(environment), m_settings(std::move(settings)),
      m_folderSocket(std::make_unique<KeptSocket>()),
      m_unchangedSocket(std::make_unique<KeptSocket>())
{
    for (std::uint32_t i = 0; i < kWorkers; ++i)
        m_signatureSockets.push_back(std::make_unique<KeptSocket>());
}

COnlineNetworkManager::~COnlineNetworkManager()
{
    Stop();
    // A worker that outlived the stop bound still uses this object: wait until it leaves.
    std::unique_lock<std::mutex> lock(m_registryLock);
    m_idle.wait(lock, [this] { return m_inside == 0; });
}

int COnlineNetworkManager::Start(std::uint32_t buckets)
{
    m_stopping = false;
    return Service::Start(buckets);
}

int COnlineNetworkManager::Stop()
{
    // No message may start after this, and every running one ends at its next wait.
    m_stopping = true;
    BreakOff({});
    return Service::Stop();
}

void COnlineNetworkManager::Util_CloseSocket()
{
    BreakOff([](std::uint32_t message) { return message == MESSAGE_UPLOADUNCHANGEDLIST; });
}

void COnlineNetworkManager::Util_CloseScanSockets()
{
    BreakOff([](std::uint32_t message) {
        return message == MESSAGE_UPLOADFOLDERLIST || message == MESSAGE_REQSIGNATUREOFFILE;
    });
}

std::size_t COnlineNetworkManager::CallbackPosition(std::uint32_t message)
{
    const MessageShape* shape = ShapeOf(message);
    return shape != nullptr ? shape->callbackAt : 0;
}

std::u16string COnlineNetworkManager::WorkerName(std::uint32_t message)
{
    const MessageShape* shape = ShapeOf(message);
    return shape != nullptr ? shape->name : u"COnlineNetworkManager::UNKNOWN";
}

std::size_t COnlineNetworkManager::InFlightCount()
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    return m_registry.size();
}

std::uint32_t COnlineNetworkManager::NextHandle()
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    // Handles stay positive as ints, are never 0 and never name a message still running.
    do {
        m_lastHandle = m_lastHandle >= 0x7FFFFFFFu ? 1 : m_lastHandle + 1;
    } while (m_registry.count(m_lastHandle) != 0);
    return m_lastHandle;
}

void COnlineNetworkManager::Register(const std::shared_ptr<ActiveRequest>& request)
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    m_registry[request->record.m_requestHandle] = request;
}

void COnlineNetworkManager::Unregister(std::uint32_t handle)
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    m_registry.erase(handle);
}

void COnlineNetworkManager::BreakOff(const std::function<bool(std::uint32_t)>& which)
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    for (auto& [handle, request] : m_registry) {
        if (which && !which(request->message))
            continue;
        // The stop event too: the transport forgets a break-off made while it connects.
        request->stop.Set();
        request->socket->BreakOff();
    }
}

COnlineNetworkManager::KeptSocket* COnlineNetworkManager::ClaimKeptSocket(std::uint32_t message)
{
    std::lock_guard<std::mutex> lock(m_registryLock);
    auto claim = [](KeptSocket& kept) -> KeptSocket* {
        if (kept.busy)
            return nullptr; // a second message of the kind runs on a connection of its own
        kept.busy = true;
        return &kept;
    };
    if (message == MESSAGE_UPLOADFOLDERLIST)
        return claim(*m_folderSocket);
    if (message == MESSAGE_UPLOADUNCHANGEDLIST)
        return claim(*m_unchangedSocket);
    // Signature queries and file-list pages share the per-worker pool.
    if (message == MESSAGE_REQSIGNATUREOFFILE || message == MESSAGE_REQONEPAGEFILELIST) {
        for (const std::unique_ptr<KeptSocket>& kept : m_signatureSockets)
            if (KeptSocket* claimed = claim(*kept))
                return claimed;
    }
    return nullptr;
}

void COnlineNetworkManager::ReleaseKeptSocket(KeptSocket* kept)
{
    if (kept == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_registryLock);
    kept->busy = false;
}

bool COnlineNetworkManager::PauseStopped(ActiveRequest& request, std::uint32_t ms)
{
    CStopEvent* service = ServicePauseStop();
    for (std::uint32_t waited = 0;; waited += kRetryStopCheckMs) {
        if (m_stopping || request.stop.IsSet() || (service != nullptr && service->IsSet()))
            return true;
        if (waited >= ms)
            return false;
        if (request.stop.WaitFor(std::min(kRetryStopCheckMs, ms - waited)))
            return true;
    }
}

int COnlineNetworkManager::Service_Handler(std::uint32_t requester, const ServiceRequest& request)
{
    {
        std::lock_guard<std::mutex> lock(m_registryLock);
        ++m_inside;
    }
    struct Leave {
        COnlineNetworkManager& self;
        ~Leave()
        {
            // Notified under the lock, so a waiting destructor cannot free the condition first.
            std::lock_guard<std::mutex> lock(self.m_registryLock);
            --self.m_inside;
            self.m_idle.notify_all();
        }
    } leave{*this};

    const std::uint32_t message = request.command;
    ThreadLib::SetName(WorkerName(message), ThreadLib::CurrentThreadId());

    auto active = std::make_shared<ActiveRequest>();
    active->message = message;
    for (std::size_t i = 0; i < request.arguments.size() && !active->once; ++i) {
        if (const auto* once = request.Arg<std::shared_ptr<NetworkCallbackOnce>>(i))
            active->once = *once;
    }
    if (!active->once)
        active->once = std::make_shared<NetworkCallbackOnce>();

    auto refuse = [&] {
        active->once->Refuse();
        AnswerRequester(requester, GetFrontDesk(), 0);
        return 0;
    };
    if (ShapeOf(message) == nullptr || m_stopping)
        return refuse();

    CONMRequest& record = active->record;
    const std::u16string userId = m_login.GetUserID();
    record.m_sessionId = m_login.GetSessionID();
    record.m_strSessionSecret = m_login.GetSessionSecret();
    if (record.m_sessionId == 0 || userId.empty() || record.m_strSessionSecret.empty())
        return refuse();
    record.m_strMachineGuid = m_environment != nullptr ? m_environment->LocalMachineGuid() : u"";

    if (!FillRecord(message, request, record))
        return refuse();
    record.m_blockIndex = 0;

    active->kept = ClaimKeptSocket(message);
    if (active->kept != nullptr)
        active->socket = &active->kept->socket;
    record.m_requestHandle = NextHandle();
    Register(active);
    // A stop that began before the registration did not see this message.
    if (m_stopping)
        active->stop.Set();
    AnswerRequester(requester, GetFrontDesk(), static_cast<std::int32_t>(record.m_requestHandle));

    try {
        RunMessage(*active);
    } catch (...) {
        // The requester still hears of its message once.
    }
    active->once->Refuse(record.m_requestHandle);

    Unregister(record.m_requestHandle);
    // A connection of the message's own is closed; a kept one stays for the next message.
    if (active->kept == nullptr)
        active->ownSocket.Close();
    ReleaseKeptSocket(active->kept);
    return 1;
}

void COnlineNetworkManager::RunMessage(ActiveRequest& request)
{
    switch (request.message) {
    case MESSAGE_CREATEBUS:
        return Handle_Single(request, PROTOCOL_ID_CREATEBUS, 0, false);
    case MESSAGE_RENAMEBUS:
        return Handle_Single(request, PROTOCOL_ID_RENAMEBUS, 0, false);
    case MESSAGE_REQBUSTIMESTAMP:
        return Handle_Single(request, PROTOCOL_ID_REQUESTBUSTIMESTAMP, 0, true);
    case MESSAGE_REQFILEVERSION:
    case MESSAGE_FILEVERSIONS:
        return Handle_Single(request, PROTOCOL_ID_REQUESTFILEVERSION, 0, true);
    case MESSAGE_UPLOADFOLDERLIST:
        return Handle_Single(request, PROTOCOL_ID_UPLOADFOLDERLIST, 1, true);
    case MESSAGE_REQFOLDERLIST:
        return Handle_Single(request, PROTOCOL_ID_REQUESTFOLDERLIST, 0, true);
    case MESSAGE_REQSIGNATUREOFFILE:
        return Handle_Single(request, PROTOCOL_ID_QUERYFILESIGNATURE, 1, false);
    case MESSAGE_REQMACHINELIST:
        return Handle_Repeated(request, PROTOCOL_ID_REQUESTMACHINELIST, false);
    case MESSAGE_REQTIMESTAMP:
        return Handle_Repeated(request, PROTOCOL_ID_REQUESTTIMESTAMP, true);
    case MESSAGE_REQONEPAGEFILELIST:
        return Handle_Repeated(request, PROTOCOL_ID_REQUESTONEPAGEFILELIST, false);
    case MESSAGE_UPLOADUNCHANGEDLIST:
        return Handle_UploadUnchangedList(request);
    case MESSAGE_REQFILELIST:
        return Handle_RequestFileList(request);
    default:
        return;
    }
}

namespace
{

// The lists a result of this message holds; the handler owns them.
struct ResultLists {
    std::vector<std::u16string> backupSetTimestamps;
    std::vector<std::unique_ptr<CTimeStampItem>> timeStamps;
    std::vector<std::unique_ptr<CVersionItem>> versions;
    std::vector<std::unique_ptr<CMachineItem>> machines;
    std::vector<CFolderItem> folders;
    std::vector<std::unique_ptr<CFileItem>> files;

    // Points the result at the list its message fills, and sets its machine GUID and time.
    void Attach(std::uint32_t message, const CONMRequest& record, CONAccessResults& results)
    {
        switch (message) {
        case MESSAGE_REQBUSTIMESTAMP:
            results.m_pBackupSetTimestamps = &backupSetTimestamps;
            break;
        case MESSAGE_REQFILEVERSION:
        case MESSAGE_FILEVERSIONS:
            results.m_pVersionArray = &versions;
            break;
        case MESSAGE_REQMACHINELIST:
            results.m_pMachineArray = &machines;
            break;
        case MESSAGE_REQTIMESTAMP:
            results.m_pTimeStampArray = &timeStamps;
            break;
        case MESSAGE_REQFOLDERLIST:
            results.m_pFolderArray = &folders;
            break;
        case MESSAGE_REQFILELIST:
        case MESSAGE_REQONEPAGEFILELIST:
        case MESSAGE_REQSIGNATUREOFFILE:
            results.m_pFileArray = &files;
            break;
        default:
            break;
        }
        if (message >= MESSAGE_REQTIMESTAMP && message <= MESSAGE_REQSIGNATUREOFFILE)
            results.m_strMachineGuid = record.m_strMachineGuid;
        if (message == MESSAGE_REQFOLDERLIST || message == MESSAGE_REQFILELIST ||
            message == MESSAGE_REQONEPAGEFILELIST)
            results.m_time = record.m_time;
        results.m_requestHandle = record.m_requestHandle;
        results.m_callbackArgument = record.m_callbackArgument;
    }

    // Forgets what an earlier attempt read, so a retry never lists an item twice.
    void Clear(CONAccessResults& results)
    {
        backupSetTimestamps.clear();
        timeStamps.clear();
        versions.clear();
        machines.clear();
        folders.clear();
        files.clear();
        results.m_resultCode = 0;
        results.m_specialKind = -1;
        results.m_strReplyText.clear();
        results.m_pageNumber = 0;
        results.m_secondCount = 0;
        results.m_total = 0;
    }
};

} // namespace

bool COnlineNetworkManager::WaitsOutAnOutage(std::uint32_t message)
{
    // The scan's signature queries (a file asked for and not answered would be sent again
    // whole), and a restore's folder list and file versions.
    return message == MESSAGE_REQSIGNATUREOFFILE || message == MESSAGE_REQFOLDERLIST ||
           message == MESSAGE_FILEVERSIONS || message == MESSAGE_REQFILEVERSION;
}

bool COnlineNetworkManager::AskAgainLater(ActiveRequest& request, int connectFlag,
                                          std::uint32_t& pause)
{
    // A message that may not connect while the backup is paused would fail again at once.
    // A server that is away is asked again as soon as it answers anyone.
    if ((connectFlag == 1 && IsBackupPaused()) ||
        ServerWait::Shared().PauseBeforeRetry(
            pause, [&](std::uint32_t ms) { return PauseStopped(request, ms); }))
        return false;
    pause = std::min(pause * 2, std::max(m_settings.maxRetryPauseMs, 1u));
    return true;
}

void COnlineNetworkManager::Handle_Single(ActiveRequest& request, std::uint32_t id, int connectFlag,
                                          bool copyReply)
{
    CONAccessResults results;
    ResultLists lists;
    lists.Attach(request.message, request.record, results);
    Exchanger exchanger(*this, request);
    bool decoded = !request.stop.IsSet() && exchanger.Run(id, results, connectFlag);
    std::uint32_t pause = m_settings.firstRetryPauseMs;
    while (!decoded && exchanger.Unreached() && WaitsOutAnOutage(request.message) &&
           !m_stopping && AskAgainLater(request, connectFlag, pause)) {
        lists.Clear(results);
        decoded = exchanger.Run(id, results, connectFlag);
    }
    // The folder list's reply reader takes any action-result; only 1 means stored.
    if (decoded && request.message == MESSAGE_UPLOADFOLDERLIST && results.m_resultCode != 1)
        decoded = false;
    results.m_resultCode = decoded ? RESULT_SUCCESS : RESULT_FAILURE;
    results.m_unreached = !decoded && !exchanger.ServerSaidNo();
    if (decoded && copyReply)
        results.m_strReplyText = exchanger.Reply();
    request.once->Report(results);
}

void COnlineNetworkManager::Handle_Repeated(ActiveRequest& request, std::uint32_t id,
                                            bool copyReply)
{
    CONAccessResults results;
    ResultLists lists;
    lists.Attach(request.message, request.record, results);
    Exchanger exchanger(*this, request);
    std::int32_t outcome = RESULT_FAILURE;
    std::uint32_t pause = m_settings.firstRetryPauseMs;
    int refusals = 0;
    for (;;) {
        if (request.stop.IsSet() || m_stopping)
            break;
        lists.Clear(results);
        if (exchanger.Run(id, results, 0)) {
            outcome = RESULT_SUCCESS;
            if (request.message == MESSAGE_REQONEPAGEFILELIST && results.m_specialKind == 3)
                outcome = RESULT_DELETE_COMPUTER;
            break;
        }
        // An expired session does not come back by asking again, nor does a reply that
        // cannot be read.
        if (results.m_resultCode == kSessionExpired || exchanger.Unreadable(results))
            break;
        // A server that is away is asked again until it answers, after a growing pause; its
        // refusals are bounded and asked again after the first pause.
        const bool unreached = exchanger.Unreached();
        if (!unreached && ++refusals >= m_settings.repeatAttempts)
            break;
        std::uint32_t refusalPause = m_settings.firstRetryPauseMs;
        if (!AskAgainLater(request, 0, unreached ? pause : refusalPause))
            break;
    }
    if (outcome == RESULT_FAILURE)
        lists.Clear(results);
    results.m_resultCode = outcome;
    results.m_unreached = outcome == RESULT_FAILURE && !exchanger.ServerSaidNo();
    if (outcome == RESULT_SUCCESS && copyReply)
        results.m_strReplyText = exchanger.Reply();
    request.once->Report(results);
}

void COnlineNetworkManager::Handle_UploadUnchangedList(ActiveRequest& request)
{
    CONMRequest& record = request.record;
    CBlockPayload& payload = record.m_blockPayload;
    Exchanger exchanger(*this, request);
    std::u16string cookie;
    int budget = m_settings.unchangedListBudget;
    std::int32_t outcome = RESULT_FAILURE;
    bool refused = false; // the server said no to the last send, or did not take the list

    record.m_blockIndex = payload.GetNextBlockIndex();
    // No new connection while the backup is paused; the transport connects for each block with
    // its own bounded back-off, so a failed connect counts as a failed send.
    bool sending = !IsBackupPaused();
    while (sending && record.m_blockIndex >= 0) {
        if (request.stop.IsSet() || m_stopping)
            break;
        CONAccessResults block;
        if (exchanger.RunKeepingCookie(PROTOCOL_ID_UPLOADUNCHANGEDLIST, block, cookie)) {
            const std::int32_t blockResult = block.m_resultCode;
            refused = false;
            record.m_blockIndex = payload.GetNextBlockIndex();
            if (record.m_blockIndex == -1) {
                if (blockResult == 2)
                    outcome = RESULT_SUCCESS;
                else if (blockResult == 9)
                    outcome = RESULT_DELETE_COMPUTER;
                else
                    refused = true;
            }
            continue;
        }
        refused = exchanger.ServerSaidNo();
        // A break-off ends the upload whether or not the backup's pause flag is up.
        if (request.stop.IsSet() || --budget <= 0)
            break;
        request.socket->Close();
        if (IsBackupPaused() || PauseStopped(request, m_settings.unchangedListRetryPauseMs))
            break;
    }
    if (outcome != RESULT_SUCCESS && outcome != RESULT_DELETE_COMPUTER)
        request.socket->Close();
    CONAccessResults results;
    results.m_requestHandle = record.m_requestHandle;
    results.m_callbackArgument = record.m_callbackArgument;
    results.m_resultCode = outcome;
    // Every block answered but the list not taken (a last block result other than 2 or 9) is
    // the server's refusal, as is a send it kept refusing; only a server not reached is worth
    // sending the list to again.
    results.m_unreached = outcome == RESULT_FAILURE && !refused;
    request.once->Report(results);
}

void COnlineNetworkManager::Handle_RequestFileList(ActiveRequest& request)
{
    CONAccessResults results;
    ResultLists lists;
    lists.Attach(request.message, request.record, results);
    Exchanger exchanger(*this, request);
    bool decoded = !request.stop.IsSet() && exchanger.Run(PROTOCOL_ID_REQUESTFILELIST, results, 0);
    if (!decoded && !exchanger.Reply().empty()) {
        // A reply that is a plain file-list document rather than a protocol reply.
        lists.files.clear();
        decoded = Util_ParseFileListXml(exchanger.Reply(), lists.files);
        results.m_parsed = decoded ? 1 : 0;
        results.m_total = static_cast<std::int32_t>(
            std::min<std::size_t>(lists.files.size(), std::numeric_limits<std::int32_t>::max()));
    }
    if (!decoded)
        lists.files.clear();
    results.m_resultCode = decoded ? RESULT_SUCCESS : RESULT_FAILURE;
    request.once->Report(results);
}
