#pragma once

#include "foundation/multi_key_index.h"
#include "foundation/thread_lib.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// One request to a Service: the command and the arguments that followed it, copied when
// Request was called, so a handler may keep them after the requester was answered.
struct ServiceRequest {
    std::uint32_t command = 0;
    std::vector<std::any> arguments; // the arguments after the command
    std::uint32_t requester = 0;     // the requesting thread's id

    // The argument count the requester gave, the command included.
    std::uint32_t Count() const { return 1 + static_cast<std::uint32_t>(arguments.size()); }
    // Argument i (0 = the first after the command) as a T; null when absent or of another type.
    template <typename T> const T* Arg(std::size_t i) const
    {
        return i < arguments.size() ? std::any_cast<T>(&arguments[i]) : nullptr;
    }
};

// Turns a derived class's Service_Handler into a message-processing service on its own threads
// of the thread table. Clients call Request from a registered thread (ThreadLib::Init or a
// thread started by ThreadLib::Create); the call blocks until somebody answers.
//
// Threading models: 0 the front desk handles every request itself; 1 one new worker per
// request; 2 at most m_nWorkers workers that ask for work until none is pending; 3 a fixed pool
// of m_nWorkers workers; 4 a pool that grows on demand up to m_nWorkers; 6 cannot start.
//
// In models 1 to 4 the handler runs on a worker and must answer the requester itself:
//   ThreadMessage answer; answer.m_nValue = result;
//   ThreadLib::ReplyFor(&answer, requester, GetFrontDesk());
// In model 0 the front desk answers with the handler's result. A handler that throws answers
// its requester 0; in models 1 to 4 its worker ends (the thread table reports the exception)
// and the front desk starts a successor when requests wait or model 3's pool lost a worker.
// Handlers that may run long should watch ThreadLib::StopRequested(): Stop asks the workers to
// stop and waits a bounded time for them. A derived class stops the service in its own
// destructor: the base destructor's Stop can no longer reach its overrides.
// Lock order: m_mutex is innermost and never held across a send, a reply or a handler.
class Service
{
  public:
    enum Model {
        SingleThreaded = 0,
        MultiUnboundedNonPool = 1,
        MultiBoundedNonPool = 2,
        MultiStaticPool = 3,
        MultiBoundedDynamicPool = 4,
        NoFrontDesk = 6,
    };
    enum Command : std::uint32_t { CommandStart = 0, CommandStop = 1, CommandPause = 2 };

    static constexpr int kWorkerStopWaitMs = 2000;

    // A worker count of 0 means 20 for the models with workers.
    Service(std::u16string name, std::uint32_t workers, int model);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Sends a request and returns the answer's value; 0 when the service is paused (except for
    // the stop command), not started, stopped before answering, or the send fails. Arguments
    // are copied now; C texts (const char16_t*, const char*) and text views are copied as
    // strings.
    template <typename... Args> int Request(std::uint32_t command, Args&&... args)
    {
        ServiceRequest request;
        request.command = command;
        request.arguments.reserve(sizeof...(Args));
        (request.arguments.emplace_back(Stored(std::forward<Args>(args))), ...);
        return Submit(std::move(request));
    }

    // Starts the front desk (and model 3's pool); the answer to the start command, which also
    // becomes the running flag. 0 when already running or anything fails.
    virtual int Start(std::uint32_t buckets);
    // 1 once the front desk answered a pause; 0 when already paused or not running.
    virtual int Pause();
    // 1 once the front desk answered the stop command; otherwise kills the workers itself and
    // returns 0 (also for a service that never started).
    virtual int Stop();
    virtual int IsRunning() const { return m_bRunning.load(); }
    bool IsPaused() const { return m_bPaused.load() != 0; }
    const std::u16string& GetName() const { return m_strName; }

  protected:
    virtual int OnStart() { return 1; }
    virtual int OnPause() { return 1; }
    virtual int OnStop() { return 1; }
    virtual void OnFrontDeskBegin() {}
    virtual void OnFrontDeskEnd() {}
    virtual void OnWorkerBegin() {}
    virtual void OnWorkerEnd() {}
    virtual int Service_Handler(std::uint32_t requester, const ServiceRequest& request);
    // Ends the idle pool workers (models 3, 4, 6). Threads are never suspended, so busy
    // workers finish their request; a paused service takes no new ones.
    virtual int SuspendWorkers();
    // Asks every worker to stop and waits a bounded time; drops the pending requests.
    virtual int KillWorkers();

    std::uint32_t GetFrontDesk() const { return m_dwFrontDesk.load(); }
    int GetModel() const { return m_nModel; }

  private:
    template <typename T> static auto Stored(T&& value)
    {
        using R = std::remove_cv_t<std::remove_reference_t<T>>;
        using D = std::decay_t<T>;
        if constexpr (std::is_array_v<R> &&
                      std::is_same_v<std::remove_cv_t<std::remove_extent_t<R>>, char16_t>)
            return std::u16string(value);
        else if constexpr (std::is_array_v<R> &&
                           std::is_same_v<std::remove_cv_t<std::remove_extent_t<R>>, char>)
            return std::string(value);
        else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>)
            return std::u16string(value == nullptr ? u"" : value);
        else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)
            return std::string(value == nullptr ? "" : value);
        else if constexpr (std::is_same_v<D, std::u16string_view>)
            return std::u16string(value);
        else if constexpr (std::is_same_v<D, std::string_view>)
            return std::string(value);
        else
            return D(std::forward<T>(value));
    }

    using Record = std::shared_ptr<ServiceRequest>;

    int Submit(ServiceRequest request);
    bool SendToFrontDesk(ServiceRequest request, int& answer);
    Record InFlight(void* data, std::uint32_t sender);
    void Assign(std::uint32_t worker, Record record);
    Record TakeAssigned(std::uint32_t worker);

    static unsigned FrontDeskThreadFunc(void* self);
    static unsigned WorkerThreadFunc(void* self);
    void FrontDesk();
    bool HandleControl(std::uint32_t sender, const ServiceRequest& request);
    void Dispatch(std::uint32_t sender, const Record& record);
    void HandleWorkerAsk(std::uint32_t worker);
    void HandleWorkerLost(std::uint32_t worker);
    void RunWorker();
    unsigned RunSingleRequestWorker(std::uint32_t self);
    int RunHandler(std::uint32_t self, const ServiceRequest& request);
    std::uint32_t StartWorker();
    void RemoveWorker(std::uint32_t worker);
    std::uint32_t TakeIdle(); // 0 when no pool worker is idle
    bool HasWorkerRoom() const;

    const std::u16string m_strName;
    const int m_nModel;
    const std::uint32_t m_nWorkers;
    std::atomic<int> m_bRunning{0};
    std::atomic<int> m_bPaused{0};
    std::atomic<std::uint32_t> m_dwFrontDesk{0};

    std::unique_ptr<CMultiKeyIndex> m_pWorkers; // live workers keyed by thread id

    // Guards the lists below.
    std::mutex m_mutex;
    std::deque<Record> m_pPending;
    std::deque<std::uint32_t> m_pIdle;
    std::map<void*, Record> m_inFlight;         // requests whose requester is in Request
    std::map<std::uint32_t, Record> m_assigned; // request handed to a worker, not yet taken
    std::vector<std::uint32_t> m_started;       // worker threads that may still be running
};
