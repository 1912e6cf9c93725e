#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "service/call_queue.h"
#include "service/control_endpoint.h"
#include "service/control_links.h"
#include "service/control_rules.h"
#include "service/control_slots.h"

namespace sdbus {
class IConnection;
}
class Global;

// The control interface on the system bus: bus name "org.velmo.DataExchangeCenter", object
// "/org/velmo/DataExchangeCenter", the methods of org.velmo.IResult and the signals of
// org.velmo.IEvent.
//
// Threads: "CDataExchangeCenter::Bus Thread" runs the connection; it only checks the caller and
// the argument sizes and queues each call (at most 256 waiting, then LimitsExceeded) for four
// "CDataExchangeCenter::Call Thread" workers, which run the slot and send its reply. Everything
// that touches the connection (dispatch, replies, signals) holds m_busLock, and no slot runs
// under it, so a slot that raises a notification never waits on the bus thread.
class CDataExchangeCenter final : public ControlEndpoint
{
  public:
    static constexpr size_t kQueueLimit = 256;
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
    friend class BusObject;

    // Bus thread: whether the caller of the call being dispatched may use the service.
    bool CallerAllowed();
    // Bus thread: the uid the bus gives for the caller of the call being dispatched.
    std::optional<uid_t> CallerUid();
    // Bus thread: queues a job; false when the queue is full or the interface is closing.
    bool Enqueue(std::function<void()> job);
    // Under m_busLock: keeps a call's reply until its worker takes it back, or until Unpublish
    // drops it with the connection.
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
    std::map<uint64_t, std::shared_ptr<void>> m_replies; // m_busLock
    uint64_t m_lastReply = 0;                            // m_busLock
    int m_wakeFd = -1;                                   // closed under m_busLock
    std::atomic<bool> m_stopLoop{false};
    std::atomic<bool> m_closing{false};
    bool m_published = false;

    CallQueue m_calls{kQueueLimit};

    uint32_t m_busThread = 0;
    uint32_t m_callThreads[kWorkerCount] = {};
};
