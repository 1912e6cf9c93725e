/*
 * Offers the backup service on the system bus, with one thread for the bus and several workers for
 * the slots. Intake parks a call until its caller's user is known, HandOver queues it, RunCall
 * unpacks it on a worker, BusObject checks the arguments and runs the slot, and Send replies. The
 * connection, the caller records and the kept calls and replies are guarded by m_busLock; slots
 * run outside it. Calls and replies are named by numbers in m_replies, so whoever removes an entry
 * settles it and a later holder of the number finds nothing.
 */
#include "service/data_exchange_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <sdbus-c++/sdbus-c++.h>

#include "foundation/thread_lib.h"
#include "platform/hresult.h"
#include "service/bus_byte_arrays.h" // before the adaptor
#include "service/global.h"
#include "velmo_control_adaptor.h"

namespace {

constexpr char kBusName[] = "org.velmo.DataExchangeCenter";
constexpr char kObjectPath[] = "/org/velmo/DataExchangeCenter";
// Standard D-Bus error names. Most are sent to refused callers; NameHasNoOwner, NoReply and
// Timeout are looked for by CallerChecked in the failure of a user lookup, and the last two are
// passed on under their own name.
constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
constexpr char kNoReply[] = "org.freedesktop.DBus.Error.NoReply";
constexpr char kTimeout[] = "org.freedesktop.DBus.Error.Timeout";
constexpr char kDBusName[] = "org.freedesktop.DBus";
constexpr char kDBusPath[] = "/org/freedesktop/DBus";
// Callers kept with their check: past this, those with nothing in the service are forgotten (a
// connection's loss is normally told by the bus).
constexpr size_t kCallerEntries = 4096;
// Calls the bus thread takes off the bus in one hold of the bus lock, so that the workers'
// replies go out between.
constexpr int kDispatchBatch = 16;

// Runs a slot; a failure inside it becomes its result code, the other values left default.
template <typename Tuple, typename Fn> Tuple RunSlot(Fn& fn)
{
    // Nothing may be thrown past here: the packed call is already dropped when a slot runs, so
    // RunCall could no longer answer with an error and the reply would stay kept, unsent, until
    // Unpublish.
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
    // Counts bytes, not characters, so text outside ASCII reaches the bound with fewer characters.
    // A text of exactly kMaxTextBytes still passes.
    return text.size() <= kMaxTextBytes;
}

} // namespace


// What the bus thread knows of one connection that calls: its user, checked once (as the bus
// daemon's own policy checks a connection), and how many of its calls are in the service.
struct CDataExchangeCenter::Caller {
    // Taken from a counter, so a connection that was forgotten and calls again gets a new key.
    uint64_t turn = 0; // its key in the call queue
    std::string name;  // the connection's unique bus name
    // Leaves Pending once at most, and a lookup that fails leaves it there. The verdict then holds
    // as long as this record does, without asking IsCallerAllowed again.
    enum class Check { Pending, Allowed, Refused } check = Check::Pending;
    // Keeps a single question to the bus daemon open for this caller, however many of its calls
    // are parked.
    bool lookingUp = false;
    // This list and the next hold numbers of m_replies, not the calls, so a number whose entry is
    // gone does no harm in them.
    std::vector<uint64_t> parked; // calls waiting for the check
    std::vector<uint64_t> queued; // calls handed to the workers, not yet taken by one
    // Intake raises it once for each call it accepts, and whatever ends the call lowers it once:
    // FailParked, CallerGone, a refusal in HandOver, or RunCall after the slot.
    int inService = 0;            // calls parked, queued or running; m_busLock
    uid_t uid = 0;                // the bus's user of the connection, once checked
    // A worker may still hold this record after CallerGone has taken it out of m_callers, so the
    // loss is marked in the record itself.
    std::atomic<bool> gone{false};
};

// A call taken off the bus, its arguments still packed.
struct CDataExchangeCenter::WaitingCall {
    // Kept in m_replies from Intake on, so that the call can still be answered with an error.
    // Unpacked puts the typed reply in its place.
    sdbus::MethodCall call;
    std::shared_ptr<Unpack> unpack;
    std::shared_ptr<Caller> caller;
};

namespace {

// The call a worker is unpacking: the typed method's first step (Unpacked) marks it done.
struct Unpacking {
    // The packed call's number in m_replies, which Unpacked erases.
    uint64_t waitingId = 0;
    uid_t callerUid = 0;
    // Points into the Caller record that RunCall holds until the slot has returned.
    const std::string* callerName = nullptr;
    bool done = false;
};
// Points at a local of RunCall while the generated callback runs, the slot included. Each worker
// sees its own call; on other threads and between calls it is null.
thread_local Unpacking* t_unpacking = nullptr;

} // namespace

// The object the generated adaptor registers its methods on: every method is registered on the
// real object behind a hand-over to the center, so the bus thread never unpacks arguments.
class CDataExchangeCenter::CallIntake final : public sdbus::IObject
{
  public:
    CallIntake(CDataExchangeCenter& center, sdbus::IObject& object)
        : m_center(center), m_object(object)
    {
    }

