#include "service/data_exchange_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <sdbus-c++/sdbus-c++.h>

#include "foundation/thread_lib.h"
#include "platform/hresult.h"
#include "service/bus_byte_arrays.h" // before the adaptor
#include "service/global.h"
#include "velmo_control_adaptor.h"

namespace {

constexpr char kBusName[] = "org.velmo.DataExchangeCenter";
constexpr char kObjectPath[] = "/org/velmo/DataExchangeCenter";
constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// Runs a slot; a failure inside it becomes its result code, the other values left default.
template <typename Tuple, typename Fn> Tuple RunSlot(Fn& fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        Tuple reply{};
        std::get<0>(reply) = E_OUTOFMEMORY;
        return reply;
    } catch (...) {
        Tuple reply{};
        std::get<0>(reply) = E_FAIL;
        return reply;
    }
}

bool TextFits(const std::string& text)
{
    return text.size() <= kMaxTextBytes;
}

} // namespace

class CDataExchangeCenter::BusObject final
    : public sdbus::AdaptorInterfaces<org::velmo::IResult_adaptor, org::velmo::IEvent_adaptor>
{
  public:
    BusObject(CDataExchangeCenter& center, sdbus::IConnection& connection)
        : AdaptorInterfaces(connection, kObjectPath), m_center(center), m_slots(center.m_slots)
    {
        registerAdaptor();
    }
    ~BusObject() { unregisterAdaptor(); }

    // The call being dispatched (bus thread only).
    const sdbus::Message* CurrentCall() { return getObject().getCurrentlyProcessedMessage(); }

    using IEvent_adaptor::emitScheduleBegin;
    using IEvent_adaptor::emitScheduleTimeChanged;
    using IEvent_adaptor::emitSpecialCase;
    using IEvent_adaptor::emitStatusChanged;

  private:
    // Bus thread: checks the caller, then hands the slot to a worker, which replies.
    template <typename... R, typename Fn> void Dispatch(sdbus::Result<R...>&& result, Fn fn)
    {
        if (!m_center.CallerAllowed()) {
            result.returnError(sdbus::Error(kAccessDenied, "Not allowed to use the backup service"));
            return;
        }
        if (m_center.m_closing.load()) {
            result.returnError(sdbus::Error(kServiceUnknown, "The backup service is stopping"));
            return;
        }
        // The reply stays with the center, which drops it before the connection goes; the
        // worker only names it, so a slot that outlasts the interface sends nothing.
        CDataExchangeCenter& center = m_center;
        const uint64_t id = center.KeepReply(std::make_shared<sdbus::Result<R...>>(std::move(result)));
        const bool queued = center.Enqueue([&center, id, fn = std::move(fn)]() mutable {
            std::tuple<R...> reply = RunSlot<std::tuple<R...>>(fn);
            std::lock_guard lock(center.m_busLock);
            std::shared_ptr<void> kept = center.TakeReply(id);
            if (!kept)
                return;
            auto& holder = *static_cast<sdbus::Result<R...>*>(kept.get());
            try {
                std::apply([&](const R&... values) { holder.returnResults(values...); }, reply);
            } catch (const sdbus::Error&) {
                // The caller is gone; nothing waits for the reply.
            }
            kept.reset();
            center.Wake();
        });
        if (!queued) {
            std::shared_ptr<void> kept = center.TakeReply(id);
            static_cast<sdbus::Result<R...>*>(kept.get())
                ->returnError(sdbus::Error(kLimitsExceeded, "Too many calls waiting"));
        }
    }

    // Bus thread: answers at once without running the slot (a refused argument).
    template <typename... R> void Refuse(sdbus::Result<R...>&& result, int32_t hr)
    {
        if (!m_center.CallerAllowed()) {
            result.returnError(sdbus::Error(kAccessDenied, "Not allowed to use the backup service"));
            return;
        }
        std::tuple<R...> reply{};
        std::get<0>(reply) = hr;
        std::apply([&](const R&... values) { result.returnResults(values...); }, reply);
    }

    void BroadcastResult(sdbus::Result<int32_t>&& result, int32_t, int32_t, int32_t, int32_t,
                         int32_t) override
    {
        // Results have no sinks to go to.
        Dispatch(std::move(result), [] { return std::tuple<int32_t>{S_OK}; });
    }
    void NotifyStatusChanged(sdbus::Result<int32_t>&& result, int32_t kind) override
    {
        Dispatch(std::move(result), [this, kind] {
            m_center.m_global.NotifyStatusChanged(kind);
            return std::tuple<int32_t>{S_OK};
        });
    }
    void NotifyScheduleBegin(sdbus::Result<int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] {
            m_center.m_global.NotifyScheduleBegin();
            return std::tuple<int32_t>{S_OK};
        });
    }
    void ScheduleTimeChanged(sdbus::Result<int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] {
            m_center.m_global.NotifyScheduleTimeChanged();
            return std::tuple<int32_t>{S_OK};
        });
    }
    void NotifySpecialCase(sdbus::Result<int32_t>&& result, int32_t code) override
    {
        Dispatch(std::move(result), [this, code] {
            m_center.m_global.NotifySpecialCase(code);
            return std::tuple<int32_t>{S_OK};
        });
    }
    void SignIn(sdbus::Result<int32_t, int32_t>&& result, std::string email, std::string password,
                int32_t timeoutMs, int32_t) override
    {
        if (!TextFits(email) || !TextFits(password))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, email = std::move(email),
                                     password = std::move(password), timeoutMs] {
            return m_slots.SignIn(email, password, timeoutMs);
        });
    }
    void GetSignInResult(sdbus::Result<int32_t, uint32_t, SignInRecord, int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetSignInResult(); });
    }
    void SetOptionsApply(sdbus::Result<int32_t, int64_t>&& result, int32_t reload) override
    {
        Dispatch(std::move(result), [this, reload] { return m_slots.SetOptionsApply(reload); });
    }
    void AddNewFolder(sdbus::Result<int32_t>&& result, int32_t, std::vector<uint8_t> list) override
    {
        if (list.size() > kMaxFolderListBytes)
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result),
                 [this, list = std::move(list)] { return m_slots.AddNewFolder(list); });
    }
    void GetBackupFolderList(sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetBackupFolderList(); });
    }
    void StartBackUp(sdbus::Result<int32_t, int32_t>&& result, int32_t, int32_t, int32_t) override
    {
        Dispatch(std::move(result), [this] { return m_slots.StartBackUp(); });
    }
    void QueryNewMachineInfo(sdbus::Result<int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.QueryNewMachineInfo(); });
    }
    void GetAllMachineInfo(sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetAllMachineInfo(); });
    }
    void RequestTimestampList(sdbus::Result<int32_t>&& result, std::string guid) override
    {
        if (!TextFits(guid))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result),
                 [this, guid = std::move(guid)] { return m_slots.RequestTimestampList(guid); });
    }
    void GetAllTimestampInfo(sdbus::Result<int32_t, uint32_t, std::vector<uint8_t>>&& result,
                             std::string guid, std::string name) override
    {
        if (!TextFits(guid) || !TextFits(name))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result),
                 [this, guid = std::move(guid)] { return m_slots.GetAllTimestampInfo(guid); });
    }
    void IsFolderListLoading(sdbus::Result<int32_t>&& result, std::string guid, int64_t, int32_t,
                             int32_t) override
    {
        if (!TextFits(guid))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this] { return m_slots.IsFolderListLoading(); });
    }
    void NoOpTimestampCall(sdbus::Result<int32_t>&& result, std::string guid, int64_t, int32_t,
                           int32_t, int32_t) override
    {
        if (!TextFits(guid))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [] { return std::tuple<int32_t>{S_OK}; });
    }
    void RequestFilesListForOneTimestamp(sdbus::Result<int32_t>&& result, std::string guid,
                                         int64_t time, int32_t page, int32_t pageSize) override
    {
        if (!TextFits(guid) || page < 0 || pageSize <= 0)
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, guid = std::move(guid), time, page, pageSize] {
            return m_slots.RequestFilesListForOneTimestamp(guid, time, page, pageSize);
        });
    }
    void GetFilesListForOneTimestamp(
        sdbus::Result<int32_t, uint32_t, int32_t, std::vector<uint8_t>>&& result, std::string guid,
        int64_t time, int32_t page, int32_t pageSize) override
    {
        if (!TextFits(guid) || page < 0)
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, guid = std::move(guid), time, page, pageSize] {
            return m_slots.GetFilesListForOneTimestamp(guid, time, page, pageSize);
        });
    }
    void QueryFileVersion(sdbus::Result<int32_t, int32_t>&& result, std::string guid,
                          std::string path, int32_t a, int32_t b) override
    {
        if (!TextFits(guid) || !TextFits(path))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, guid = std::move(guid), path = std::move(path), a, b] {
            return m_slots.QueryFileVersion(guid, path, a, b);
        });
    }
    void StartRestoreJobsForLotOfFiles(sdbus::Result<int32_t, int32_t>&& result, std::string guid,
                                       std::string name, sdbus::UnixFd list) override
    {
        if (!TextFits(guid) || !TextFits(name))
            return Refuse(std::move(result), E_INVALIDARG);
        // The descriptor travels with the job; it is closed when the job ends.
        auto fd = std::make_shared<sdbus::UnixFd>(std::move(list));
        // The batch runs for the caller: his links may lead to the folder he chose.
        const uid_t caller = m_center.CallerUid().value_or(0);
        Dispatch(std::move(result),
                 [this, guid = std::move(guid), name = std::move(name), fd, caller] {
                     return m_slots.StartRestore(fd->get(), guid, name, caller);
                 });
    }
    void StartDownloadUpdate(sdbus::Result<int32_t, std::string, int32_t>&& result,
                             std::string version) override
    {
        if (!TextFits(version))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, version = std::move(version)] {
            return m_slots.StartDownloadUpdate(version);
        });
    }
    void AnswerPathTooLong(sdbus::Result<int32_t, int32_t>&& result, int32_t answer) override
    {
        Dispatch(std::move(result), [this, answer] { return m_slots.AnswerPathTooLong(answer); });
    }
    void GetAccountLevel(sdbus::Result<int32_t, int32_t, int32_t, int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetAccountLevel(); });
    }
    void StopDownloadUpdate(sdbus::Result<int32_t>&& result, int32_t request, int32_t) override
    {
        Dispatch(std::move(result), [this, request] { return m_slots.StopDownloadUpdate(request); });
    }
    void GetRestoreResultCode(sdbus::Result<int32_t, uint32_t, int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetRestoreResultCode(); });
    }
    void StartRestoreCmd(sdbus::Result<int32_t>&& result, int32_t command) override
    {
        Dispatch(std::move(result), [this, command] { return m_slots.StartRestoreCmd(command); });
    }
    void NotifyProgressCartInfo(
        sdbus::Result<int32_t, std::vector<uint8_t>, int32_t, int32_t, int32_t>&& result,
        int32_t type) override
    {
        Dispatch(std::move(result), [this, type] { return m_slots.NotifyProgressCartInfo(type); });
    }
    void GetQueryResult(
        sdbus::Result<int32_t, std::vector<uint8_t>, int32_t, int32_t, int32_t, int32_t>&& result,
        int32_t kind) override
    {
        Dispatch(std::move(result), [this, kind] { return m_slots.GetQueryResult(kind); });
    }
    void StopBackup(sdbus::Result<int32_t, int32_t>&& result, int32_t type) override
    {
        Dispatch(std::move(result), [this, type] { return m_slots.StopBackup(type); });
    }
    void GetAccountSpace(sdbus::Result<int32_t, std::string, std::string, std::string, int32_t>&& result,
                         std::string email) override
    {
        if (!TextFits(email))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this] { return m_slots.GetAccountSpace(); });
    }
    void GetVersionInfo(sdbus::Result<int32_t, std::string, std::string, std::string>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetVersionInfo(); });
    }
    void SetCurrentStatus(sdbus::Result<int32_t>&& result, uint32_t value) override
    {
        Dispatch(std::move(result), [this, value] { return m_slots.SetCurrentStatus(value); });
    }
    void ReadSummaryHisData(sdbus::Result<int32_t, int32_t, std::vector<SummaryRecord>>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.ReadSummaryHisData(); });
    }
    void QueryHistoryDetail(
        sdbus::Result<int32_t, uint32_t, int32_t, std::vector<DetailRecord>>&& result,
        std::string key, int32_t flag) override
    {
        if (!TextFits(key))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, key = std::move(key), flag] {
            return m_slots.QueryHistoryDetail(key, flag);
        });
    }
    void ClearHistory(sdbus::Result<int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.ClearHistory(); });
    }
    void ReadOptionSchedulingData(sdbus::Result<int32_t, SchedulingRecord>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.ReadOptionSchedulingData(); });
    }
    void ReadOptionPerformanceData(sdbus::Result<int32_t, PerformanceRecord>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.ReadOptionPerformanceData(); });
    }
    void ReadOptionAdvancedData(sdbus::Result<int32_t, AdvancedRecord>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.ReadOptionAdvancedData(); });
    }
    void WriteOptionSchedulingData(sdbus::Result<int32_t>&& result, SchedulingRecord options) override
    {
        Dispatch(std::move(result), [this, options = std::move(options)] {
            return m_slots.WriteOptionSchedulingData(options);
        });
    }
    void WriteOptionPerformanceData(sdbus::Result<int32_t>&& result, PerformanceRecord options) override
    {
        Dispatch(std::move(result), [this, options = std::move(options)] {
            return m_slots.WriteOptionPerformanceData(options);
        });
    }
    void WriteOptionAdvancedData(sdbus::Result<int32_t>&& result, AdvancedRecord options) override
    {
        Dispatch(std::move(result), [this, options = std::move(options)] {
            return m_slots.WriteOptionAdvancedData(options);
        });
    }
    void GetEmptyText(sdbus::Result<int32_t, std::string, std::string, int32_t>&& result) override
    {
        Dispatch(std::move(result), [] {
            return std::tuple<int32_t, std::string, std::string, int32_t>{S_OK, "", "", 0};
        });
    }
    void GetReservedFlag(sdbus::Result<int32_t, int32_t>&& result) override
    {
        Dispatch(std::move(result), [] { return std::tuple<int32_t, int32_t>{S_OK, 0}; });
    }
    void GetCurrentApaterInfo(sdbus::Result<int32_t, int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetCurrentApaterInfo(); });
    }
    void ReadRegString(sdbus::Result<int32_t, std::string>&& result, std::string key,
                       std::string name) override
    {
        if (!TextFits(key) || !TextFits(name))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, key = std::move(key), name = std::move(name)] {
            return m_slots.ReadRegString(key, name);
        });
    }
    void WriteRegString(sdbus::Result<int32_t>&& result, std::string key, std::string name,
                        std::string text) override
    {
        if (!TextFits(key) || !TextFits(name) || !TextFits(text))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, key = std::move(key), name = std::move(name),
                                     text = std::move(text)] {
            return m_slots.WriteRegString(key, name, text);
        });
    }
    void ReadRegDword(sdbus::Result<int32_t, uint32_t>&& result, std::string key,
                      std::string name) override
    {
        if (!TextFits(key) || !TextFits(name))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, key = std::move(key), name = std::move(name)] {
            return m_slots.ReadRegDword(key, name);
        });
    }
    void WriteRegDword(sdbus::Result<int32_t>&& result, std::string key, std::string name,
                       uint32_t value) override
    {
        if (!TextFits(key) || !TextFits(name))
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result), [this, key = std::move(key), name = std::move(name), value] {
            return m_slots.WriteRegDword(key, name, value);
        });
    }
    void TestInterface(sdbus::Result<int32_t>&& result, std::vector<uint8_t> data) override
    {
        if (data.size() > kMaxTestBlobBytes)
            return Refuse(std::move(result), E_INVALIDARG);
        Dispatch(std::move(result),
                 [this, data = std::move(data)] { return m_slots.TestInterface(data); });
    }
    void TestGetData(sdbus::Result<int32_t, std::vector<uint8_t>>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.TestGetData(); });
    }
    void GetScheduleState(sdbus::Result<int32_t, int32_t>&& result) override
    {
        Dispatch(std::move(result), [this] { return m_slots.GetScheduleState(); });
    }

    CDataExchangeCenter& m_center;
    ControlSlots& m_slots;
};

