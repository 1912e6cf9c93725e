#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/call_queue.h"
#include "service/control_endpoint.h"
#include "service/control_links.h"
#include "service/control_rules.h"
#include "service/control_slots.h"

namespace sdbus {
class Error;
class IConnection;
class IProxy;
class MethodCall;
} // namespace sdbus
class Global;

// The control interface on the system bus: bus name "org.velmo.DataExchangeCenter", object
// "/org/velmo/DataExchangeCenter", the methods of org.velmo.IResult and the signals of
// org.velmo.IEvent.
//
// Threads: "CDataExchangeCenter::Bus Thread" runs the connection. Of each call it reads only the
// header: its caller, whose user the bus daemon is asked once per connection without waiting for
// the answer (the caller's calls wait for it, at most kCallerLimit of them; a failed look-up
// fails them, saying so), is checked before anything else; an allowed call goes, still packed,
// to four "CDataExchangeCenter::Call Thread" workers (at most kQueueLimit waiting, and at most
// kUserLimit of one user's queued or running over all his connections, then LimitsExceeded; the
// callers with calls waiting take turns), which unpack and bound its arguments, run the slot and
// send its reply. A caller's calls are taken in the order made, but two of them may run at once
// on two workers. The calls of a caller that left the bus are dropped unrun, and the slots
// forget what they kept for it (its sign-in). Everything that
// touches the connection (dispatch, replies, signals, the messages' references) holds m_busLock,
// and no slot runs under it, so a slot that raises a notification never waits on the bus
// thread.
class CDataExchangeCenter final : public ControlEndpoint
{
  public:
    static constexpr size_t kQueueLimit = 256;
    // Calls of one caller in the service at once (waiting for its check, queued or running).
    static constexpr int kCallerLimit = 32;
    // Calls of one user queued or running at once, over all his connections: no user fills the
    // queue for the others.
    static constexpr size_t kUserLimit = 32;
    static constexpr int kWorkerCount = 4;
    static constexpr int kUnpublishWaitMs = 5000;

    CDataExchangeCenter(Global& global, const ControlLinks& links,
                        GroupMembership membership = UserInGroup);
    ~CDataExchangeCenter() override;
    CDataExchangeCenter(const CDataExchangeCenter&) = delete;
    CDataExchangeCenter& operator=(const CDataExchangeCenter&) = delete;

    bool Publish() override;
    void Unpublish() override;

    void NotifyStatusChanged(int32_t kind) override;
    void NotifyScheduleBegin() override;
    void ScheduleTimeChanged() override;
    void NotifySpecialCase(int32_t code) override;

  private:
    class BusObject;
    class CallIntake;
    struct BusParts;
    friend class BusObject;
    friend class CallIntake;
    struct Caller;
    struct WaitingCall;
    using Unpack = std::function<void(sdbus::MethodCall)>;

    // Worker, while it unpacks a call: the bus's uid of the call's caller, and its connection's
    // unique name.
    static uid_t CallerUid();
    static std::string CallerName();
    // Bus thread: takes a call off the bus with its arguments still packed.
    void Intake(sdbus::MethodCall&& call, const std::shared_ptr<Unpack>& unpack);
    // Bus thread: the caller's entry, made on its first call.
    std::shared_ptr<Caller> CallerNamed(const std::string& name);
    // Bus thread: asks the bus daemon for the caller's user; its calls wait for the answer.
    void LookUp(const std::shared_ptr<Caller>& caller);
    void CallerChecked(const std::shared_ptr<Caller>& caller, const sdbus::Error* error, uid_t uid);
    // Bus thread: answers the calls that waited for the caller's check with an error.
    void FailParked(Caller& caller, const char* name, const char* text);
    // Bus thread: a connection left the bus; its calls not yet running are dropped.
    void CallerGone(const std::string& name);
    // Bus thread, after each dispatch: the calls allowed meanwhile go to the workers.
    void HandOver();
    // Worker: unpacks a call and runs it; a call of a caller gone is dropped.
    void RunCall(uint64_t id);
    // Worker, inside the unpacked call: keeps its reply with the center while the slot runs.
    uint64_t Unpacked(std::shared_ptr<void> reply);
    // Under m_busLock: answers a call that is not run with an error.
    void RefuseCall(const WaitingCall& waiting, const char* name, const char* text);
    // Under m_busLock: keeps a call or its reply until a worker takes it back, or until
    // Unpublish drops it with the connection.
    uint64_t KeepReply(std::shared_ptr<void> reply);
    std::shared_ptr<void> TakeReply(uint64_t id);
    // Wakes the bus thread so that it sends what other threads queued on the connection.
    void Wake();
    template <typename EmitCall> void Emit(EmitCall emit);

    static unsigned BusThreadFunc(void* argument);
    static unsigned CallThreadFunc(void* argument);
    void BusLoop();
    void CallLoop();
    void StopThreads();

    Global& m_global;
    ControlSlots m_slots;
    GroupMembership m_membership;
    const uid_t m_serviceUid;

    std::mutex m_busLock; // the connection and everything sent on it
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<BusObject> m_object;
    std::unique_ptr<sdbus::IProxy> m_busDaemon;          // m_busLock
    std::map<uint64_t, std::shared_ptr<void>> m_replies; // m_busLock
    uint64_t m_lastReply = 0;                            // m_busLock
    std::unordered_map<std::string, std::shared_ptr<Caller>> m_callers; // m_busLock
    uint64_t m_lastCaller = 0;                                          // m_busLock
    std::vector<uint64_t> m_handOver;                                   // m_busLock
    // Connections that left the bus, told to the slots once the bus lock is let go.
    std::vector<std::string> m_gone; // m_busLock
    // Calls a worker is unpacking, outside m_replies: Unpublish waits for them.
    int m_unpacking = 0; // m_busLock
    std::condition_variable m_unpacked;
    int m_wakeFd = -1; // closed under m_busLock
    std::atomic<bool> m_stopLoop{false};
    std::atomic<bool> m_closing{false};
    bool m_published = false;

    CallQueue m_calls{kQueueLimit, kUserLimit};

    uint32_t m_busThread = 0;
    uint32_t m_callThreads[kWorkerCount] = {};
};