    // Names, signatures and flags pass through unchanged. Only the callback is swapped, so the bus
    // sees the same interface while a call ends up in Intake.
    void registerMethod(const std::string& interfaceName, std::string methodName,
                        std::string inputSignature, std::string outputSignature,
                        sdbus::method_callback methodCallback, sdbus::Flags flags) override
    {
        m_object.registerMethod(interfaceName, std::move(methodName), std::move(inputSignature),
                                std::move(outputSignature), HandOver(std::move(methodCallback)),
                                flags);
    }
    void registerMethod(const std::string& interfaceName, std::string methodName,
                        std::string inputSignature, const std::vector<std::string>& inputNames,
                        std::string outputSignature, const std::vector<std::string>& outputNames,
                        sdbus::method_callback methodCallback, sdbus::Flags flags) override
    {
        m_object.registerMethod(interfaceName, std::move(methodName), std::move(inputSignature),
                                inputNames, std::move(outputSignature), outputNames,
                                HandOver(std::move(methodCallback)), flags);
    }
    // Signals, properties and everything after them go straight to the real object; property
    // callbacks therefore do not pass through the call queue.
    void registerSignal(const std::string& interfaceName, std::string signalName,
                        std::string signature, sdbus::Flags flags) override
    {
        m_object.registerSignal(interfaceName, std::move(signalName), std::move(signature), flags);
    }
    void registerSignal(const std::string& interfaceName, std::string signalName,
                        std::string signature, const std::vector<std::string>& paramNames,
                        sdbus::Flags flags) override
    {
        m_object.registerSignal(interfaceName, std::move(signalName), std::move(signature),
                                paramNames, flags);
    }
    void registerProperty(const std::string& interfaceName, std::string propertyName,
                          std::string signature, sdbus::property_get_callback getCallback,
                          sdbus::Flags flags) override
    {
        m_object.registerProperty(interfaceName, std::move(propertyName), std::move(signature),
                                  std::move(getCallback), flags);
    }
    void registerProperty(const std::string& interfaceName, std::string propertyName,
                          std::string signature, sdbus::property_get_callback getCallback,
                          sdbus::property_set_callback setCallback, sdbus::Flags flags) override
    {
        m_object.registerProperty(interfaceName, std::move(propertyName), std::move(signature),
                                  std::move(getCallback), std::move(setCallback), flags);
    }
    void setInterfaceFlags(const std::string& interfaceName, sdbus::Flags flags) override
    {
        m_object.setInterfaceFlags(interfaceName, flags);
    }
    void finishRegistration() override { m_object.finishRegistration(); }
    void unregister() override { m_object.unregister(); }
    sdbus::Signal createSignal(const std::string& interfaceName,
                               const std::string& signalName) override
    {
        return m_object.createSignal(interfaceName, signalName);
    }
    void emitSignal(const sdbus::Signal& message) override { m_object.emitSignal(message); }
    void emitPropertiesChangedSignal(const std::string& interfaceName,
                                     const std::vector<std::string>& propNames) override
    {
        m_object.emitPropertiesChangedSignal(interfaceName, propNames);
    }
    void emitPropertiesChangedSignal(const std::string& interfaceName) override
    {
        m_object.emitPropertiesChangedSignal(interfaceName);
    }
    void emitInterfacesAddedSignal() override { m_object.emitInterfacesAddedSignal(); }
    void emitInterfacesAddedSignal(const std::vector<std::string>& interfaces) override
    {
        m_object.emitInterfacesAddedSignal(interfaces);
    }
    void emitInterfacesRemovedSignal() override { m_object.emitInterfacesRemovedSignal(); }
    void emitInterfacesRemovedSignal(const std::vector<std::string>& interfaces) override
    {
        m_object.emitInterfacesRemovedSignal(interfaces);
    }
    void addObjectManager() override { m_object.addObjectManager(); }
    void removeObjectManager() override { m_object.removeObjectManager(); }
    bool hasObjectManager() const override { return m_object.hasObjectManager(); }
    sdbus::IConnection& getConnection() const override { return m_object.getConnection(); }
    const std::string& getObjectPath() const override { return m_object.getObjectPath(); }
    // Concerns the message the bus thread is handling, not the call a worker is running. Code on a
    // worker learns its caller from CallerName and CallerUid instead.
    const sdbus::Message* getCurrentlyProcessedMessage() const override
    {
        return m_object.getCurrentlyProcessedMessage();
    }

  private:
    // The generated callback unpacks the arguments and calls the typed method: a worker runs it.
    sdbus::method_callback HandOver(sdbus::method_callback unpack)
    {
        // Shared, because every waiting call keeps a pointer to the callback and the lambda below
        // must be copyable to be a method_callback.
        auto shared = std::make_shared<Unpack>(std::move(unpack));
        CDataExchangeCenter* center = &m_center;
        // Captures the center and not this intake: the lambda lives in the real object, which is
        // destroyed after the intake. It runs on the bus thread, inside processPendingRequest,
        // with the bus lock held.
        return [center, shared](sdbus::MethodCall call) { center->Intake(std::move(call), shared); };
    }

    CDataExchangeCenter& m_center;
    sdbus::IObject& m_object;
};