CDataExchangeCenter::CDataExchangeCenter(Global& global, const ControlLinks& links,
                                         GroupMembership membership)
    : m_global(global), m_slots(global, links), m_membership(std::move(membership)),
      m_serviceUid(::geteuid())
{
}

CDataExchangeCenter::~CDataExchangeCenter()
{
    Unpublish();
}

bool CDataExchangeCenter::Publish()
{
    if (m_published)
        return true;
    m_closing = false;
    m_stopLoop = false;
    m_calls.Open();
    try {
        std::lock_guard lock(m_busLock);
        m_connection = sdbus::createSystemBusConnection();
        m_object = std::make_unique<BusObject>(*this, *m_connection);
        m_connection->requestName(kBusName);
    } catch (const sdbus::Error& error) {
        // The host records the failed start; the reason goes to the console.
        m_global.ConsolePrint("The control interface could not be offered on the system bus: " +
                              error.getMessage() + "\n");
        std::lock_guard lock(m_busLock);
        m_object.reset();
        m_connection.reset();
        return false;
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (uint32_t& id : m_callThreads) {
        id = ThreadLib::Create(CallThreadFunc, this, [this] { m_calls.Stop(); });
        ThreadLib::SetName(u"CDataExchangeCenter::Call Thread", id);
        ThreadLib::Resume(id);
    }
    m_busThread = ThreadLib::Create(BusThreadFunc, this, [this] {
        m_stopLoop = true;
        Wake();
    });
    ThreadLib::SetName(u"CDataExchangeCenter::Bus Thread", m_busThread);
    ThreadLib::Resume(m_busThread);
    m_published = true;
    return true;
}

void CDataExchangeCenter::Unpublish()
{
    if (!m_published)
        return;
    m_closing = true;
    {
        std::lock_guard lock(m_busLock);
        try {
            m_connection->releaseName(kBusName);
        } catch (const sdbus::Error&) {
            // The bus is gone; nobody can call any more.
        }
        Wake();
    }
    m_calls.WaitDrained(std::chrono::milliseconds(kUnpublishWaitMs));
    StopThreads();
    {
        std::lock_guard lock(m_busLock);
        m_calls.TakeWaiting().clear(); // their callers are told by the bus once the connection closes
        // A worker still inside a slot finds its reply gone and sends nothing; each reply
        // refers to the connection, so all go before it.
        m_replies.clear();
        m_object.reset();
        m_connection.reset();
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    m_published = false;
}

uint64_t CDataExchangeCenter::KeepReply(std::shared_ptr<void> reply)
{
    const uint64_t id = ++m_lastReply;
    m_replies.emplace(id, std::move(reply));
    return id;
}

std::shared_ptr<void> CDataExchangeCenter::TakeReply(uint64_t id)
{
    const auto found = m_replies.find(id);
    if (found == m_replies.end())
        return nullptr;
    std::shared_ptr<void> reply = std::move(found->second);
    m_replies.erase(found);
    return reply;
}

void CDataExchangeCenter::StopThreads()
{
    m_stopLoop = true;
    Wake();
    ThreadLib::Kill(m_busThread);
    m_calls.Stop();
    for (uint32_t id : m_callThreads)
        ThreadLib::Kill(id);
}

std::optional<uid_t> CDataExchangeCenter::CallerUid()
{
    try {
        const sdbus::Message* call = m_object->CurrentCall();
        if (call == nullptr)
            return std::nullopt;
        return call->getCredsUid();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

bool CDataExchangeCenter::CallerAllowed()
{
    const std::optional<uid_t> caller = CallerUid();
    return caller && IsCallerAllowed(*caller, m_serviceUid, m_membership);
}

bool CDataExchangeCenter::Enqueue(std::function<void()> job)
{
    return m_calls.Enqueue(std::move(job));
}

void CDataExchangeCenter::Wake()
{
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

unsigned CDataExchangeCenter::BusThreadFunc(void* argument)
{
    static_cast<CDataExchangeCenter*>(argument)->BusLoop();
    return 0;
}

unsigned CDataExchangeCenter::CallThreadFunc(void* argument)
{
    static_cast<CDataExchangeCenter*>(argument)->CallLoop();
    return 0;
}

void CDataExchangeCenter::BusLoop()
{
    while (!m_stopLoop.load()) {
        sdbus::IConnection::PollData poll{};
        try {
            std::lock_guard lock(m_busLock);
            while (m_connection->processPendingRequest()) {
            }
            poll = m_connection->getEventLoopPollData();
        } catch (const sdbus::Error& error) {
            m_global.LogEvent("The system bus connection failed: " + error.getMessage(),
                              kEventError);
            return;
        }
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(fds, 2, poll.getPollTimeout());
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void CDataExchangeCenter::CallLoop()
{
    m_calls.RunWorker();
}

template <typename EmitCall> void CDataExchangeCenter::Emit(EmitCall emit)
{
    std::lock_guard lock(m_busLock);
    if (!m_object || m_closing.load())
        return;
    try {
        emit(*m_object);
    } catch (const sdbus::Error&) {
        // A signal is fire-and-forget: a bus that cannot take it loses it.
    }
    Wake();
}

void CDataExchangeCenter::NotifyStatusChanged(int32_t kind)
{
    int32_t code = 0;
    if (!m_slots.StatusCode(kind, code))
        return;
    Emit([code](BusObject& object) { object.emitStatusChanged(code); });
}

void CDataExchangeCenter::NotifyScheduleBegin()
{
    Emit([](BusObject& object) { object.emitScheduleBegin(); });
}

void CDataExchangeCenter::ScheduleTimeChanged()
{
    int64_t next = 0;
    if (!m_slots.NextScheduleTime(next))
        return;
    Emit([next](BusObject& object) { object.emitScheduleTimeChanged(next); });
}

void CDataExchangeCenter::NotifySpecialCase(int32_t code)
{
    Emit([code](BusObject& object) { object.emitSpecialCase(code); });
}