// The real object and the intake in front of it, made before the adaptors that register on them.
struct CDataExchangeCenter::BusParts {
    // The order of the members matters: the intake refers to the object, so the object is made
    // first and destroyed last.
    BusParts(CDataExchangeCenter& center, sdbus::IConnection& connection)
        : object(sdbus::createObject(connection, kObjectPath)), intake(center, *object)
    {
    }
    std::unique_ptr<sdbus::IObject> object;
    CallIntake intake;
};

// BusParts comes first among the bases because C++ builds bases in the order of declaration, and
// both adaptors register themselves on its members in their constructors.
class CDataExchangeCenter::BusObject final : private CDataExchangeCenter::BusParts,
                                             public org::velmo::IResult_adaptor,
                                             public org::velmo::IEvent_adaptor
{
  public:
    // The methods of IResult_adaptor go through the intake. IEvent_adaptor, used here for its
    // signals, sits on the real object directly.
    BusObject(CDataExchangeCenter& center, sdbus::IConnection& connection)
        : BusParts(center, connection), IResult_adaptor(intake), IEvent_adaptor(*object),
          m_center(center), m_slots(center.m_slots)
    {
        // Called when both adaptors have registered, since this is what puts the collected methods
        // and signals on the bus.
        object->finishRegistration();
    }
    // Runs before the adaptor bases are destroyed, so that no callback can reach an adaptor that
    // is half gone.
    ~BusObject() { object->unregister(); }

    using IEvent_adaptor::emitScheduleBegin;
    using IEvent_adaptor::emitScheduleTimeChanged;
    using IEvent_adaptor::emitSpecialCase;
    using IEvent_adaptor::emitStatusChanged;

  private:
    // Worker, the arguments unpacked and within their bounds: runs the slot and replies. The
    // reply stays with the center, which drops it before the connection goes; the worker only
    // names it, so a slot that outlasts the interface sends nothing. Such a slot may outlast this
    // object too: after it only the center is used.
    template <typename... R, typename Fn> void Dispatch(sdbus::Result<R...>&& result, Fn fn)
    {
        // Taken out before the reply is kept: once Unpacked has returned, Unpublish no longer
        // waits for this worker and may destroy the object that m_center is read from.
        CDataExchangeCenter& center = m_center;
        const uint64_t id =
            center.Unpacked(std::make_shared<sdbus::Result<R...>>(std::move(result)));
        // Runs without the bus lock, so a slow slot holds up neither the bus thread nor the other
        // workers.
        const std::tuple<R...> reply = RunSlot<std::tuple<R...>>(fn);
        Send<R...>(center, id, reply);
    }

    // Worker: answers without running the slot (an argument out of its bounds).
    template <typename... R> void Refuse(sdbus::Result<R...>&& result, int32_t hr)
    {
        // A refusal takes the same path as a real reply, so the packed call is dropped and
        // m_unpacking lowered here too.
        const uint64_t id =
            m_center.Unpacked(std::make_shared<sdbus::Result<R...>>(std::move(result)));
        // Every other value is zero or empty, so the caller still receives a reply of the full
        // signature with the code in front.
        std::tuple<R...> reply{};
        std::get<0>(reply) = hr;
        Send<R...>(m_center, id, reply);
    }

    // Static, with the center passed in, because the BusObject may be gone when a slot returns.
    template <typename... R>
    static void Send(CDataExchangeCenter& center, uint64_t id, const std::tuple<R...>& reply)
    {
        std::lock_guard lock(center.m_busLock);
        // Empty when Unpublish has dropped the reply meanwhile. Numbers are not used twice, so a
        // slot that outlasts one Publish cannot answer a call of the next.
        std::shared_ptr<void> kept = center.TakeReply(id);
        if (!kept)
            return;
        // The entry has lost its type in m_replies. The cast holds because the number came from
        // Unpacked in the same Dispatch or Refuse, with the same R.
        auto& holder = *static_cast<sdbus::Result<R...>*>(kept.get());
        try {
            std::apply([&](const R&... values) { holder.returnResults(values...); }, reply);
        } catch (const sdbus::Error&) {
            // The caller is gone; nothing waits for the reply.
        }
        // The result refers to the connection, so it is let go while the bus lock is still held.
        kept.reset();
        // The message may only have been queued on the connection. The bus thread, perhaps asleep
        // in poll, has to look again at what the connection waits for and write the rest.
        center.Wake();
    }

    void BroadcastResult(sdbus::Result<int32_t>&& result, int32_t, int32_t, int32_t, int32_t,
                         int32_t) override
    {
        // Results have no sinks to go to.
        Dispatch(std::move(result), [] { return std::tuple<int32_t>{S_OK}; });
    }
    void NotifyStatusChanged(sdbus::Result<int32_t>&& result, int32_t kind) override
    {
        // The answer is S_OK whatever the notification led to, unless it throws: RunSlot then
        // turns that into a failure code. The three notifications after this one work alike.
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
        // Checked first because result can be moved only once: either Refuse or Dispatch takes it.
        // The other methods with bounds follow the same order.
        if (!TextFits(email) || !TextFits(password))
            return Refuse(std::move(result), E_INVALIDARG);
        // Each connection's sign-in is its own: its polls find it, no other caller's do.
        Dispatch(std::move(result),
                 [this, caller = CDataExchangeCenter::CallerName(), email = std::move(email),
                  password = std::move(password),
                  timeoutMs] { return m_slots.SignIn(caller, email, password, timeoutMs); });
    }
    void GetSignInResult(sdbus::Result<int32_t, uint32_t, SignInRecord, int32_t>&& result) override
    {
        // CallerName is read while the lambda is being built, on the worker and inside RunCall's
        // callback, where the thread's call record is set. The lambda then owns a copy of the
        // name.
        Dispatch(std::move(result), [this, caller = CDataExchangeCenter::CallerName()] {
            return m_slots.GetSignInResult(caller);
        });
    }
    void SetOptionsApply(sdbus::Result<int32_t, int64_t>&& result, int32_t reload) override
    {
        Dispatch(std::move(result), [this, reload] { return m_slots.SetOptionsApply(reload); });
    }
    void AddNewFolder(sdbus::Result<int32_t>&& result, int32_t, std::vector<uint8_t> list) override
    {
        // Raw bytes have bounds of their own, apart from the one for texts. A list of exactly
        // kMaxFolderListBytes is accepted.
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
        // The three numbers of the call are accepted for the signature's sake and not passed on.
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
        // The name is measured like the guid, though only the guid reaches the slot.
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
        // The answer does not depend on the arguments: the slot takes none of them.
        Dispatch(std::move(result), [this] { return m_slots.IsFolderListLoading(); });
    }
    void NoOpTimestampCall(sdbus::Result<int32_t>&& result, std::string guid, int64_t, int32_t,
                           int32_t, int32_t) override
    {
        if (!TextFits(guid))
            return Refuse(std::move(result), E_INVALIDARG);
        // Touches no slot: a guid within its bound is answered with S_OK, whatever the other
        // arguments hold.
        Dispatch(std::move(result), [] { return std::tuple<int32_t>{S_OK}; });
    }
    void RequestFilesListForOneTimestamp(sdbus::Result<int32_t>&& result, std::string guid,
                                         int64_t time, int32_t page, int32_t pageSize) override
    {
        // Pages count from 0, so page 0 with a size of 100 passes, while page -1 or a size of 0 is
        // answered with E_INVALIDARG before the slot runs.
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
        const uid_t caller = CDataExchangeCenter::CallerUid();
        // The slot gets the bare number and the lambda keeps the ownership. Work that goes on
        // after StartRestore has returned needs a duplicate of the descriptor.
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
        // Only measured: the slot answers without being told the address.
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
        // A fixed reply that needs no state, so nothing is captured; GetReservedFlag below does
        // the same.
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
        // Bounded like the folder list, but by kMaxTestBlobBytes.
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
    // Belongs to the center and is there before Publish and after Unpublish, unlike this object.
    ControlSlots& m_slots;
};

// The slots keep a reference to links, so links must outlive the center. The effective user of the
// process is read once and later compared with callers by IsCallerAllowed.
CDataExchangeCenter::CDataExchangeCenter(Global& global, const ControlLinks& links,
                                         GroupMembership membership)
    : m_global(global), m_slots(global, links), m_membership(std::move(membership)),
      m_serviceUid(::geteuid())
{
}

CDataExchangeCenter::~CDataExchangeCenter()
{
    // Does nothing if the interface was never published or has already been taken down.
    Unpublish();
}

bool CDataExchangeCenter::Publish()
{
    // A second call leaves the running interface alone and reports success.
    if (m_published)
        return true;
    // An earlier Unpublish leaves both flags set and the queue stopped. Without these three lines
    // a second Publish would refuse every call and its bus loop would end at once.
    m_closing = false;
    m_stopLoop = false;
    m_calls.Open();
    try {
        // Emit may be called from other threads already, and it looks at m_object under this lock.
        // The lock is released on the way into the catch block, which can therefore take it again.
        std::lock_guard lock(m_busLock);
        m_connection = sdbus::createSystemBusConnection();
        m_object = std::make_unique<BusObject>(*this, *m_connection);
        // A caller's loss is heard before any caller can call.
        m_busDaemon = sdbus::createProxy(*m_connection, kDBusName, kDBusPath);
        m_busDaemon->uponSignal("NameOwnerChanged")
            .onInterface(kDBusName)
            .call([this](const std::string& name, const std::string&, const std::string& owner) {
                // An empty new owner means that the name was given up. Only unique names, which
                // begin with a colon, stand for connections: the loss of ":1.42" counts, that of
                // "org.example.App" does not.
                if (owner.empty() && name.rfind(':', 0) == 0) {
                    // The loss is handled in two steps. The caller's calls go now, under the bus
                    // lock that the loop holds; the slots are told by BusLoop once it has released
                    // it.
                    CallerGone(name);
                    m_gone.push_back(name);
                }
            });
        m_busDaemon->finishRegistration();
        // Asked for last, so that whoever finds the service by its name also finds the object
        // registered. A name that cannot be had throws and ends in the catch block.
        m_connection->requestName(kBusName);
    } catch (const sdbus::Error& error) {
        // The host records the failed start; the reason goes to the console.
        m_global.ConsolePrint("The control interface could not be offered on the system bus: " +
                              error.getMessage() + "\n");
        std::lock_guard lock(m_busLock);
        // The proxy and the object both use the connection, so the connection goes last. With
        // m_object empty, Emit does nothing.
        m_busDaemon.reset();
        m_object.reset();
        m_connection.reset();
        return false;
    }
    // Made before the threads that use it. Being non-blocking, it never stalls the bus loop on a
    // read nor a worker on a write.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (uint32_t& id : m_callThreads) {
        // The last argument is the way to ask the thread to end: for a worker, stopping the queue
        // it waits on.
        id = ThreadLib::Create(CallThreadFunc, this, [this] { m_calls.Stop(); });
        ThreadLib::SetName(u"CDataExchangeCenter::Call Thread", id);
        ThreadLib::Resume(id);
    }
    m_busThread = ThreadLib::Create(BusThreadFunc, this, [this] {
        // The flag goes first: woken without it, the loop would make one more round and sleep
        // again.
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
    // From here on Intake refuses new calls and Emit sends nothing, while calls already taken may
    // still finish and reply.
    m_closing = true;
    {
        std::lock_guard lock(m_busLock);
        try {
            // Given up before the wait, so that new clients no longer find the service while the
            // last calls run out.
            m_connection->releaseName(kBusName);
        } catch (const sdbus::Error&) {
            // The bus is gone; nobody can call any more.
        }
        Wake();
    }
    // Waited for without the bus lock, which the workers need to unpack and to reply. The bus
    // thread still runs, so those replies leave. The wait is bounded, so a slot that hangs cannot
    // hold up the stop for ever.
    m_calls.WaitDrained(std::chrono::milliseconds(kUnpublishWaitMs));
    StopThreads();
    {
        std::unique_lock lock(m_busLock);
        // A call being unpacked is held outside the kept replies for that short while.
        m_unpacked.wait(lock, [this] { return m_unpacking == 0; });
        m_calls.TakeWaiting().clear(); // their callers are told by the bus once the connection closes
        m_handOver.clear();
        m_gone.clear();
        m_callers.clear();
        // A worker still inside a slot finds its reply gone and sends nothing; each call and
        // reply refers to the connection, so all go before it.
        m_replies.clear();
        // The connection goes last, after the proxy and the object made on it.
        m_busDaemon.reset();
        m_object.reset();
        m_connection.reset();
        // Closed and set to -1 in one hold of the bus lock. Send, Emit and RunCall wake under that
        // lock, so a worker that finishes later finds -1 and writes nothing.
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    m_published = false;
}

// Expects the bus lock to be held, as do TakeReply and RefuseCall. The counter is not reset by
// Publish, so an old number never names a newer entry.
uint64_t CDataExchangeCenter::KeepReply(std::shared_ptr<void> reply)
{
    const uint64_t id = ++m_lastReply;
    m_replies.emplace(id, std::move(reply));
    return id;
}

// Whoever gets the pointer has the sole right to answer. A second attempt with the same number
// gets null, which keeps a call from being answered or counted twice.
std::shared_ptr<void> CDataExchangeCenter::TakeReply(uint64_t id)
{
    const auto found = m_replies.find(id);
    if (found == m_replies.end())
        return nullptr;
    std::shared_ptr<void> reply = std::move(found->second);
    m_replies.erase(found);
    return reply;
}

void CDataExchangeCenter::RefuseCall(const WaitingCall& waiting, const char* name,
                                     const char* text)
{
    // A failed send is dropped here, so that one lost caller does not end the loop over many calls
    // in FailParked or HandOver.
    try {
        waiting.call.createErrorReply(sdbus::Error(name, text)).send();
    } catch (const sdbus::Error&) {
        // The caller is gone.
    }
}

void CDataExchangeCenter::Intake(sdbus::MethodCall&& call, const std::shared_ptr<Unpack>& unpack)
{
    // Runs on the bus thread, within processPendingRequest. It does not wait: the call is refused,
    // parked or put on the hand-over list.
    auto waiting = std::make_shared<WaitingCall>();
    waiting->call = std::move(call);
    waiting->unpack = unpack;
    if (m_closing.load())
        return RefuseCall(*waiting, kServiceUnknown, "The backup service is stopping");
    // The sender is the unique name that the bus itself writes into the message, so a caller
    // cannot choose it.
    std::shared_ptr<Caller> caller = CallerNamed(waiting->call.getSender());
    // A refused connection is turned away at once, without another question to the daemon.
    if (caller->check == Caller::Check::Refused)
        return RefuseCall(*waiting, kAccessDenied, "Not allowed to use the backup service");
    // Parked calls count as well, so a connection cannot pile up calls while its user is still
    // unknown. With kCallerLimit - 1 in the service one more is taken, with kCallerLimit none.
    if (caller->inService >= kCallerLimit)
        return RefuseCall(*waiting, kLimitsExceeded, "Too many calls of this caller waiting");
    // Set before the call is kept: HandOver and RunCall find the caller only through this pointer.
    waiting->caller = caller;
    ++caller->inService;
    const uint64_t id = KeepReply(std::move(waiting));
    if (caller->check == Caller::Check::Pending) {
        // Parked before the lookup starts, because LookUp may fail on the spot and then FailParked
        // has to find this call in the list.
        caller->parked.push_back(id);
        LookUp(caller);
        return;
    }
    // Picked up by HandOver, which BusLoop calls right after each message.
    m_handOver.push_back(id);
}

std::shared_ptr<CDataExchangeCenter::Caller> CDataExchangeCenter::CallerNamed(const std::string& name)
{
    const auto found = m_callers.find(name);
    if (found != m_callers.end())
        return found->second;
    // A mark at which to tidy up, not a hard limit: with 4096 callers all busy nothing is removed
    // and the map still grows. A forgotten caller is simply looked up again at its next call.
    if (m_callers.size() >= kCallerEntries) {
        for (auto it = m_callers.begin(); it != m_callers.end();) {
            const Caller& idle = *it->second;
            // Records with calls in the service or a question open must stay, as the answer finds
            // its caller only while the record lives. erase returns the next position, so the walk
            // goes on.
            it = idle.inService == 0 && !idle.lookingUp ? m_callers.erase(it) : std::next(it);
        }
    }
    auto caller = std::make_shared<Caller>();
    caller->turn = ++m_lastCaller;
    caller->name = name;
    m_callers.emplace(name, caller);
    return caller;
}

void CDataExchangeCenter::LookUp(const std::shared_ptr<Caller>& caller)
{
    // Further calls made while the question is open are only parked; the one answer settles them
    // all.
    if (caller->lookingUp)
        return;
    caller->lookingUp = true;
    // Asked without waiting: the bus daemon answers slowly when it is flooded, and the bus
    // thread goes on with other callers meanwhile.
    std::weak_ptr<Caller> weak = caller;
    try {
        // The answer arrives as a message of its own and runs on the bus thread, within
        // processPendingRequest, so the caller record needs no other lock.
        m_busDaemon->callMethodAsync("GetConnectionUnixUser")
            .onInterface(kDBusName)
            .withArguments(caller->name)
            .uponReplyInvoke([this, weak](const sdbus::Error* error, uint32_t uid) {
                // The caller may have left the bus while the question was open. Its record is then
                // gone and the answer is ignored.
                if (const std::shared_ptr<Caller> checked = weak.lock())
                    CallerChecked(checked, error, uid);
            });
    } catch (const sdbus::Error& error) {
        // A question that could not even be sent is treated like a failed answer, so the parked
        // calls do not wait for a reply that will not come.
        CallerChecked(caller, &error, 0);
    }
}

void CDataExchangeCenter::CallerChecked(const std::shared_ptr<Caller>& caller,
                                        const sdbus::Error* error, uid_t uid)
{
    // Cleared first on every path, so that after a failure the next call can ask again.
    caller->lookingUp = false;
    // The connection has already left, so nobody is there to receive an error: its calls are
    // dropped unanswered.
    if (error != nullptr && error->getName() == kNameHasNoOwner)
        return CallerGone(caller->name);
    if (error != nullptr) {
        // The bus did not tell who calls: the calls that waited for it fail for that reason,
        // not as refused, and the caller's next call asks again.
        const std::string name = error->getName();
        // These two keep their own name, which tells the client that asking again may help.
        if (name == kNoReply || name == kTimeout)
            return FailParked(*caller, name.c_str(),
                              "The bus did not tell the caller's user in time; try again");
        // Any other error goes out as Failed with its name in the text. If the daemon itself
        // answered AccessDenied, the client would otherwise take it for this service's verdict.
        const std::string text = "The bus could not tell the caller's user (" + name + ": " +
                                 error->getMessage() + "); try again";
        return FailParked(*caller, kFailed, text.c_str());
    }
    const bool allowed = IsCallerAllowed(uid, m_serviceUid, m_membership);
    // Set before the parked calls move on, so the caller's later calls skip the parking.
    caller->check = allowed ? Caller::Check::Allowed : Caller::Check::Refused;
    caller->uid = uid;
    if (!allowed)
        return FailParked(*caller, kAccessDenied, "Not allowed to use the backup service");
    // Appended in the order of arrival, so the caller's first call is also offered to the queue
    // first. The HandOver that follows this message in BusLoop takes them.
    m_handOver.insert(m_handOver.end(), caller->parked.begin(), caller->parked.end());
    caller->parked.clear();
}

void CDataExchangeCenter::FailParked(Caller& caller, const char* name, const char* text)
{
    std::vector<uint64_t> parked;
    // Leaves the caller's list empty before anything is sent, so no number in it can be failed a
    // second time.
    parked.swap(caller.parked);
    for (uint64_t id : parked) {
        const std::shared_ptr<void> failed = TakeReply(id);
        if (!failed)
            continue;
        RefuseCall(*static_cast<WaitingCall*>(failed.get()), name, text);
        // Lowered only for calls really taken out; a number whose entry was gone has been counted
        // off elsewhere.
        --caller.inService;
    }
}

void CDataExchangeCenter::CallerGone(const std::string& name)
{
    const auto found = m_callers.find(name);
    if (found == m_callers.end())
        return;
    // Keeps the record alive past the erase, since it is still needed below and m_callers may have
    // held the last pointer.
    const std::shared_ptr<Caller> caller = found->second;
    m_callers.erase(found);
    caller->gone = true; // a call a worker took meanwhile is dropped unrun
    // Its calls not yet running go at once, and with them their room in the queue and in the
    // user's share.
    m_calls.TakeWaitingOf(caller->turn);
    // Calls whose slot is already running are in neither list. They run to their end, and Send
    // ignores a failed delivery.
    for (const std::vector<uint64_t>* calls : {&caller->parked, &caller->queued}) {
        for (uint64_t id : *calls) {
            // The entry decides who counts: if it is still there, the call ends here and its room
            // is given back.
            if (TakeReply(id))
                --caller->inService;
        }
    }
    caller->parked.clear();
    caller->queued.clear();
}

// Runs on the bus thread with the bus lock held. The queue is given the caller's key and user
// along with each call, so it can tell callers apart and limit a user's share across several
// connections.
void CDataExchangeCenter::HandOver()
{
    for (uint64_t id : m_handOver) {
        const auto found = m_replies.find(id);
        if (found == m_replies.end())
            continue;
        // A pointer of its own, because a refusal below destroys the waiting call and the count is
        // lowered after that.
        const std::shared_ptr<Caller> caller = static_cast<WaitingCall*>(found->second.get())->caller;
        // The job carries just the number. Removing the entry from m_replies is therefore enough
        // to cancel it, even if a worker has already picked the job up.
        const CallQueue::Taken taken =
            m_calls.Enqueue([this, id] { RunCall(id); }, caller->turn, caller->uid);
        if (taken == CallQueue::Taken::Queued) {
            // A worker may have the job already, but RunCall first needs the bus lock held here.
            // The number is thus in the list before RunCall erases it, and does not stay behind.
            caller->queued.push_back(id);
            continue;
        }
        // Not queued, so no worker will answer: the call is taken back and refused with the reason
        // the queue gave.
        const std::shared_ptr<void> refused = TakeReply(id);
        const auto& waiting = *static_cast<WaitingCall*>(refused.get());
        if (taken == CallQueue::Taken::UserFull)
            RefuseCall(waiting, kLimitsExceeded, "Too many calls of this user in the service");
        else if (taken == CallQueue::Taken::QueueFull)
            RefuseCall(waiting, kLimitsExceeded, "Too many calls waiting");
        else
            RefuseCall(waiting, kServiceUnknown, "The backup service is stopping");
        --caller->inService;
    }
    m_handOver.clear();
}

// Runs on a worker in three stages: fetch the call under the bus lock, unpack and run it without
// the lock, then settle the counts under the lock again.
void CDataExchangeCenter::RunCall(uint64_t id)
{
    std::shared_ptr<Unpack> unpack;
    std::shared_ptr<Caller> caller;
    sdbus::MethodCall call;
    {
        std::lock_guard lock(m_busLock);
        const auto found = m_replies.find(id);
        // Also the case when the caller has left: CallerGone removed the entry and lowered
        // inService, so it is not lowered again here.
        if (found == m_replies.end())
            return; // dropped with the connection
        auto& waiting = *static_cast<WaitingCall*>(found->second.get());
        caller = waiting.caller;
        // From now on CallerGone no longer counts this call off; that is left to the end of this
        // method.
        std::erase(caller->queued, id);
        if (caller->gone.load()) {
            m_replies.erase(found); // nobody waits for its reply
            --caller->inService;
            return;
        }
        unpack = waiting.unpack;
        call = waiting.call; // the call stays kept until it is unpacked, for an error reply
        // Raised in the same hold of the lock that fetched the call, so Unpublish cannot slip in
        // between and take down the object the callback is about to use.
        ++m_unpacking;
    }
    // Lives on this stack for the whole call. The pointer to the name stays valid because caller
    // is held here, even if the connection leaves meanwhile.
    Unpacking unpacking{id, caller->uid, &caller->name, false};
    t_unpacking = &unpacking;
    // This covers more than the unpacking: the generated callback goes on into the typed method,
    // which runs the slot and sends the reply before it returns.
    try {
        (*unpack)(std::move(call));
    } catch (...) {
        // Arguments that do not unpack (the bus checked only their types).
    }
    t_unpacking = nullptr;
    std::lock_guard lock(m_busLock);
    // Unpacked was not reached, so the count has to be lowered here, or Unpublish would wait for
    // ever. The packed call is still kept and serves for the error reply.
    if (!unpacking.done) {
        --m_unpacking;
        m_unpacked.notify_all();
        if (const std::shared_ptr<void> refused = TakeReply(id))
            RefuseCall(*static_cast<WaitingCall*>(refused.get()), kInvalidArgs,
                       "The arguments could not be read");
        Wake();
    }
    // Lowered when the slot is over, not when the call leaves the queue, so a slow slot goes on
    // counting towards its caller's limit.
    --caller->inService;
}

// Swaps the packed call for its typed reply in one hold of the bus lock. Unpublish thus sees
// either a call being unpacked, for which it waits, or a kept reply, which it can drop.
uint64_t CDataExchangeCenter::Unpacked(std::shared_ptr<void> reply)
{
    std::lock_guard lock(m_busLock);
    const uint64_t id = KeepReply(std::move(reply));
    // Only the first keep of a call counts: done makes sure that m_unpacking is lowered once, and
    // tells RunCall that no error reply is needed.
    if (t_unpacking != nullptr && !t_unpacking->done) {
        t_unpacking->done = true;
        m_replies.erase(t_unpacking->waitingId); // the packed call goes: its reply is kept now
        --m_unpacking;
        m_unpacked.notify_all();
    }
    return id;
}

void CDataExchangeCenter::StopThreads()
{
    // The flag is set before the wake, for a loop woken too early would go back to sleep in poll.
    m_stopLoop = true;
    Wake();
    ThreadLib::Kill(m_busThread);
    // The queue is stopped before the workers are ended one by one, because they sit in its
    // RunWorker.
    m_calls.Stop();
    for (uint32_t id : m_callThreads)
        ThreadLib::Kill(id);
}

// Meaningful only on a worker, within the call that RunCall has set up: the typed methods read it
// before they hand their lambda to Dispatch.
uid_t CDataExchangeCenter::CallerUid()
{
    return t_unpacking != nullptr ? t_unpacking->callerUid : 0;
}

std::string CDataExchangeCenter::CallerName()
{
    // A copy, since the record it points to lasts only as long as the call.
    return t_unpacking != nullptr && t_unpacking->callerName != nullptr ? *t_unpacking->callerName
                                                                        : std::string();
}

void CDataExchangeCenter::Wake()
{
    // Before Publish and after Unpublish there is no descriptor and nobody to wake.
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        // The result does not matter: the write is refused only when the counter is full, and then
        // a wake is pending anyway.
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

// Each round handles a batch of messages under the bus lock, tells the slots of lost connections
// without it, and then sleeps until the bus or a Wake has something new.
void CDataExchangeCenter::BusLoop()
{
    std::vector<std::string> gone;
    while (!m_stopLoop.load()) {
        sdbus::IConnection::PollData poll{};
        bool more = false;
        try {
            std::lock_guard lock(m_busLock);
            // A bounded batch, each call handed over as it is taken: the workers' replies go
            // out between batches.
            for (int taken = 0; taken < kDispatchBatch; ++taken) {
                // False when there was nothing left to process. With 40 messages waiting, the
                // rounds take 16, 16 and 8, and other threads can get the bus lock in between.
                more = m_connection->processPendingRequest();
                // Called after each message, not only after calls: the answer to a user lookup may
                // have released several parked calls at once.
                HandOver();
                if (!more)
                    break;
            }
            // Read last, when the batch may have changed what the connection waits for, such as
            // room to write a reply.
            poll = m_connection->getEventLoopPollData();
            // The names are moved out under the lock, and m_gone gets the empty vector in
            // exchange.
            gone.swap(m_gone);
        } catch (const sdbus::Error& error) {
            // The thread ends here. m_published stays set, so only an Unpublish followed by a
            // Publish makes a new connection.
            m_global.LogEvent("The system bus connection failed: " + error.getMessage(),
                              kEventError);
            return;
        }
        // Outside the bus lock: a slot's lock may be held by a worker that waits for a manager
        // that waits to send on the bus.
        for (const std::string& name : gone)
            m_slots.CallerGone(name);
        gone.clear();
        // A worker may send after the poll data was read and before poll starts. Its Wake leaves
        // the counter above zero, so poll returns at once and the next round reads fresh data.
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(fds, 2, more ? 0 : poll.getPollTimeout());
        // One read sets the counter back to zero, however often it was raised: three replies sent
        // meanwhile cost a single extra round.
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void CDataExchangeCenter::CallLoop()
{
    // Each worker stays in here and runs the jobs that HandOver queued, until the queue is
    // stopped.
    m_calls.RunWorker();
}

// The common path of the signals, open to any thread. It takes the bus lock itself, so it must not
// be called with that lock held.
template <typename EmitCall> void CDataExchangeCenter::Emit(EmitCall emit)
{
    std::lock_guard lock(m_busLock);
    // There is no object before Publish or after Unpublish, and a closing interface sends no more
    // signals: the event is then dropped, not kept for later.
    if (!m_object || m_closing.load())
        return;
    try {
        emit(*m_object);
    } catch (const sdbus::Error&) {
        // A signal is fire-and-forget: a bus that cannot take it loses it.
    }
    // As with replies, the bus thread may have to write out what the connection could not take at
    // once.
    Wake();
}

void CDataExchangeCenter::NotifyStatusChanged(int32_t kind)
{
    int32_t code = 0;
    // Asked before Emit takes the bus lock, so no slot code runs under it. Without a code there is
    // nothing to announce and no signal goes out.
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
    // The time is fetched here, outside the bus lock as well, and sent along, so listeners need
    // not ask for it. If none is known, the signal is left out.
    if (!m_slots.NextScheduleTime(next))
        return;
    Emit([next](BusObject& object) { object.emitScheduleTimeChanged(next); });
}

void CDataExchangeCenter::NotifySpecialCase(int32_t code)
{
    // The code goes out as given, without asking the slots.
    Emit([code](BusObject& object) { object.emitSpecialCase(code); });
}
